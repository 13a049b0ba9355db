"""Reading ahead over an io.BytesIO or a file, against the host's gzip.GzipFile.

Over an object that is exactly an io.BytesIO, or a file opened with
open(path, "rb"), the native reader inflates about a megabyte at once ahead
of the record parser, from the bytes it looks at without reading. What the
caller can see must not change: the documents, the exception, every read
call on the object (logged through a read replaced on the instance, which
both readers call), and the object's position after every document, also
when the caller writes to the object or the file, moves it, truncates it,
closes it or holds its buffer between two documents, or when the content is
damaged far ahead.
"""

import gc
import gzip
import io
import json
import os
import random
import sys
import threading
import zlib

import pytest

import support
from support import BaselineCoder, HostGzipCoder, Rec
from velm_coder.coder import Coder

SEED = 7031


def big_content(n=24000, level=6, seed=SEED):
    rng = random.Random(seed)
    words = ["alpha", "Beta", "γάμμα", "東京", "😀", "delta", "ε", "\\", '"', "7"]
    recs = [{"id": i, "text": " ".join(rng.choice(words) for _ in range(rng.randint(3, 40))),
             "x": rng.random(), "tags": [rng.randint(0, 99) for _ in range(rng.randint(0, 6))]}
            for i in range(n)]
    text = ("[" + ",".join(json.dumps(r, ensure_ascii=False) for r in recs) + "]").encode()
    return gzip.compress(text, compresslevel=level, mtime=0), recs


@pytest.fixture(scope="module")
def big():
    """24,000 records: about 940 KB of input, 4.4 MB of text."""
    return big_content()


@pytest.fixture(scope="module")
def data(big):
    return big[0]


@pytest.fixture(scope="module")
def records(big):
    return big[1]


@pytest.fixture(scope="module")
def stored():
    """Stored blocks: about one block per read."""
    return big_content(4000, level=0)[0]


@pytest.fixture(scope="module")
def part(data):
    """The first 7000 records: about 260 KB of input, 1.2 MB of text."""
    return gzip.compress(gzip.decompress(data).split(b',{"id": 7000,')[0] + b"]", mtime=0)


class Opened:
    """The object to read: an io.BytesIO or a file on disk holding the data,
    whose read (replaced on the instance) logs its calls."""

    def __init__(self, kind, data, tmp_path):
        self.kind, self.path = kind, tmp_path / "content.gz"
        if kind == "file":
            self.path.write_bytes(data)
            self.f = open(self.path, "rb")
        else:
            self.f = io.BytesIO(data)
        self.log = []
        read = self.f.read

        def logged(size=-1):
            self.log.append(size)
            return read(size)

        self.f.read = logged


def run(coder_class, kind, data, tmp_path, act=None, at=()):
    """Documents, the error, the position after each document, the reads
    and where the object was left; act(opened) runs after document k for
    each k in `at`."""
    o = Opened(kind, data, tmp_path)
    docs, positions, err = [], [], None
    try:
        for k, doc in enumerate(coder_class(Rec).parse_content(o.f)):
            docs.append(doc)
            positions.append(o.f.tell())
            if k in at:
                act(o)
    except Exception as e:  # noqa: BLE001 - the outcome is compared whole
        err = (type(e), str(e))
    end = None if o.f.closed else o.f.tell()
    HELD.clear()
    o.f.close()
    return docs, err, positions, o.log, end


def assert_same(kind, data, tmp_path, act=None, at=()):
    host = run(HostGzipCoder, kind, data, tmp_path, act, at)
    native = run(Coder, kind, data, tmp_path, act, at)
    assert native[1] == host[1]
    assert native[2] == host[2]  # position after every document
    assert native[3] == host[3]  # the reads
    assert native == host
    return native


KINDS = ["bytes_io", "file"]


@pytest.mark.parametrize("kind", KINDS)
def test_reads_back_with_the_hosts_positions(kind, data, records, tmp_path):
    docs, err, positions, *_ = assert_same(kind, data, tmp_path)
    assert err is None and docs == records
    assert len(set(positions)) > 50  # the position moves as the parse goes on


@pytest.mark.parametrize("kind", KINDS)
def test_stored_blocks(kind, stored, tmp_path):
    assert assert_same(kind, stored, tmp_path)[1] is None


def overwrite_ahead(o):
    # Damage the compressed bytes a little ahead of where the reader is.
    at = o.f.tell() + 5000
    if o.kind == "file":
        with open(o.path, "r+b") as w:
            w.seek(at)
            w.write(b"\x00\xff" * 50)
    else:
        pos = o.f.tell()
        o.f.seek(at)
        o.f.write(b"\x00\xff" * 50)
        o.f.seek(pos)


