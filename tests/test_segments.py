"""velm_coder.read_segments: every segment of a file, each read as
parse_content reads a file holding that segment alone (parse_content over
the member's bytes is the oracle; it is compared with the host elsewhere),
the state of each gzip member, and salvaging after damage."""

import gzip
import io
import json
import random
import subprocess
import sys
import textwrap

import pytest
import velm_coder
from support import Rec, assert_no_leak, content, read_outcome
from velm_coder.coder import Coder
from velm_engine import Document

from reference_coder import Coder as BaselineCoder


def encoded(docs) -> bytes:
    f = io.BytesIO()
    Coder(Document).encode(docs, f)
    return f.getvalue()


def read_all(data, **kwargs):
    """Each segment as (records, error as (type, text) or None, error_log,
    (offset, end, size, intact, fault, damaged, skipped)), and the reader."""
    segments = velm_coder.read_segments(io.BytesIO(data), Rec, **kwargs)
    out = []
    for seg in segments:
        records, error = [], None
        try:
            for record in seg:
                records.append(record)
        except Exception as exc:
            error = (type(exc), str(exc))
        state = (seg.offset, seg.end, seg.size, seg.intact, seg.fault, seg.damaged, seg.skipped)
        out.append((records, error, seg.error_log, state))
    return out, segments


# Segment texts: whole, repaired, unfinished (no "]"), ending in an error,
# not UTF-8, empty, with spacing the parser tolerates.
TEXTS = [
    b'[{"a": 1},{"b": "\xc3\xa9"}]',
    b'[{"a": x, "b": 1},{"c": 2},{"d": yy}]',
    b'[{"a": 1},{"b": 2}',
    b'[{"a": 1},{"b": 2},x]',
    b'[{"a": "\xff"}]',
    b"[]",
    b"",
    b"[",
    b'[ {"a": [1, 2, {"b": null}]} , {"c": 1e400}]',
    b'[{"a": "' + b"z" * 300_000 + b'"},{"b": 2}]',
]


def test_each_segment_reads_as_parse_content_reads_it_alone():
    members = [content(text) for text in TEXTS]
    data = b"".join(members)
    got, segments = read_all(data)
    assert len(got) == len(TEXTS)
    offset = 0
    for (records, error, log, state), member, text in zip(got, members, TEXTS):
        want_records, want_error, want_log = read_outcome(Coder, member)
        assert (records, error, log) == (want_records, want_error, want_log), text[:40]
        assert state == (offset, offset + len(member), len(text), True, None, False, 0)
        offset += len(member)
    assert (segments.trailing, segments.stopped, segments.bytes_read) == (0, False, len(data))


def test_documents_are_the_document_class_and_the_reading_is_lazy():
    data = encoded([Document(id=1), Document(id=2, _hidden=True)]) + encoded([Document(id=3)])
    f = io.BytesIO(data)
    segments = velm_coder.read_segments(f)
    first = next(segments)
    assert (first.number, first.offset) == (1, 0)
    assert next(iter(first)) == Document(id=1)
    second = next(segments)  # the rest of the first is dropped, its state known
    assert first.intact and first.end == second.offset and first.closed and first.opened
    assert list(second) == [Document(id=3)]
    assert next(segments, None) is None
    assert [list(s) for s in velm_coder.read_segments(io.BytesIO(b""))] == []


def flip(data: bytes, at: int, bit: int = 0x10) -> bytes:
    b = bytearray(data)
    b[at] ^= bit
    return bytes(b)


