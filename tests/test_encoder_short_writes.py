"""Writing to file objects whose write takes part of what it is given.

A raw file object (io.RawIOBase) may write fewer bytes than it was given, or
return None when it would block; the coder writes the rest, as
io.BufferedWriter does, or raises BlockingIOError, and never drops bytes. A
file object of any other kind is trusted when it returns None or the whole
length (most do), and only an int below the length counts as a short write.
"""

import errno
import fcntl
import gzip
import io
import json
import os
import random
import re
import zlib

import pytest

from velm_coder.coder import Coder
from velm_engine import Document

from support import BaselineCoder

# The writer with each compressor: the native deflate and the host's zlib.
pytestmark = pytest.mark.usefixtures("each_compressor")


def make_docs(n=400, seed=5):
    rng = random.Random(seed)
    return [Document(i=i, body=rng.randbytes(rng.randint(10, 400)).hex(), text="é" * (i % 7)) for i in range(n)]


def masked(data):
    return data[:4] + b"\0\0\0\0" + data[8:]


class RawTrickle(io.RawIOBase):
    """A raw file object that takes at most `most` bytes per call."""

    def __init__(self, most):
        self.data = bytearray()
        self.most = most
        self.calls = 0

    def writable(self):
        return True

    def write(self, b):
        self.calls += 1
        k = min(len(b), self.most)
        self.data += bytes(b[:k])
        return k


class DuckTrickle:
    """Not an io class: a wrapper of a socket-like call that returns the count."""

    def __init__(self, most):
        self.data = bytearray()
        self.most = most

    def write(self, b):
        k = min(len(b), self.most)
        self.data += b[:k]
        return k


class Appender:
    """The common plain file object: keeps everything, returns None."""

    def __init__(self):
        self.parts = []

    def write(self, b):
        self.parts.append(b)

    @property
    def data(self):
        return b"".join(self.parts)


class Counting:
    """Keeps everything and returns a count that is not this call's: the
    running total (above the length, so not a short write) or a bool."""

    def __init__(self, result):
        self.data = bytearray()
        self.result = result

    def write(self, b):
        self.data += b
        return len(self.data) if self.result == "total" else True


@pytest.mark.parametrize("make_file", [
    lambda: RawTrickle(1000),
    lambda: RawTrickle(7),
    lambda: DuckTrickle(333),
    Appender,
    lambda: Counting("total"),
    lambda: Counting("bool"),
], ids=["raw 1000", "raw 7", "duck 333", "appender None", "running total", "bool"])
def test_every_byte_reaches_the_file_object(make_file):
    docs = make_docs()
    want = io.BytesIO()
    size = BaselineCoder(Document).encode(docs, want)
    f = make_file()
    assert Coder(Document).encode(docs, f) == size
    assert masked(bytes(f.data)) == masked(want.getvalue())


def test_short_writes_pass_the_rest_on():
    f = RawTrickle(100)
    docs = make_docs(200)
    Coder(Document).encode(docs, f)
    member = bytes(f.data)
    assert f.calls >= len(member) // 100
    assert json.loads(gzip.decompress(member)) == [d.get_display_data(show_hidden=True) for d in docs]


class WouldBlock(io.RawIOBase):
    """A raw file object that takes `budget` bytes, then would block."""

    def __init__(self, budget):
        self.data = bytearray()
        self.budget = budget

    def writable(self):
        return True

    def write(self, b):
        if self.budget <= 0:
            return None
        k = min(len(b), self.budget)
        self.budget -= k
        self.data += bytes(b[:k])
        return k


def records_in(member):
    """The records of a segment that was cut off after a whole record."""
    text = zlib.decompressobj(31).decompress(member).decode()
    assert text.startswith("[") and not text.endswith("]")
    return json.loads(text + "]")


