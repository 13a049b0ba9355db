"""No C++ exception reaches the interpreter: out of memory inside the native
code is MemoryError, and the interpreter carries on after it. Also the
generator's throw() where the host's own checks fail."""

import os
import subprocess
import sys
import textwrap

import pytest

OUT_OF_MEMORY = textwrap.dedent(
    """
    import gzip, io, resource, zlib
    import velm_coder.coder as coder

    class Rec:
        @classmethod
        def from_display(cls, **display):
            return display

    def read(data):
        return list(coder.Coder(Rec).parse_content(io.BytesIO(data)))

    def address_space():
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith("VmSize:"):
                    return int(line.split()[1]) * 1024

    # One record holding a string of SIZE bytes: a small gzip file whose text
    # does not fit in the address space left.
    deflate = zlib.compressobj(1, zlib.DEFLATED, 31)
    block = b"x" * (1 << 20)
    pieces = [deflate.compress(b'[{"a": "')]
    pieces += [deflate.compress(block) for _ in range(SIZE >> 20)]
    pieces += [deflate.compress(b'"}]'), deflate.flush()]
    data = b"".join(pieces)
    del pieces, block

    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    resource.setrlimit(resource.RLIMIT_AS, (address_space() + HEADROOM, hard))
    try:
        read(data)
        result = "read"
    except MemoryError:
        result = "MemoryError"
    resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
    print(result, read(gzip.compress(b'[{"a": 1}]')))
    """
)


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads /proc/self/status")
@pytest.mark.skipif(
    "asan" in os.environ.get("LD_PRELOAD", ""), reason="the address sanitizer reserves more than the limit"
)
def test_out_of_memory_while_reading_is_memory_error():
    pytest.importorskip("resource")
    script = f"SIZE = {512 << 20}\nHEADROOM = {192 << 20}\n" + OUT_OF_MEMORY
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.split("\n")[0] == "MemoryError [{'a': 1}]"


class InstanceCheckFails(type):
    def __instancecheck__(cls, obj):
        raise KeyError("instancecheck")


class SubclassCheckFails(type):
    def __subclasscheck__(cls, sub):
        raise KeyError("subclasscheck")


class ThrownI(Exception, metaclass=InstanceCheckFails):
    pass


class ThrownS(Exception, metaclass=SubclassCheckFails):
    pass


class NotAnException(Exception):
    def __new__(cls, *args):
        return 5


def host_generator():
    yield "never reached"


THROWS = {
    "instance check fails": lambda g: g.throw(ThrownI, ThrownI("value")),
    "instance check fails, foreign value": lambda g: g.throw(ThrownI, ValueError("value")),
    "subclass check fails": lambda g: g.throw(ThrownS, ThrownS("value")),
    "subclass check fails, foreign value": lambda g: g.throw(ThrownS, ValueError("value")),
    "class makes no exception": lambda g: g.throw(NotAnException),
}


def outcome(operation, generator):
    try:
        return ("returned", operation(generator))
    except BaseException as exc:  # compared as a whole
        return (type(exc), str(exc), type(exc.__cause__), type(exc.__context__))


@pytest.mark.parametrize("throw", list(THROWS))
@pytest.mark.parametrize("reader", ["parse_content", "io_to_record", "io_to_utf8"])
def test_throw_matches_host_when_its_checks_fail(Coder, Document, reader, throw):
    ours, theirs = getattr(Coder(Document), reader)(None), host_generator()
    assert outcome(THROWS[throw], ours) == outcome(THROWS[throw], theirs)
    # Either way the generator has finished.
    assert outcome(next, ours) == outcome(next, theirs) == (StopIteration, "", type(None), type(None))