def rewrite_same(o):
    # A write that leaves the bytes as they were.
    pos = o.f.tell()
    with open(o.path, "r+b") if o.kind == "file" else o.f as w:
        w.seek(pos)
        w.write(o.path.read_bytes()[pos:pos + 10] if o.kind == "file" else o.f.getvalue()[pos:pos + 10])
    o.f.seek(pos)


def jump_back(o):
    o.f.seek(o.f.tell() - 3000)


def jump_forward(o):
    o.f.seek(o.f.tell() + 777)


def truncate_ahead(o):
    if o.kind == "file":
        os.truncate(o.path, o.f.tell() + 20000)
    else:
        o.f.truncate(o.f.tell() + 20000)


def close(o):
    o.f.close()


HELD = []


def hold_buffer(o):
    HELD.append(o.f.getbuffer())  # an export: the buffer can no longer change


CALLER_ACTIONS = {
    "overwrite_ahead": overwrite_ahead,
    "rewrite_same": rewrite_same,
    "jump_back": jump_back,
    "jump_forward": jump_forward,
    "truncate_ahead": truncate_ahead,
    "close": close,
    "hold_buffer": hold_buffer,
}


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("name", sorted(CALLER_ACTIONS))
@pytest.mark.parametrize("at", [0, 1500, 9000])
def test_caller_changes_the_object_between_documents(kind, name, at, data, tmp_path):
    if name == "hold_buffer" and kind == "file":
        pytest.skip("a file has no buffer to hold")
    docs, err, *_ = assert_same(kind, data, tmp_path, CALLER_ACTIONS[name], {at})
    assert len(docs) > at
    if name in ("overwrite_ahead", "jump_back", "jump_forward", "truncate_ahead", "close"):
        assert err is not None


def flipped(data, frac):
    b = bytearray(data)
    i = int(len(b) * frac)
    b[i] ^= 0x55
    return bytes(b)


def zlib_error_flip(data, start, window=1 << 16):
    """The content with one byte changed at or after `start` so that inflating
    fails with zlib.error (not only a different text). Each flip is tried
    from the inflate state before it, on the `window` bytes after it: what
    fails there fails the same way on the whole content."""
    before = zlib.decompressobj(-zlib.MAX_WBITS)
    before.decompress(data[10:start])
    for i in range(start, len(data)):
        try:
            before.copy().decompress(bytes([data[i] ^ 0xFF]) + data[i + 1:i + window])
        except zlib.error as e:
            if "invalid" in str(e):
                return data[:i] + bytes([data[i] ^ 0xFF]) + data[i + 1:]
        before.decompress(data[i:i + 1])
    raise AssertionError("no flip makes zlib fail")


def two_members(data, first_crc=None, second_level=9):
    text = gzip.decompress(data)
    half = len(text) // 2
    first = gzip.compress(text[:half], mtime=0)
    if first_crc is not None:
        first = first[:-8] + first_crc.to_bytes(4, "little") + first[-4:]
    return first + b"\0" * 5 + gzip.compress(text[half:], compresslevel=second_level, mtime=0)


