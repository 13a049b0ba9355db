"""The coder's gzip write stream, compared with the host's gzip.GzipFile
opened with mode="wb" over the same kind of file object."""

import array
import gc
import gzip
import io
import json
import os
import random
import threading
import zlib

import pytest

from support import outcome
import velm_coder
from velm_coder import coder as coder_module
from velm_coder.coder import Coder
from velm_engine import Document

# The writer with each compressor: the native deflate and the host's zlib.
pytestmark = pytest.mark.usefixtures("each_compressor")

FIRST = b'[{}'  # what opening a stream with an empty document writes


class Named(io.BytesIO):
    """An in-memory file object with a `name` attribute of any kind."""

    def __init__(self, name):
        super().__init__()
        self.name = name


class NameRaises(io.BytesIO):
    def __init__(self, exc):
        super().__init__()
        self.exc = exc

    @property
    def name(self):
        raise self.exc


def open_pair(make_file):
    """Our stream (opened by the coder) and the host's writer, each with the
    same first write, over two file objects from `make_file`."""
    f, h = make_file(), make_file()
    c = Coder(Document)
    c.append_content(Document(), f)
    host = gzip.GzipFile(mode="wb", fileobj=h)
    host.write(FIRST)
    return c, c.write_io, host, f, h


def same_member(ours, host):
    """Whole members equal apart from MTIME."""
    assert ours[:4] == host[:4] and ours[8:] == host[8:]


def test_linked_zlib_is_the_hosts():
    c, stream, host, f, h = open_pair(io.BytesIO)
    assert type(stream)._zlib_version == zlib.ZLIB_RUNTIME_VERSION
    # The stream type is private: not bound in the module, not constructible.
    assert type(stream) not in vars(coder_module).values()
    with pytest.raises(TypeError):
        type(stream)()


@pytest.mark.parametrize("name", [
    "data.json", "/tmp/dir/records.json.gz", "a.gz", ".gz", "x.GZ", "dir/", "", "café.rec", "ᚠune",
    "a\udc80b", b"/p/q/bytes.rec.gz", b"caf\xe9", b"", 5, None,
])
def test_fname_as_host(name):
    c, stream, host, f, h = open_pair(lambda: Named(name))
    stream.close()
    host.close()
    same_member(f.getvalue(), h.getvalue())


@pytest.mark.parametrize("exc", [AttributeError("gone"), RuntimeError("name broke")])
def test_fname_lookup_errors_as_host(exc):
    c = Coder(Document)
    host = outcome(lambda: gzip.GzipFile(mode="wb", fileobj=NameRaises(exc)).close())
    ours = outcome(c.append_content, Document(), NameRaises(exc))
    assert ours[0] == host[0] == "ok" or ours == host
    assert (c.write_io is None) == (host[0] != "ok")


def test_header_pieces_and_mtime():
    writes = []

    class Recorder(io.BytesIO):
        def write(self, b):
            writes.append(bytes(b))
            return super().write(b)

    c = Coder(Document)
    c.append_content(Document(), Recorder())
    mtime = writes[3]
    assert writes[:3] == [b"\x1f\x8b", b"\x08", b"\x00"]
    assert writes[4:] == [b"\x02", b"\xff"] and len(mtime) == 4


def test_header_write_failure_as_host():
    class FailsOnce(io.BytesIO):
        name = "part.json"

        def __init__(self, at):
            super().__init__()
            self.count = 0
            self.at = at

        def write(self, b):
            self.count += 1
            if self.count == self.at:
                raise OSError("disk hiccup")
            return super().write(b)

    for at in (1, 3, 7):
        f, h = FailsOnce(at), FailsOnce(at)
        c = Coder(Document)
        with pytest.raises(OSError, match="disk hiccup"):
            c.append_content(Document(), f)
        with pytest.raises(OSError, match="disk hiccup"):
            gzip.GzipFile(mode="wb", fileobj=h)
        gc.collect()
        assert c.write_io is None
        # Both writers, dropped half-open, finish what they can the same way.
        assert f.getvalue()[8:] == h.getvalue()[8:] and f.getvalue()[:4] == h.getvalue()[:4]