@pytest.mark.parametrize(
    "damage, fault, intact_end",
    [
        (lambda m: m[:-8] + flip(m[-8:], 0, 1), "CRC check failed", True),
        (lambda m: m[:-4] + b"\0\0\0\0", "Incorrect length of data produced", True),
        (lambda m: m[: len(m) // 2], "Compressed file ended before the end-of-stream marker was reached", False),
        (lambda m: m[:4] + b"\xff" + m[5:12] + b"\xff\xff\xff" + m[15:], None, False),
    ],
)
def test_damage_to_the_gzip_layer_is_the_hosts_error_and_the_members_state(damage, fault, intact_end):
    member = content(b"[" + b",".join(b'{"n": %d}' % i for i in range(3000)) + b"]")
    data = damage(member)
    got, segments = read_all(data)
    (records, error, log, state) = got[0]
    host = read_outcome(BaselineCoder, data)
    assert error is not None and error[0] is host[1][0]
    if fault is not None:
        assert state[4].startswith(fault) and error[1].startswith(fault)
    assert state[3] is False and state[5] is not intact_end
    assert segments.stopped is not intact_end


@pytest.mark.parametrize("data", [b'[{"a": 1}]', b"\x1f", b"\x1f\x8c rest", b"\0\0"])
def test_a_file_that_is_not_gzip_raises_the_hosts_error(data):
    host = read_outcome(BaselineCoder, data)[1]
    with pytest.raises(gzip.BadGzipFile) as raised:
        list(velm_coder.read_segments(io.BytesIO(data)))
    assert (type(raised.value), str(raised.value)) == host


def test_zero_padding_is_passed_over_and_trailing_bytes_are_counted():
    one, two = content(b'[{"a": 1}]'), content(b'[{"b": 2}]')
    got, segments = read_all(one + b"\0" * 5 + two + b"junk!")
    assert [g[0] for g in got] == [[{"a": 1}], [{"b": 2}]]
    assert got[1][3][0] == len(one) + 5
    assert (segments.trailing, segments.stopped) == (5, False)


# ---------------------------------------------------------------------------
# Salvage
# ---------------------------------------------------------------------------


def crashed_writer() -> bytes:
    """What a writer leaves that died after three append_content calls:
    its header and the compressed data released so far, no trailer."""
    code = textwrap.dedent(
        """
        import os, random, sys
        from velm_coder.coder import Coder
        from velm_engine import Document
        rnd = random.Random(7)
        f = open(sys.argv[1], "wb", buffering=0)
        coder = Coder(Document)
        for i in range(3):
            text = "".join(rnd.choice("abcdefgh ijklmnop") for _ in range(100_000))
            coder.append_content(Document(id=i, text=text), f)
        os._exit(0)
        """
    )
    import tempfile

    with tempfile.NamedTemporaryFile() as tmp:
        subprocess.run([sys.executable, "-c", code, tmp.name], check=True, timeout=120)
        return open(tmp.name, "rb").read()


def whole(*ids) -> bytes:
    return encoded([Document(id=i, title=f"doc {i}") for i in ids])


def ids_of(got):
    return [[r.get("id") for r in g[0]] for g in got]


def test_a_crashed_writer_followed_by_a_whole_segment():
    crashed = crashed_writer()
    assert len(crashed) > 1000  # some compressed data reached the file
    data = crashed + whole(10, 11)
    got, segments = read_all(data)
    assert len(got) == 1 and got[0][3][5] and segments.stopped  # damaged; nothing after it without salvaging
    got, segments = read_all(data, salvage=True)
    assert ids_of(got)[1:] == [[10, 11]]
    assert got[0][1] is not None and got[0][3][5]  # the first is damaged, reported after its documents
    offset, end, skipped = got[1][3][0], got[0][3][1], got[1][3][6]
    assert offset == len(crashed) and skipped == max(0, offset - end)
    assert (segments.trailing, segments.stopped) == (0, False)


def test_a_flipped_bit_in_the_first_of_three_members():
    members = [whole(*range(n, n + 200)) for n in (0, 1000, 2000)]
    data = flip(b"".join(members), len(members[0]) // 2)
    got, _ = read_all(data, salvage=True)
    assert ids_of(got)[-2:] == [list(range(1000, 1200)), list(range(2000, 2200))]
    assert not got[0][3][3] and got[0][3][4]  # the first: not intact, its fault told
    assert [g[3][0] for g in got[-2:]] == [len(members[0]), len(members[0]) + len(members[1])]


def test_garbage_between_members():
    one, two, three = whole(1), whole(2), whole(3)
    garbage = b"garbage \x1f\x8b\x08 not a member" + bytes(range(256))
    got, segments = read_all(one + garbage + two + b"\x1f\x8b" + three, salvage=True)
    assert ids_of(got) == [[1], [2], [3]]
    assert [g[3][6] for g in got] == [0, len(garbage), 2]
    assert segments.trailing == 0
    got, segments = read_all(one + garbage + two)
    assert ids_of(got) == [[1]] and segments.trailing == len(garbage) + len(two)


class Interleaved:
    """One file that two writers append to at once: every write goes to
    the end, as with O_APPEND, in the order the writes are made."""

    def __init__(self):
        self.data = bytearray()

    def write(self, b):
        self.data += b
        return len(b)


def test_two_interleaved_writers():
    shared = Interleaved()
    a, b = Coder(Document), Coder(Document)
    for i in range(300):
        a.append_content(Document(id=i, text="a" * 50), shared)
        b.append_content(Document(id=1000 + i, text="b" * 50), shared)
    a.encode([], shared)
    b.encode([], shared)
    data = bytes(shared.data)
    # Their headers come first, one after the other, then their data.
    assert data[10:12] == b"\x1f\x8b"
    got, segments = read_all(data)
    assert len(got) == 1 and segments.stopped  # the first header's data is the second header
    got, segments = read_all(data, salvage=True)
    assert ids_of(got) == [[], list(range(300)), list(range(1000, 1300))]
    first, second, third = (g[3] for g in got)
    assert first[5] and (second[0], third[0]) == (10, second[1])  # damaged; the second header; right after it
    found = velm_coder.read_segments(io.BytesIO(data), Rec, salvage=True)
    assert [s.headerless for s in found] == [False, False, True]
    assert (segments.trailing, segments.stopped) == (0, False)


def segments_outcome(data, salvage):
    got, segments = read_all(data, salvage=salvage)
    return got, (segments.trailing, segments.stopped, segments.bytes_read)


def test_the_coders_inflater_and_zlib_give_the_same_segments(monkeypatch):
    """Damaged files read alike whichever inflates the members: the
    documents before each fault, the faults, where each member ends (the
    input that a failing call consumed) and so where salvaging looks on."""
    rng = random.Random(11)
    members = [whole(*range(n, n + rng.randrange(1, 400))) for n in range(0, 6000, 1000)]
    files = []
    for case in range(40):
        data = bytearray(b"".join(rng.sample(members, 3)))
        for _ in range(1 + case % 3):
            at = rng.randrange(len(data))
            if case % 4 == 0:
                data[at] ^= 1 << rng.randrange(8)
            elif case % 4 == 1:
                data[at:at + rng.randrange(1, 300)] = rng.randbytes(rng.randrange(0, 300))
            elif case % 4 == 2:
                del data[at:at + rng.randrange(1, 5000)]
            else:
                data[at:at] = members[0][: rng.randrange(10, len(members[0]))]  # a cut-off member inside
        files.append(bytes(data))
    for data in files:
        for salvage in (False, True):
            monkeypatch.setenv("VELM_CODER_INFLATER", "zlib")
            with_zlib = segments_outcome(data, salvage)
            monkeypatch.setenv("VELM_CODER_INFLATER", "own")
            assert segments_outcome(data, salvage) == with_zlib


def test_salvaging_a_clean_file_reads_it_as_without():
    data = whole(1, 2) + whole(3)
    assert read_all(data, salvage=True)[0] == read_all(data)[0]


# ---------------------------------------------------------------------------
# Memory, leaks, threads
# ---------------------------------------------------------------------------


def test_a_bomb_is_read_in_bounded_memory():
    # 64 MB of text inflate from 64 KB; the reader holds a megabyte of it.
    code = textwrap.dedent(
        """
        import gzip, io, resource, velm_coder
        bomb = gzip.compress(b'[{"a": 1},' + b" " * (64 << 20) + b'{"b": 2}]', 9)
        before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        for seg in velm_coder.read_segments(io.BytesIO(bomb)):
            seg.finish()
            assert seg.intact and seg.size == (64 << 20) + 19, seg.size
        grown = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before
        print(grown)
        """
    )
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert int(done.stdout) < 16 * 1024  # kB


def test_reading_segments_leaks_nothing():
    data = whole(1, 2) + content(b'[{"a": x}]') + b"junk" + whole(3)

    def read():
        for seg in velm_coder.read_segments(io.BytesIO(data), Rec, salvage=True):
            try:
                list(seg)
            except Exception:
                pass

    assert_no_leak(read, rounds=300)


def test_the_reader_refuses_a_read_from_inside_a_read():
    data = whole(1, 2) + whole(3)

    class Reentrant(io.BytesIO):
        segments = None
        refused = 0

        def read1(self, size=-1):
            if self.segments is not None:
                with pytest.raises(RuntimeError, match="already reading"):
                    next(self.segments)
                self.refused += 1
            return super().read1(size)

    f = Reentrant(data)
    f.segments = segments = velm_coder.read_segments(f)
    assert [[d["id"] for d in seg] for seg in segments] == [[1, 2], [3]]
    assert f.refused


# ---------------------------------------------------------------------------
# The command line's native helpers
# ---------------------------------------------------------------------------


def test_write_lines_is_json_dumps_of_each_documents_display_data():
    from corpus import shape

    from velm_coder.coder import __segments__

    displays = shape("numbers", quick=True)[0][:300] + shape("cjk", quick=True)[0][:300] + [{}, {"s": "\ud800"}]
    docs = [Document.from_display(**d) for d in displays]
    out = io.BytesIO()
    assert __segments__.write_lines(docs, out.write) == (len(docs), None)
    want = []
    for d in docs:
        data = d.get_display_data(show_hidden=True)
        try:
            want.append((json.dumps(data, ensure_ascii=False) + "\n").encode())
        except UnicodeEncodeError:
            want.append((json.dumps(data) + "\n").encode())
    assert out.getvalue() == b"".join(want)


def test_write_lines_returns_a_reading_error_after_the_lines_before_it():
    from velm_coder.coder import __segments__

    def documents():
        yield Document(a=1)
        raise EOFError("cut short")

    out = io.BytesIO()
    count, error = __segments__.write_lines(documents(), out.write)
    assert (count, type(error), str(error), out.getvalue()) == (1, EOFError, "cut short", b'{"a": 1}\n')
    with pytest.raises(TypeError):  # not JSON: raised, after the lines before it
        __segments__.write_lines([Document(a=2), Document(b=object())], out.write)
    assert out.getvalue().endswith(b'{"a": 2}\n')


def test_append_all_writes_what_append_content_writes():
    from velm_coder.coder import __segments__

    docs = [Document(id=i, text="t" * (i % 700)) for i in range(3000)]
    loop, native = io.BytesIO(), io.BytesIO()
    coder = Coder(Document)
    for d in docs:
        coder.append_content(d, loop)
    coder.encode([], loop)
    coder = Coder(Document)
    assert __segments__.append_all(coder, iter(docs), native) == len(docs)
    coder.encode([], native)
    # The same member but for its time field.
    assert native.getvalue()[:4] + native.getvalue()[8:] == loop.getvalue()[:4] + loop.getvalue()[8:]

    def failing():
        yield from docs[:2000]
        raise ValueError("bad input")

    coder, out = Coder(Document), io.BytesIO()
    with pytest.raises(ValueError, match="bad input"):
        __segments__.append_all(coder, failing(), out)
    coder.encode([], out)  # the segment was left open, its stream usable
    assert gzip.decompress(out.getvalue()) == gzip.decompress(
        encoded(docs[:2000])
    )