@pytest.mark.parametrize("budget", [5, 10, 50_000])
def test_would_block_raises_and_keeps_the_rest(budget):
    docs = make_docs(800)
    c = Coder(Document)
    f = WouldBlock(budget)
    with pytest.raises(BlockingIOError) as info:
        c.encode(docs, f)
    err = info.value
    assert err.errno == errno.EAGAIN and err.strerror == "write could not complete without blocking"
    assert len(f.data) == budget
    if budget > 10:  # past the header: the piece being written had taken part
        assert 0 < err.characters_written < budget
    # Nothing is lost: once the file object takes data again, closing the
    # stream delivers what was held back, and the member is whole.
    f.budget = 10**9
    if c.write_io is None:
        assert budget <= 10
        return
    c.write_io.close()
    written = records_in(bytes(f.data))
    assert written == [d.get_display_data(show_hidden=True) for d in docs[:len(written)]]


def test_close_that_would_block_is_finished_by_another_close():
    docs = make_docs(60)
    c = Coder(Document)
    f = WouldBlock(10**9)
    c.append_content(docs[0], f)
    for d in docs[1:]:
        c.append_content(d, f)
    f.budget = 20  # the header is out; the compressed data would block
    with pytest.raises(BlockingIOError):
        c.encode([], f)
    assert c.write_io.closed
    f.budget = 10**9
    c.write_io.close()
    c.write_io.close()  # a finished stream does nothing more
    assert json.loads(gzip.decompress(bytes(f.data))) == [d.get_display_data(show_hidden=True) for d in docs]


class Returns(io.RawIOBase):
    def __init__(self, value):
        self.value = value

    def writable(self):
        return True

    def write(self, b):
        return self.value(len(b)) if callable(self.value) else self.value


@pytest.mark.parametrize("value", [lambda n: n + 1, -1])
def test_raw_invalid_length_as_buffered_writer(value):
    with pytest.raises(OSError) as host:
        w = io.BufferedWriter(Returns(value))
        w.write(b"abc")
        w.flush()
    with pytest.raises(OSError) as ours:
        Coder(Document).encode(make_docs(3), Returns(value))
    assert type(ours.value) is type(host.value)
    pattern = re.sub(r"\d+", r"\\d+", re.escape(str(host.value)))
    assert re.fullmatch(pattern, str(ours.value))


class Zero:
    def write(self, b):
        return 0


@pytest.mark.parametrize("make_file", [lambda: Returns(0), Zero], ids=["raw", "plain"])
def test_write_taking_nothing_raises_instead_of_looping(make_file):
    with pytest.raises(BlockingIOError) as info:
        Coder(Document).encode(make_docs(3), make_file())
    assert info.value.characters_written == 0


@pytest.mark.skipif(not hasattr(os, "pipe"), reason="needs pipes")
def test_non_blocking_pipe_loses_nothing():
    """A real raw file object: a non-blocking pipe that fills up."""
    r, w = os.pipe()
    fcntl.fcntl(w, fcntl.F_SETFL, fcntl.fcntl(w, fcntl.F_GETFL) | os.O_NONBLOCK)
    fcntl.fcntl(r, fcntl.F_SETFL, fcntl.fcntl(r, fcntl.F_GETFL) | os.O_NONBLOCK)
    got = bytearray()

    def drain():
        while True:
            try:
                chunk = os.read(r, 1 << 16)
            except BlockingIOError:
                return
            if not chunk:
                return
            got.extend(chunk)

    docs = make_docs(3000, seed=9)  # hex bodies: a member well over the pipe's capacity
    with open(w, "wb", buffering=0) as f:
        c = Coder(Document)
        with pytest.raises(BlockingIOError):
            c.encode(docs, f)
        while True:
            drain()
            try:
                c.write_io.close()
                break
            except BlockingIOError:
                continue
    drain()
    os.close(r)
    written = records_in(bytes(got))
    assert 0 < len(written) < len(docs)
    assert written == [d.get_display_data(show_hidden=True) for d in docs[:len(written)]]


def test_no_leak_through_short_blocked_and_pipelined_writes(assert_no_leak):
    # Over one batch of text: compressed beside the caller.
    docs = [Document(body="".join(f"w{k % 977} " for k in range(30_000)))]

    def short_writes():
        Coder(Document).encode(docs, RawTrickle(1500))

    def blocked_then_finished():
        c = Coder(Document)
        f = WouldBlock(2000)
        try:
            c.encode(docs, f)
        except BlockingIOError:
            pass
        f.budget = 10**9
        c.write_io.close()

    assert_no_leak(short_writes, rounds=400)
    assert_no_leak(blocked_then_finished, rounds=400)
