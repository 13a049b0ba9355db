"""Shared fixtures of the test suite.

* ``coder_module``, ``Coder``, ``Document``: the objects under test.
* ``reference_coder``: the same ``Coder`` class written in plain Python (its
  module surface, class body, signatures, docstrings and constructor), so
  that tests can compare the extension with what the interpreter itself does
  for the equivalent source.
* ``assert_no_leak``: ``assert_no_leak(fn, rounds=1000, track=())`` runs
  ``fn`` many times and fails if memory or references grow with the number
  of calls (see :func:`assert_no_leak`).
"""

from __future__ import annotations

import ctypes
import gc
import sys
import textwrap
import tracemalloc
import types

import pytest

import velm_coder.coder as _coder_module
from velm_engine import Document as _Document

# ---------------------------------------------------------------------------
# The plain-Python equivalent of velm_coder.coder
# ---------------------------------------------------------------------------

REFERENCE_MODULE_NAME = "velm_coder_reference"

# The reading and writing bodies are left out: only the module surface, the
# class surface and the constructor are compared with it.
REFERENCE_SOURCE = textwrap.dedent(
    '''
    import io
    import gzip
    import json
    from _json import scanstring
    from typing import List
    from velm_engine import Document


    class Coder:
        """Default data coder

        Using display data:
            * gzip compressed
            * record format (list of dictionary)
        """
        supported_encodes = ["gzip"]
        supported_formats = ["record"]
        default_encode = "gzip"
        default_format = "record"
        decoder = json.JSONDecoder()

        def __init__(self, doc_class, data_encode: str = None, data_format: str = None):
            if not data_encode:
                data_encode = self.default_encode
            if not data_format:
                data_format = self.default_format
            if data_encode not in self.supported_encodes:
                raise TypeError(f"Encode {data_encode} is not supported by {self.__class__.__name__}")
            if data_format not in self.supported_formats:
                raise TypeError(f"Format {data_format} is not supported by {self.__class__.__name__}")
            self.doc_class = doc_class
            self.data_encode = data_encode
            self.data_format = data_format
            self.write_io = None
            self.error_log = []

        def encode(self, doc_list: List[Document], file_obj) -> int:
            """Encode the list of document into bytes

            Args:
                doc_list: document list
                file_obj: file-like object to write with

            Returns:
                Encoded data size
            """
            raise NotImplementedError

        def append_content(self, doc: Document, file_obj) -> int:
            """Append document to content

            Returns:
                Appended data size
            """
            raise NotImplementedError

        def parse_content(self, file_obj):
            yield from ()

        @classmethod
        def io_to_utf8(cls, file_obj):
            """Read block by block until it is possible to be parsed as a valid

            Args:
                file_obj: python file-like object
            """
            yield from ()

        def io_to_record(self, file_obj):
            """A very special json parser as each segment is in the form of list of dictionary"""
            yield from ()
    '''
)


def load_reference_module() -> types.ModuleType:
    """Executes the reference source as the module ``velm_coder_reference``
    (registered in ``sys.modules``, as help() and inspect expect)."""
    module = types.ModuleType(REFERENCE_MODULE_NAME)
    module.__file__ = f"<{REFERENCE_MODULE_NAME}>"
    sys.modules[REFERENCE_MODULE_NAME] = module
    exec(compile(REFERENCE_SOURCE, module.__file__, "exec", dont_inherit=True), module.__dict__)
    return module


@pytest.fixture(scope="session")
def coder_module():
    return _coder_module


@pytest.fixture(scope="session")
def Coder():
    return _coder_module.Coder


@pytest.fixture(scope="session")
def Document():
    return _Document


@pytest.fixture(scope="session")
def reference_coder():
    """The plain-Python module equivalent to velm_coder.coder."""
    return load_reference_module()


# ---------------------------------------------------------------------------
# Leak checking
# ---------------------------------------------------------------------------