def chunks(seed):
    rng = random.Random(seed)
    words = [rng.randbytes(rng.randint(1, 12)) for _ in range(400)] + ["é東😀".encode()] * 20
    sizes = [0, 1, 7, 4096, 131071, 131072, 131073, 200_000, 700_000, 3]
    for n in sizes:
        out = bytearray()
        while len(out) < n:
            out += rng.choice(words)
        yield bytes(out[:n])


@pytest.mark.parametrize("flush_every", [0, 3])
def test_writes_and_flushes_match_host(flush_every):
    c, stream, host, f, h = open_pair(io.BytesIO)
    for i, data in enumerate(chunks(1234)):
        assert stream.write(data) == host.write(data) == len(data)
        if flush_every and i % flush_every == 0:
            assert stream.flush() is None
            host.flush()
            assert f.getvalue() == h.getvalue()[:4] + f.getvalue()[4:8] + h.getvalue()[8:]
    stream.close()
    host.close()
    same_member(f.getvalue(), h.getvalue())


@pytest.mark.parametrize("mode", [zlib.Z_NO_FLUSH, zlib.Z_PARTIAL_FLUSH, zlib.Z_FULL_FLUSH, zlib.Z_BLOCK])
def test_flush_modes_match_host(mode):
    c, stream, host, f, h = open_pair(io.BytesIO)
    for w in (stream, host):
        w.write(b"abc" * 1000)
        w.flush(mode)
        w.write(b"xyz" * 1000)
        w.flush(zlib_mode=mode)
        w.close()
    same_member(f.getvalue(), h.getvalue())


@pytest.mark.parametrize("modes", [
    [zlib.Z_SYNC_FLUSH, zlib.Z_NO_FLUSH, zlib.Z_SYNC_FLUSH],
    [zlib.Z_FULL_FLUSH, zlib.Z_NO_FLUSH, zlib.Z_NO_FLUSH, zlib.Z_FULL_FLUSH, zlib.Z_BLOCK],
    [zlib.Z_NO_FLUSH, zlib.Z_PARTIAL_FLUSH, zlib.Z_PARTIAL_FLUSH],
])
def test_repeated_flushes_with_nothing_between_match_host(modes):
    # zlib makes no second marker for a flush that repeats one with nothing
    # written in between, and flush(Z_NO_FLUSH) does not count as a flush.
    c, stream, host, f, h = open_pair(io.BytesIO)
    for w in (stream, host):
        w.write(b"abc" * 10)
        for mode in modes:
            w.flush(mode)
        w.close()
    same_member(f.getvalue(), h.getvalue())


@pytest.mark.parametrize("data", [
    bytearray(b"bytearray"), memoryview(b"view"), array.array("i", [1, 2, 3]),
    memoryview(b"abcdef")[::2], memoryview(b"abcdef")[::2][:0], "text", 5, None,
], ids=["bytearray", "memoryview", "array", "strided", "strided empty", "str", "int", "None"])
def test_write_argument_kinds_as_host(data):
    c, stream, host, f, h = open_pair(io.BytesIO)
    assert outcome(stream.write, data) == outcome(host.write, data)
    stream.close()
    host.close()
    same_member(f.getvalue(), h.getvalue())


def test_closed_stream_behaves_as_host():
    c, stream, host, f, h = open_pair(io.BytesIO)
    for w in (stream, host):
        assert w.closed is False
        w.close()
        w.close()  # a second close does nothing
        assert w.closed is True
    for op in (lambda w: w.write(b"x"), lambda w: w.write("not bytes"), lambda w: w.flush()):
        with pytest.raises(ValueError) as ours:
            op(stream)
        with pytest.raises(ValueError) as theirs:
            op(host)
        assert str(ours.value) == str(theirs.value)
    same_member(f.getvalue(), h.getvalue())
    assert not f.closed