DAMAGED = {
    # A changed byte mostly changes the text, which the parser reports.
    **{f"flip_{frac}": lambda data, frac=frac: flipped(data, frac) for frac in (0.02, 0.3, 0.77, 0.999)},
    # Damage that only inflating finds, where the reader is far ahead.
    "zlib_error": lambda data: zlib_error_flip(data, len(data) * 2 // 5),
    "crc_of_first_member": lambda data: two_members(data, first_crc=12345),
    "ends_early": lambda data: data[:len(data) // 2],
}


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("name", sorted(DAMAGED))
def test_damage_far_ahead(kind, name, data, tmp_path):
    docs, err, *_ = assert_same(kind, DAMAGED[name](data), tmp_path)
    assert err is not None


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("second_level", [9, 0])
def test_two_members_and_padding(kind, second_level, data, records, tmp_path):
    # Level 0 after level 9: the input that a megabyte of text takes grows
    # sevenfold from one time to the next.
    docs, err, *_ = assert_same(kind, two_members(data, second_level=second_level), tmp_path)
    assert err is None and docs == records


def members_with_times(data, count):
    """The text in `count` members, the k-th with the header time 1000 + k."""
    text = gzip.decompress(data)
    cuts = [len(text) * k // count for k in range(count + 1)]
    return b"".join(gzip.compress(text[a:b], mtime=1000 + k) for k, (a, b) in enumerate(zip(cuts, cuts[1:])))


def mtimes_after_handover(coder_class, kind, content, after, tmp_path):
    """The documents read, then the GzipFile's mtime as a block reader put in
    place after document `after` sees it: at first, and after each read."""
    o = Opened(kind, content, tmp_path)
    coder = coder_class(Rec)
    gen = coder.parse_content(o.f)
    docs = [next(gen) for _ in range(after + 1)]
    seen = []

    def reader(stream):
        seen.append(stream.mtime)
        while stream.read(4096):
            seen.append(stream.mtime)
        yield None

    coder.io_to_utf8 = reader
    with pytest.raises(json.JSONDecodeError):
        list(gen)
    o.f.close()
    return len(docs), seen, o.log


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("after", [0, 1500, 4000])
def test_mtime_of_the_stream_handed_over_while_reading_ahead(kind, after, part, tmp_path):
    # Six members of about 200 KB of text: reading ahead a megabyte passes
    # several member headers, which the handed-over stream must not show
    # before the reads that the consumer makes reach them.
    content = members_with_times(part, 6)
    native = mtimes_after_handover(Coder, kind, content, after, tmp_path)
    host = mtimes_after_handover(HostGzipCoder, kind, content, after, tmp_path)
    assert native == host
    assert len(set(host[1])) > 1


def test_subclass_of_bytes_io_is_read_in_step(data, records):
    class Logged(io.BytesIO):
        def __init__(self, data):
            super().__init__(data)
            self.sizes = []

        def read(self, size=-1):
            self.sizes.append(size)
            return super().read(size)

    logs = []
    for coder_class in (HostGzipCoder, Coder):
        f = Logged(data)
        assert list(coder_class(Rec).parse_content(f)) == records
        logs.append(f.sizes)
    assert logs[0] == logs[1]


@pytest.mark.slow
def test_reading_ahead_does_not_leak(assert_no_leak, tmp_path):
    # Few records of hardly compressible text: about 200 KB of input, read
    # ahead once per parse.
    rng = random.Random(SEED)
    text = json.dumps([{"n": i, "hex": rng.randbytes(2000).hex()} for i in range(100)]).encode()
    small = gzip.compress(text, mtime=0)
    damaged = zlib_error_flip(small, len(small) * 3 // 4)
    path = tmp_path / "small.gz"
    path.write_bytes(small)

    def drain(gen, act=None):
        try:
            for k, _ in enumerate(gen):
                if act and k == 30:
                    act()
        except Exception:  # noqa: BLE001 - each path's own exception is the point
            pass

    def run():
        f = io.BytesIO(small)
        drain(Coder(Rec).parse_content(f), lambda: f.seek(f.tell() - 100))  # falls back
        drain(Coder(Rec).parse_content(io.BytesIO(damaged)))  # fails ahead
        with open(path, "rb") as f:
            drain(Coder(Rec).parse_content(f))

    # What could leak here is a reference to the content, a megabyte of text,
    # the bytes looked at, the saved inflate state or a read's result: far
    # above these limits, which leave room for the caches that parsing fills.
    assert_no_leak(run, rounds=100, per_round=0.5, bytes_per_round=200, track=(small, damaged))


@pytest.mark.slow
@pytest.mark.skipif(support._MALLOC_IN_USE is None, reason="the C heap cannot be measured here")
def test_many_suspended_parses_hold_bounded_memory(part):
    # Each parse started keeps what it read ahead until it goes on; a hundred
    # of them at once (a merge of many files) must not keep a megabyte each.
    gc.collect()
    before = support._MALLOC_IN_USE()
    parses = []
    for _ in range(100):
        gen = Coder(Rec).parse_content(io.BytesIO(part))
        next(gen)
        parses.append(gen)
    held = (support._MALLOC_IN_USE() - before) / 2**20
    # In step, a parse holds about 0.3 MB; reading ahead adds a megabyte.
    assert held < 80, f"{held:.0f} MB held by 100 suspended parses"
    for gen in reversed(parses):
        assert [r["id"] for r in gen] == list(range(1, 7000))


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("make", [bytearray, memoryview], ids=lambda t: t.__name__)
def test_read_replaced_on_the_instance_returning_other_bytes(kind, make, part, tmp_path):
    # The object is exactly the type read ahead over, but its read gives
    # another bytes-like type: nothing it gives matches, and the reader goes
    # on in step with what it gave.
    outcomes = []
    for coder_class in (HostGzipCoder, Coder):
        o = Opened(kind, part, tmp_path)
        logged = o.f.read
        o.f.read = lambda size=-1: make(logged(size))
        try:
            outcomes.append((sum(1 for _ in coder_class(Rec).parse_content(o.f)), None, o.log, o.f.tell()))
        except Exception as e:  # noqa: BLE001 - the outcome is compared whole
            outcomes.append((None, (type(e), str(e)), o.log, o.f.tell()))
        o.f.close()
    assert outcomes[0] == outcomes[1]


def random_actions(seed):
    """Up to three caller actions at random documents: moves of the object,
    writes ahead of it, or nothing."""
    rng = random.Random(seed)

    def act(o):
        choice = rng.randrange(4)
        pos = o.f.tell()
        if choice == 0:
            o.f.seek(max(0, pos + rng.randint(-9000, 9000)))
        elif choice == 1:
            at, junk = pos + rng.randint(0, 200000), bytes(rng.randrange(256) for _ in range(rng.randint(1, 40)))
            if o.kind == "file":
                with open(o.path, "r+b") as w:
                    w.seek(at)
                    w.write(junk)
            else:
                o.f.seek(at)
                o.f.write(junk)
                o.f.seek(pos)
        elif choice == 2:
            o.f.read(rng.randint(1, 5000))  # the caller reads some bytes itself

    return act, set(rng.sample(range(0, 6500), rng.randint(1, 3)))


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("seed", range(6))
def test_random_caller_actions(kind, seed, part, tmp_path):
    act, at = random_actions(SEED + seed)
    act_host, _ = random_actions(SEED + seed)
    host = run(HostGzipCoder, kind, part, tmp_path, act_host, at)
    native = run(Coder, kind, part, tmp_path, act, at)
    assert native == host


@pytest.mark.parametrize("kind", KINDS)
def test_stream_of_a_replaced_block_reader_read_from_two_threads(kind, data, tmp_path):
    # The stream that a block reader replaced during the parse gets shares
    # the native reader, which reads ahead without the GIL: reads of it made
    # at once from two threads go one at a time, each a whole run of the
    # content, together all of the rest of it.
    text = gzip.decompress(data)
    o = Opened(kind, data, tmp_path)
    coder = Coder(Rec)
    gen = coder.parse_content(o.f)
    next(gen)
    pieces, errors = [[], []], []
    both_in = threading.Barrier(2, timeout=60)  # each has read once before they race

    def reader(stream):
        def work(k):
            try:
                piece = stream.read(4096)
                both_in.wait()
                while piece:
                    pieces[k].append(piece)
                    piece = stream.read(4096)
            except Exception as e:  # noqa: BLE001 - reported below
                errors.append(e)

        threads = [threading.Thread(target=work, args=(k,)) for k in range(2)]
        # Switches often enough that the second thread starts before the
        # first has read everything.
        interval = sys.getswitchinterval()
        sys.setswitchinterval(1e-5)
        try:
            for t in threads:
                t.start()
            for t in threads:
                t.join()
        finally:
            sys.setswitchinterval(interval)
        yield None

    coder.io_to_utf8 = reader
    with pytest.raises(json.JSONDecodeError):
        list(gen)
    assert errors == []
    assert pieces[0] and pieces[1]
    got = b"".join(pieces[0] + pieces[1])
    assert len(got) < len(text)
    rest = text[len(text) - len(got):]
    for piece in pieces[0] + pieces[1]:
        assert piece in rest
    assert sorted(got) == sorted(rest)


@pytest.mark.parametrize("coder_class", [BaselineCoder, Coder], ids=["host", "native"])
def test_stream_read_from_inside_a_read_of_the_object_fails(data, coder_class):
    # As with the host's buffered reader, a read of the stream made by the
    # object's own read, while the stream reads it, fails with its error.
    streams, inner = [], []
    f = io.BytesIO(data)
    read = f.read

    def reading(size=-1):
        if streams and not inner:
            try:
                streams[0].read(4096)
            except RuntimeError as e:
                inner.append(str(e))
        return read(size)

    f.read = reading
    coder = coder_class(Rec)
    gen = coder.parse_content(f)
    next(gen)

    def reader(stream):
        streams.append(stream)
        while stream.read(4096):
            pass
        yield None

    coder.io_to_utf8 = reader
    with pytest.raises(json.JSONDecodeError):
        list(gen)
    assert inner == ["reentrant call inside <_io.BufferedReader>"]