def _malloc_in_use():
    """Bytes in use in the C heap (glibc), or None where unavailable.

    Catches native allocations (std::string, buffers) that neither
    sys.getallocatedblocks nor tracemalloc see."""
    try:
        libc = ctypes.CDLL(None)
        mallinfo2 = libc.mallinfo2
    except (OSError, AttributeError):
        return None

    class _MallInfo2(ctypes.Structure):
        _fields_ = [
            (name, ctypes.c_size_t)
            for name in (
                "arena ordblks smblks hblks hblkhd usmblks fsmblks uordblks fordblks keepcost".split()
            )
        ]

    mallinfo2.restype = _MallInfo2
    libc.malloc.restype = ctypes.c_void_p
    libc.free.argtypes = [ctypes.c_void_p]
    # Under a sanitizer, malloc is replaced and mallinfo2 no longer sees it.
    before = mallinfo2().uordblks
    probe = libc.malloc(1 << 16)
    seen = mallinfo2().uordblks - before >= 1 << 16
    libc.free(probe)
    return (lambda: mallinfo2().uordblks) if seen else None


_MALLOC_IN_USE = _malloc_in_use()


def _run(fn, rounds):
    for _ in range(rounds):
        fn()
    gc.collect()


def _one_attempt(fn, rounds, tracked):
    """Growth of each measure over `rounds` further calls."""
    gc.collect()
    blocks = sys.getallocatedblocks()
    heap = _MALLOC_IN_USE() if _MALLOC_IN_USE else 0
    refs = [sys.getrefcount(obj) for obj in tracked]
    _run(fn, rounds)
    growth = {
        "allocated blocks": sys.getallocatedblocks() - blocks,
        "C heap bytes": (_MALLOC_IN_USE() - heap) if _MALLOC_IN_USE else 0,
    }
    for obj, before in zip(tracked, refs):
        growth[f"references to {obj!r:.60}"] = sys.getrefcount(obj) - before
    # tracemalloc on its own pass: its bookkeeping lives in the C heap.
    tracemalloc.start()
    try:
        _run(fn, max(1, rounds // 10))
        traced = tracemalloc.get_traced_memory()[0]
        _run(fn, rounds)
        growth["traced bytes"] = tracemalloc.get_traced_memory()[0] - traced
    finally:
        tracemalloc.stop()
    return growth


def assert_no_leak(fn, rounds=1000, *, track=(), warmup=None, per_round=0.1, bytes_per_round=4, attempts=3):
    """Fails if calling ``fn`` leaks memory or references.

    ``fn`` is called ``warmup`` times (default ``rounds // 10``) to fill
    caches, then ``rounds`` times while these are measured:
    ``sys.getallocatedblocks()``, the bytes traced by ``tracemalloc``, the
    bytes in use in the C heap, and the reference counts of ``None``,
    ``True``, ``False`` and every object in ``track`` (a leaked reference to
    a long-lived object allocates nothing, so only its count shows it).

    A leak grows with the number of calls; the noise of caches does not. The
    check passes when, in one of ``attempts`` measurements, every block and
    reference count grew by at most ``per_round * rounds`` and every byte
    count by at most ``bytes_per_round * rounds``. ``fn`` must handle the
    exceptions it provokes itself (try/except, not pytest.raises, which keeps
    the exception alive).
    """
    tracked = (None, True, False, *track)
    _run(fn, rounds // 10 if warmup is None else warmup)
    count_limit = max(8, int(per_round * rounds))
    byte_limit = max(1024, int(bytes_per_round * rounds))
    failures = []
    for _ in range(attempts):
        growth = _one_attempt(fn, rounds, tracked)
        over = {
            name: value
            for name, value in growth.items()
            if value > (byte_limit if "bytes" in name else count_limit)
        }
        if not over:
            return
        failures.append(over)
    raise AssertionError(
        f"{getattr(fn, '__name__', fn)!s} leaks: growth over {rounds} calls "
        f"(limits: {count_limit} counts, {byte_limit} bytes) in each attempt: {failures}"
    )


# Whether the C heap is part of the check in this process.
assert_no_leak.measures_c_heap = _MALLOC_IN_USE is not None


@pytest.fixture(name="assert_no_leak", scope="session")
def _assert_no_leak_fixture():
    """The function :func:`assert_no_leak`."""
    return assert_no_leak