def test_flush_reaches_file_object_and_leaves_it_open():
    calls = []

    class Log(io.BytesIO):
        def flush(self):
            calls.append("flush")

    c, stream, host, f, h = open_pair(Log)
    stream.write(b"more")
    stream.flush()
    assert calls == ["flush"]
    # After a sync flush the text written so far can be read back.
    d = zlib.decompressobj(31)
    assert d.decompress(f.getvalue()) == FIRST + b"more"
    stream.close()
    assert calls == ["flush"] and not f.closed


def test_reentrant_write_from_file_object_is_refused():
    class Echo(io.BytesIO):
        stream = None

        def write(self, b):
            if self.stream is not None:
                self.stream.write(b"again")
            return super().write(b)

    f = Echo()
    c = Coder(Document)
    c.append_content(Document(), f)
    f.stream = c.write_io
    with pytest.raises(RuntimeError, match="reentrant"):
        c.write_io.flush()
    f.stream = None
    c.write_io.close()
    assert c.write_io.closed


def test_large_output_is_streamed_not_held():
    """Compressed output reaches the file object while writing goes on."""
    sizes = []

    class Sizes(io.BytesIO):
        def write(self, b):
            sizes.append(len(b))
            return super().write(b)

    c = Coder(Document)
    c.append_content(Document(), Sizes())
    rng = random.Random(7)
    for _ in range(64):
        c.write_io.write(rng.randbytes(64 * 1024))  # incompressible
    header_writes = 6
    assert len(sizes) > header_writes + 10
    assert max(sizes) < 1024 * 1024


def test_stream_shared_by_threads_keeps_writes_whole():
    c, stream, host, f, h = open_pair(io.BytesIO)
    pieces = {t: [bytes([65 + t]) * (1 + (i * 131) % 9000) for i in range(400)] for t in range(6)}

    def work(t):
        for p in pieces[t]:
            stream.write(p + b"|")
            if p[:1] == b"A" and len(p) % 7 == 0:
                stream.flush()

    threads = [threading.Thread(target=work, args=(t,)) for t in pieces]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    stream.close()
    text = gzip.decompress(f.getvalue())
    assert text.startswith(FIRST)
    got = text[len(FIRST):].split(b"|")[:-1]
    for t, ps in pieces.items():
        assert [p for p in got if p[:1] == bytes([65 + t])] == ps


class Calls(io.BytesIO):
    """Records each write: its bytes, its thread and the threads alive."""

    def __init__(self):
        super().__init__()
        self.calls = []

    def write(self, b):
        tasks = set(os.listdir("/proc/self/task")) if os.path.isdir("/proc/self/task") else set()
        self.calls.append((bytes(b), threading.get_ident(), tasks))
        return super().write(b)


def big_docs(n=400):
    return [Document(i=i, body=random.Random(i).randbytes(3000).hex()) for i in range(n)]


def test_encode_compresses_beside_the_caller_and_writes_only_from_it():
    """encode may compress on a thread of its own, which it joins before
    returning; every call on the file object comes from the caller."""
    before = set(os.listdir("/proc/self/task")) if os.path.isdir("/proc/self/task") else set()
    f = Calls()
    assert Coder(Document).encode(big_docs(), f) > 2_000_000
    assert len(f.calls) > 10
    assert {ident for _, ident, _ in f.calls} == {threading.get_ident()}
    # The stream's thread and the workers searching ahead for it, no more.
    assert all(len(tasks - before) <= velm_coder.writer_threads() for _, _, tasks in f.calls)
    if before:
        assert set(os.listdir("/proc/self/task")) <= before


