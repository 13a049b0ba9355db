"""Helpers shared by the tests.

* ``Rec``: a document class whose documents are the records themselves.
* ``outcome(fn, *args)``: the whole outcome of a call, to compare two
  implementations: ``("ok", result)`` or the exception's type and text.
* ``read_outcome(coder_class, data, via)``: what a coder class reads from a
  content: the records, the exception (or None) and its ``error_log``;
  ``both(data)`` gives it for the plain-Python reference and the extension.
* ``HostGzipCoder``: the extension's record parser over the host's
  ``gzip.GzipFile``, the oracle of the native gzip reader.
* ``content(text)``: a gzip content holding ``text``.
* ``assert_no_leak(fn, rounds=1000, track=())``: fails if memory or reference
  counts grow with the number of calls of ``fn``.

The plain-Python reference of the class is ``tests/reference_coder.py``
(``BaselineCoder`` here); ``tests`` and ``bench`` (for its corpora) are on the
path through pytest's settings.
"""

import ctypes
import gc
import gzip
import io
import sys
import tracemalloc

from reference_coder import Coder as BaselineCoder
from velm_coder.coder import Coder


class Rec:
    """A document class whose documents are the records themselves."""

    @classmethod
    def from_display(cls, **display):
        return display


def failure(exc):
    """How an exception takes part in an outcome: its type and text."""
    return (type(exc), str(exc))


def outcome(fn, *args, catch=Exception, describe=failure):
    """``("ok", fn(*args))``, or ``describe(exc)`` for the exception raised.

    The exception itself is not kept, so the outcome holds no frames alive
    (the leak checks call this in loops)."""
    try:
        return ("ok", fn(*args))
    except catch as exc:  # noqa: BLE001 - the outcome is compared whole
        return describe(exc)


def read_outcome(coder_class, data, via="parse_content"):
    """The records a ``coder_class(Rec)`` reads from ``data`` (the gzip bytes,
    or a file object for ``parse_content``), the exception that stopped it as
    ``(type, text)`` or None, and its ``error_log``.

    ``via="io_to_record"`` reads the records from the host's own
    ``gzip.GzipFile`` over the bytes, bypassing the coder's gzip reader."""
    coder = coder_class(Rec)
    if via == "parse_content":
        gen = coder.parse_content(io.BytesIO(data) if isinstance(data, bytes) else data)
    else:
        gen = coder.io_to_record(gzip.GzipFile(fileobj=io.BytesIO(data)))
    records = []

    def drain():
        for record in gen:
            records.append(record)

    status = outcome(drain)
    return records, (None if status[0] == "ok" else status), coder.error_log


class HostGzipCoder(Coder):
    """A Coder whose parse_content opens the host's gzip.GzipFile (its
    io_to_record is a Python method) and runs the native record parser over
    it. Text that does not decode makes it read the rest of the content in
    blocks, as the straightforward block reader does, so that damage found
    there is reported, raised while the decoding error is handled."""

    def io_to_record(self, file_obj):
        try:
            yield from Coder.io_to_record(self, file_obj)
        except UnicodeDecodeError:
            while file_obj.read(4096):
                pass
            raise


def both(data, via="parse_content"):
    """The reading outcome of the reference, then of the extension."""
    return read_outcome(BaselineCoder, data, via), read_outcome(Coder, data, via)


def content(text):
    """A gzip content of ``text`` (str, written as UTF-8 with lone
    surrogates passed through, or bytes)."""
    return gzip.compress(text.encode("utf-8", "surrogatepass") if isinstance(text, str) else text, mtime=0)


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

# Objects come from pymalloc, which sys.getallocatedblocks() counts. Under
# PYTHONMALLOC=malloc (the sanitizer runs) they come from the C allocator: the
# block count stays 0, and tracemalloc sees tens of bytes a call turn over in
# the interpreter's own caches, so object memory is not measured there; the
# reference counts still are.
_PYMALLOC = sys.getallocatedblocks() > 0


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
    if not _PYMALLOC:
        return growth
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
# Whether the memory of objects is part of the check in this process.
assert_no_leak.measures_objects = _PYMALLOC