def test_encode_makes_the_same_calls_as_appending_one_by_one():
    """The same pieces reach the file object whether encode compresses
    beside the caller or append_content compresses in the caller."""
    docs = big_docs(300) + [Document(i=i) for i in range(3000)]
    f, g = Calls(), Calls()
    Coder(Document).encode(docs, f)
    c = Coder(Document)
    for d in docs:
        c.append_content(d, g)
    c.encode([], g)

    def pieces(calls):
        return [b if k != 3 else b"MTIME" for k, (b, _, _) in enumerate(calls)]

    assert pieces(f.calls) == pieces(g.calls)


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
def test_stream_goes_on_in_a_forked_child():
    rng = random.Random(3)
    first = bytes(rng.choice(b"abcdefgh ") for _ in range(600_000))
    rest = bytes(rng.choice(b"ijklmnop ") for _ in range(300_000))
    c, stream, host, f, h = open_pair(io.BytesIO)
    stream.write(first)  # several batches, part of them still unwritten
    pid = os.fork()
    if pid == 0:  # the child finishes its copy of the member on its own
        ok = False
        try:
            stream.write(rest)
            stream.close()
            ok = gzip.decompress(f.getvalue()) == FIRST + first + rest
        finally:
            os._exit(0 if ok else 1)
    stream.write(rest)
    stream.close()
    _, status = os.waitpid(pid, 0)
    assert os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0
    assert gzip.decompress(f.getvalue()) == FIRST + first + rest


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
def test_fork_while_encoding_never_hangs_the_child():
    """A child forked by a document while encode compresses beside the caller
    goes on with that encode without the compressing thread (which stayed in
    the parent): it finishes a whole member, or fails with RuntimeError when
    the thread was busy at the fork; it never waits for the thread."""
    docs = big_docs(200)
    children, in_child = [], []

    class Forking(Document):
        def get_display_data(self, show_hidden=False):
            pid = os.fork()
            if pid:
                children.append(pid)
            else:
                in_child.append(True)
            return super().get_display_data(show_hidden=show_hidden)

    f = io.BytesIO()
    ok = False
    try:
        try:
            Coder(Document).encode(docs[:100] + [Forking(i=-1)] + docs[100:], f)
            records = json.loads(gzip.decompress(f.getvalue()))
            ok = len(records) == 201 and records[100] == {"i": -1}
        except RuntimeError as e:
            ok = bool(in_child) and "forked" in str(e)
    finally:
        if in_child:
            os._exit(0 if ok else 1)
    assert ok
    for pid in children:
        _, status = os.waitpid(pid, 0)
        assert os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0


def failure_docs(count):
    docs = [Document(id=i, title=random.Random(i).randbytes(40).hex()) for i in range(count)]
    text = ("[" + ",".join(json.dumps(d.get_display_data(show_hidden=True), ensure_ascii=False) for d in docs)
            + "]").encode()
    return docs, text


def encode_failing(docs, hook, n):
    """One document appended, then the rest encoded while the n-th
    allocation that the stream's private hook `hook` watches fails (those of
    the caller's thread, or of the stream's own compressing thread), then
    the segment closed. Returns whether the encode raised MemoryError, the
    bytes written before the close, and all; and whether the n-th
    allocation was reached (else there are no more to make fail)."""
    c, f = Coder(Document), io.BytesIO()
    c.append_content(docs[0], f)
    getattr(c.write_io, hook)(n)
    reached = True
    try:
        c.encode(docs[1:], f)
        failed = False
    except MemoryError:
        failed = True
    finally:
        reached = getattr(c.write_io, hook)(-1) < 0
    before = f.getvalue()
    if not c.write_io.closed:
        c.encode([], f)
    return failed, before, f.getvalue(), reached


def test_trailer_covers_what_was_compressed_after_running_out_of_memory():
    """Out of memory at each allocation of the stream in turn (a private
    hook of the stream makes the n-th fail), then the segment closed: the
    trailer's CRC-32 and length are those of the deflate data, the host's
    gzip reads the member, and its text is a prefix of the text of the
    documents. A failure in finishing the member leaves it without a
    trailer, as the host's close does."""
    docs, text = failure_docs(4000)
    for n in range(64):
        failed, _, data, reached = encode_failing(docs, "_fail_allocations", n)
        inflater = zlib.decompressobj(-zlib.MAX_WBITS)
        body = inflater.decompress(data[10:])
        if inflater.eof:
            trailer = zlib.crc32(body).to_bytes(4, "little") + len(body).to_bytes(4, "little")
            assert (inflater.unused_data, gzip.decompress(data)) == (trailer, body), n
            body = body[:-1]  # the closing "]"
        else:
            assert inflater.unused_data == b"", n
        assert text.startswith(body), n
        if not failed:  # the encode went on without the allocation
            assert body == text[:-1], n
        if not reached:  # every allocation has been made to fail once
            break
    assert n > 4


@pytest.fixture
def writer_threads_set():
    saved = velm_coder.writer_threads()
    yield velm_coder.writer_threads
    velm_coder.writer_threads(saved)


@pytest.mark.parametrize("threads", [1, 4])
def test_a_deflate_failing_in_the_compressing_thread_raises_memory_error(threads, writer_threads_set, assert_no_leak):
    """Out of memory at each allocation of the compressing thread in turn,
    while encode hands it batches: the caller gets MemoryError, what reached
    the file before stays as it was, closing the segment after it works,
    and nothing leaks."""
    writer_threads_set(threads)
    docs, text = failure_docs(6000)
    failures = 0
    for n in range(10):
        failed, before, data, _ = encode_failing(docs, "_fail_thread_allocations", n)
        failures += failed
        assert data.startswith(before) and data[:10] == before[:10], n
        if not failed:
            assert gzip.decompress(data) == text, n
    assert failures >= 3  # the hook reached the thread's deflate
    assert_no_leak(lambda: encode_failing(docs, "_fail_thread_allocations", 3), rounds=20)


class Serialised(Document):
    """A document that notes, in the list `seen` of its class, each time it
    is serialised for writing."""

    seen: list = []

    def get_display_data(self, show_hidden=False):
        type(self).seen.append(self["id"])
        return super().get_display_data(show_hidden=show_hidden)


def close_segment(c, f):
    """Closes the segment; a failure of the compressing thread that no call
    has raised yet is raised by the first attempt, which leaves the stream
    open. Returns the member's text."""
    try:
        c.encode([], f)
    except MemoryError:
        assert not c.write_io.closed
        c.encode([], f)
    return gzip.decompress(f.getvalue())


# A batch whose deflate fails in the compressing thread has been counted in
# the CRC-32 and length when it was handed on, and batches after it may be
# queued, counted too: the thread stops, and the caller compresses them, in
# order, before anything new. The failure is raised by the next call before
# it takes anything in, so the member holds every record whose writing
# returned and none whose writing raised.
@pytest.mark.parametrize("threads", [1, 4])
def test_a_deflate_failing_in_the_compressing_thread_keeps_the_member_whole(threads, writer_threads_set):
    """Out of memory at each allocation of the compressing thread in turn
    while encode writes: the closed member is one that the host's gzip
    reads, holding the records of the documents serialised before the
    failure was raised, all of them but the one whose writing raised it."""
    writer_threads_set(threads)
    docs = [Serialised(id=i, title=random.Random(i).randbytes(40).hex()) for i in range(6000)]
    expected = [d.get_display_data(show_hidden=True) for d in docs]
    failures = 0
    for n in range(12):
        c, f = Coder(Document), io.BytesIO()
        c.append_content(docs[0], f)
        Serialised.seen = []
        c.write_io._fail_thread_allocations(n)
        try:
            c.encode(docs[1:], f)
            failed = False
        except MemoryError:
            failed = True
        finally:
            c.write_io._fail_thread_allocations(-1)
        failures += failed
        if failed:
            got = json.loads(close_segment(c, f))
            # The last one serialised was written whole, or raised and left out.
            assert got in (expected[:len(Serialised.seen)], expected[:len(Serialised.seen) + 1]), n
        else:
            assert json.loads(gzip.decompress(f.getvalue())) == expected, n
    assert failures >= 3  # the hook reached the thread's deflate


def _large_documents():
    """More batches of records than the compressing thread may hold, so that
    appends wait for it."""
    return [Document(id=i, title=random.Random(i).randbytes(500).hex()) for i in range(2500)]


def _append_keeping(c, f, docs, kept):
    """Appends each of `docs`, adding to `kept` those whose append returned;
    gives how many raised MemoryError."""
    raised = 0
    for d in docs:
        try:
            c.append_content(d, f)
            kept.append(d)
        except MemoryError:
            raised += 1
    return raised


def _append_failing_at_each_allocation(hook, count):
    """For n below `count`: one document appended, then the others one at a
    time while the n-th allocation that the stream's private hook `hook`
    watches fails; the closed member's text must hold exactly the records of
    the appends that returned, in order. Gives how many appends raised."""
    docs = _large_documents()
    failures = 0
    for n in range(count):
        c, f = Coder(Document), io.BytesIO()
        c.append_content(docs[0], f)
        kept = [docs[0]]
        getattr(c.write_io, hook)(n)
        try:
            failures += _append_keeping(c, f, docs[1:], kept)
        finally:
            getattr(c.write_io, hook)(-1)
        got = json.loads(close_segment(c, f))
        assert got == [d.get_display_data(show_hidden=True) for d in kept], (hook, n)
    return failures


@pytest.mark.parametrize("threads", [2, 4])
def test_a_deflate_failing_in_the_compressing_thread_keeps_every_appended_record(threads, writer_threads_set,
                                                                                each_compressor):
    """The same while append_content writes one document at a time (where
    workers search ahead for the native deflate, its batches go to the
    compressing thread too): the member holds exactly the records of the
    appends that returned, in order."""
    writer_threads_set(threads)
    failures = _append_failing_at_each_allocation("_fail_thread_allocations", 8)
    if each_compressor == "native deflate":
        assert failures >= 3  # the hook reached the thread's deflate
    else:
        assert failures == 0  # the caller compresses alone


@pytest.mark.parametrize("threads", [1, 4])
def test_running_out_of_memory_inside_an_append_keeps_every_appended_record(threads, writer_threads_set,
                                                                           each_compressor):
    """Out of memory at each allocation of the caller's side in turn, in the
    middle of a record (gathering it, compressing a full batch on the
    caller's thread, or handing one to the compressing thread): the record
    goes in whole and the next append raises MemoryError, taking nothing
    in, so the member's text holds exactly the records of the appends that
    returned, in order, rather than a record cut off mid-way."""
    writer_threads_set(threads)
    assert _append_failing_at_each_allocation("_fail_allocations", 12) >= 3


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
@pytest.mark.parametrize("n", [0, 2])
def test_a_fork_after_the_compressing_thread_failed_goes_on_in_both(n, writer_threads_set, each_compressor):
    """A fork waits for the compressing thread, which fails at its n-th
    allocation on the batches queued: parent and child each compress the
    rest themselves, raise the failure at their next append, and close a
    member holding exactly the records of the appends that returned."""
    writer_threads_set(4)
    docs = _large_documents()
    c, f = Coder(Document), io.BytesIO()
    c.append_content(docs[0], f)
    kept = [docs[0]]
    c.write_io._fail_thread_allocations(n)
    try:
        for d in docs[1:1000]:
            c.append_content(d, f)
            kept.append(d)
        pid = os.fork()
    finally:
        c.write_io._fail_thread_allocations(-1)
    ok = False
    try:
        raised = _append_keeping(c, f, docs[1000:], kept)
        ok = (json.loads(close_segment(c, f)) == [d.get_display_data(show_hidden=True) for d in kept]
              and raised == (each_compressor == "native deflate"))
    finally:
        if pid == 0:
            os._exit(0 if ok else 1)
    _, status = os.waitpid(pid, 0)
    assert os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0
    assert ok
