"""The gzip reader's own inflater against the host's zlib.decompressobj(-15),
call by call: each call's output, the input it leaves unconsumed, the end of
the stream and the error (type and text) must be the host's, since they
decide the reads made on the caller's file and which documents are read
before an error.

Hand-built streams put each of zlib's rules exactly on a call's boundary;
real streams run under the call patterns of GzipFile and others. The reader
uses the inflater only where the host's zlib passes the checks made at
import; the last tests force the fallback to zlib."""

from __future__ import annotations

import gzip
import io
import os
import random
import subprocess
import sys
import zlib

import pytest

from deflate_bits import (CL_ORDER, Bits, canonical, complete_lengths, dist_symbol, dynamic_header, fixed_block,
                          length_symbol)
from inflate_support import cycle, drive
from support import HostGzipCoder, read_outcome
from velm_coder import _inflate
from velm_coder.coder import Coder

SEED = 20261215
TOO_FAR = "Error -3 while decompressing data: invalid distance too far back"


def err(message):
    return (zlib.error, "Error -3 while decompressing data: " + message)


def raw(data, level=9, strategy=zlib.Z_DEFAULT_STRATEGY, mem=9):
    c = zlib.compressobj(level, zlib.DEFLATED, -15, mem, strategy)
    return c.compress(data) + c.flush()


def literal_lengths(*symbols):
    """A complete literal/length code over `symbols` (and the end of block)."""
    return complete_lengths(286, sorted(set(symbols) | {256}))


def dist_lengths(*symbols):
    return complete_lengths(30, list(symbols))


# ---- streams, one per rule ---------------------------------------------------------

def s_literals_then_literal():
    # "abcdefgh" fills 8 bytes of room; the literal "i" is decoded in that
    # call (its bits consumed) and written by the next.
    b = Bits()
    fixed_block(b).literals(b"abcdefghi").end()
    return b.data()


def s_full_then_match_too_far():
    b = Bits()
    fixed_block(b).literals(b"abcdefgh").match(5, 100).end()
    return b.data()


def s_full_then_match_in_reach():
    b = Bits()
    fixed_block(b).literals(b"abcdefgh").match(258, 8).match(3, 1).end()
    return b.data()


def s_full_then_invalid_literal():
    b = Bits()
    fixed_block(b).literals(b"abcdefgh").sym(286)
    return b.data()


def s_full_then_invalid_distance():
    b = Bits()
    c = fixed_block(b).literals(b"abcdefgh")
    c.sym(257).dsym(30)
    return b.data()


def s_eob_then_bad_stored():
    b = Bits()
    fixed_block(b, last=0).literals(b"abcdefgh").end()
    b.stored(b"xyz", nlen=0x1234)
    return b.data()


def s_eob_then_stored():
    b = Bits()
    fixed_block(b, last=0).literals(b"abcdefgh").end()
    b.stored(b"xyz", last=0).stored(b"", last=0).stored(b"", last=0)
    fixed_block(b).literals(b"Q").end()
    return b.data()


def s_eob_then_bad_code_lengths():
    # The next dynamic block's code-length code is incomplete.
    b = Bits()
    fixed_block(b, last=0).literals(b"abcdefgh").end()
    b.header(1, 2).put(0, 5).put(0, 5).put(0, 4)
    for length in (1, 0, 0, 0):
        b.put(length, 3)
    return b.data()


def s_eob_then_dynamic_then_bad_literal():
    # After the end of block at the boundary: the whole dynamic header, then
    # its first item, a code that is not in the one-code literal/length set.
    b = Bits()
    fixed_block(b, last=0).literals(b"abcdefgh").end()
    lengths = [0] * 257
    lengths[256] = 1
    dynamic_header(b, lengths, [0])
    b.put(1, 1)
    return b.data()


def s_last_eob_at_full():
    b = Bits()
    fixed_block(b).literals(b"abcdefgh").end()
    return b.data() + b"after the end"


def s_match_longer_than_room():
    b = Bits()
    fixed_block(b).literals(b"xy").match(200, 2).literals(b"z").end()
    return b.data()


def s_stored_in_parts():
    b = Bits()
    b.stored(bytes(range(256)) * 3, last=0)
    fixed_block(b).literals(b"end").end()
    return b.data()


def s_dynamic_text():
    b = Bits()
    text = b"the tea, the river, the stone; "
    matches = [(31, 31), (10, 3), (3, 60)]
    c = dynamic_header(b, literal_lengths(*text, *(length_symbol(n)[0] for n, _ in matches)),
                       dist_lengths(*(dist_symbol(d)[0] for _, d in matches)))
    c.literals(text)
    for n, d in matches:
        c.match(n, d)
    c.end()
    return b.data()


def aligned(shift):
    """A fixed block whose next code starts `shift` bits into a byte: a
    literal of 9 bits moves it by one."""
    b = Bits()
    c = fixed_block(b).literals(b"hello")
    while b.bit_length % 8 != shift:
        c.sym(200)
    return b, c


def s_fixed_286(shift):
    b, c = aligned(shift)
    c.sym(286)
    return b.data() + b"\xff" * 4


def s_fixed_distance_31(shift):
    b, c = aligned(shift)
    c.sym(260).dsym(31)
    return b.data()


def s_repeat_without_length():
    b = Bits()
    b.header(1, 2).put(0, 5).put(0, 5).put(15, 4)
    cl = [0] * 19
    cl[16] = cl[0] = 1
    for i in range(19):
        b.put(cl[CL_ORDER[i]], 3)
    b.code(*canonical(cl)[16]).put(1, 2)
    return b.data()


def s_repeat_past_the_end():
    b = Bits()
    cl = [0] * 19
    cl[0], cl[1], cl[18] = 1, 2, 2
    dynamic_header(b, literal_lengths(65), [1], cl_lengths=cl,
                   cl_symbols=[(0, 0)] * 65 + [(1, 0)] + [(18, 127)] * 2)
    return b.data()


def s_over_subscribed_literals():
    lengths = [1] * 3 + [0] * 253 + [1]
    b = Bits()
    dynamic_header(b, lengths, [1])
    return b.data()


def s_incomplete_distances():
    b = Bits()
    dynamic_header(b, literal_lengths(65, 257), [2, 2, 2])
    return b.data()


def s_one_distance_code():
    # A one-code distance set is accepted; its unused code is invalid.
    b = Bits()
    c = dynamic_header(b, literal_lengths(65, 257), complete_lengths(30, [0]))
    c.literals(b"AAAAAA").match(3, 1)  # the code in use, "0": distance 1
    c.sym(257).bits.put(1, 1)  # the other: invalid
    return b.data()


def s_no_distance_codes():
    b = Bits()
    c = dynamic_header(b, literal_lengths(65, 257), [0])
    c.literals(b"AAA").sym(257).bits.put(0, 1)
    return b.data()


def s_all_zero_code_length_code():
    b = Bits()
    b.header(1, 2).put(0, 5).put(0, 5).put(0, 4)
    for _ in range(4):
        b.put(0, 3)
    b.put(0, 258)
    return b.data()


def s_too_many_lengths():
    b = Bits()
    b.header(1, 2).put(30, 5).put(0, 5).put(0, 4)
    return b.data()


def s_too_many_distances():
    b = Bits()
    b.header(1, 2).put(0, 5).put(30, 5).put(0, 4)
    return b.data()


def s_invalid_block_type():
    b = Bits()
    fixed_block(b, last=0).literals(b"ab").end()
    b.header(1, 3)
    return b.data()


def s_missing_end_of_block():
    b = Bits()
    lengths = [0] * 257
    lengths[65] = lengths[66] = 1
    dynamic_header(b, lengths, [1])
    return b.data()


def s_empty_blocks_chain():
    b = Bits()
    fixed_block(b, last=0).literals(b"abcdefgh").end()
    fixed_block(b, last=0).end()
    b.stored(b"", last=0)
    dynamic_header(b, literal_lengths(), [1], last=0).end()
    fixed_block(b).end()
    return b.data() + b"tail"


# (id, stream, reads, rooms, what the host does: (call, outcome) where the
# outcome is an error or "eof") - the last shows the case puts its rule
# where it means to.
RULES = [
    # consumption is the bytes touched
    ("bytes-touched-one-at-a-time", s_dynamic_text, [1], [8192], "eof"),
    ("bytes-touched-odd-reads", s_dynamic_text, [3, 1, 2], [7, 1], "eof"),
    # one item past a full output
    ("full-then-literal", s_literals_then_literal, [64], [8, 1], (1, "eof")),
    ("full-then-too-far-fails-next-call", s_full_then_match_too_far, [64], [8],
     (1, err("invalid distance too far back"))),
    ("too-far-with-room-fails-now", s_full_then_match_too_far, [64], [9], (0, err("invalid distance too far back"))),
    ("full-then-match-in-reach", s_full_then_match_in_reach, [64], [8, 100, 1000], "eof"),
    ("full-then-invalid-literal-fails-now", s_full_then_invalid_literal, [64], [8],
     (0, err("invalid literal/length code"))),
    ("full-then-invalid-distance-fails-now", s_full_then_invalid_distance, [64], [8],
     (0, err("invalid distance code"))),
    # an end of block at the boundary reads the whole next header
    ("eob-then-bad-stored-lengths", s_eob_then_bad_stored, [64], [8], (0, err("invalid stored block lengths"))),
    ("eob-then-stored-stops-before-copying", s_eob_then_stored, [64], [8, 2, 1, 1], "eof"),
    ("eob-then-bad-code-lengths", s_eob_then_bad_code_lengths, [64], [8], (0, err("invalid code lengths set"))),
    ("eob-then-dynamic-then-first-item", s_eob_then_dynamic_then_bad_literal, [64], [8],
     (0, err("invalid literal/length code"))),
    ("last-eob-ends-with-output-full", s_last_eob_at_full, [64], [8], (0, "eof")),
    ("empty-blocks-chain", s_empty_blocks_chain, [64], [8], (0, "eof")),
    # a match that does not fit
    ("match-longer-than-room", s_match_longer_than_room, [64], [5, 1, 7, 300], "eof"),
    # stored blocks copy what input and room allow
    ("stored-in-parts", s_stored_in_parts, [5, 100, 1], [7, 300, 1], "eof"),
    ("stored-ending-at-the-boundary", s_eob_then_stored, [64], [11], "eof"),
    # input running out inside an item; invalid codes after their span
    *((f"fixed-286-after-8-bits-from-bit-{k}", lambda k=k: s_fixed_286(k), [1], [8192],
       err("invalid literal/length code")) for k in range(8)),
    *((f"fixed-distance-31-after-5-bits-from-bit-{k}", lambda k=k: s_fixed_distance_31(k), [1], [8192],
       err("invalid distance code")) for k in range(8)),
    ("repeat-without-length-after-its-extra-bits", s_repeat_without_length, [1], [8192],
     err("invalid bit length repeat")),
    ("one-code-set-unused-code-after-1-bit", s_eob_then_dynamic_then_bad_literal, [1], [8192],
     err("invalid literal/length code")),
    ("one-distance-code", s_one_distance_code, [1], [1], err("invalid distance code")),
    ("no-distance-codes", s_no_distance_codes, [1], [8192], err("invalid distance code")),
    # which code sets are accepted
    ("over-subscribed", s_over_subscribed_literals, [1], [8192], err("invalid literal/lengths set")),
    ("incomplete-distances", s_incomplete_distances, [2], [8192], err("invalid distances set")),
    ("all-zero-code-length-code", s_all_zero_code_length_code, [1, 7], [8192],
     err("invalid code -- missing end-of-block")),
    ("too-many-lengths", s_too_many_lengths, [1], [8192], err("too many length or distance symbols")),
    ("too-many-distances", s_too_many_distances, [1], [8192], err("too many length or distance symbols")),
    # the other messages
    ("invalid-block-type", s_invalid_block_type, [1], [8192], err("invalid block type")),
    ("repeat-past-the-end", s_repeat_past_the_end, [3], [8192], err("invalid bit length repeat")),
    ("missing-end-of-block", s_missing_end_of_block, [64], [8192], err("invalid code -- missing end-of-block")),
]


@pytest.fixture(params=["bmi2", "plain"])
def fast_loop(request):
    """The inflater's fast loop in either of its builds: the one for
    processors with BMI2 (where this one has it) and the plain one."""
    if _inflate.use_bmi2(request.param == "bmi2") != (request.param == "bmi2"):
        pytest.skip("the processor has no BMI2")
    yield request.param
    _inflate.use_bmi2(True)


@pytest.mark.parametrize("case", RULES, ids=[c[0] for c in RULES])
def test_each_rule_on_a_boundary(case, fast_loop):
    _, make, reads, rooms, expected = case
    outcomes = drive(make(), cycle(reads), cycle(rooms))
    last = len(outcomes) - 1
    at, what = expected if isinstance(expected, tuple) and isinstance(expected[0], int) else (last, expected)
    assert at == last, f"the stream ended at call {last}"
    out, left, eof, error = outcomes[at]
    assert (eof if what == "eof" else error == what), outcomes[at]


def test_a_failed_stream_fails_again_consuming_nothing():
    data = s_full_then_match_too_far()
    d = zlib.decompressobj(-15)
    inflater = _inflate.inflater()
    for call in range(3):
        with pytest.raises(zlib.error) as host:
            d.decompress(data, 8192)
        assert _inflate.inflate(inflater, data, 8192) == (b"", len(d.unconsumed_tail), False, str(host.value))


def test_after_the_end_nothing_is_consumed():
    data = s_last_eob_at_full()
    d = zlib.decompressobj(-15)
    inflater = _inflate.inflater()
    first = d.decompress(data, 100)
    assert _inflate.inflate(inflater, data, 100) == (first, len(d.unused_data), True, None)
    assert _inflate.inflate(inflater, b"more", 100) == (b"", 4, True, None)


# ---- real streams ------------------------------------------------------------------

def texts():
    rng = random.Random(SEED)
    words = ["tea", "river", "Crème", "東京", "😀", "stone", '"id": 12', "null", "0.125"]
    prose = " ".join(rng.choice(words) for _ in range(30000)).encode()
    numbers = ",".join(str(rng.randint(0, 10**9)) for _ in range(20000)).encode()
    noise = rng.randbytes(40000)
    return {"prose": prose, "numbers": numbers, "noise": noise, "zeros": bytes(100000), "pattern": b"abc" * 30000}


STREAMS = [
    (name, level, strategy)
    for name in ("prose", "numbers", "noise", "zeros", "pattern")
    for level, strategy in ((9, zlib.Z_DEFAULT_STRATEGY), (1, zlib.Z_DEFAULT_STRATEGY), (0, zlib.Z_DEFAULT_STRATEGY),
                            (6, zlib.Z_FIXED), (6, zlib.Z_RLE))
]
PATTERNS = {
    "gzipfile": ([8192], [8192]),
    "small-reads": ([1, 2, 3], [8192]),
    "tiny-room": ([64], [1, 2, 3]),
    "match-lengths": ([300, 17], [257, 258, 259]),
    "large": ([16384, 4096], [65536, 4096]),
}


@pytest.fixture(scope="module")
def corpus():
    return texts()


@pytest.mark.parametrize("pattern", PATTERNS)
@pytest.mark.parametrize("stream", STREAMS, ids=lambda s: f"{s[0]}-{s[1]}-{s[2]}")
def test_real_streams_call_for_call(corpus, stream, pattern, fast_loop):
    name, level, strategy = stream
    data = raw(corpus[name][:30000 if pattern in ("small-reads", "tiny-room") else None], level, strategy)
    reads, rooms = PATTERNS[pattern]
    assert drive(data, cycle(reads), cycle(rooms))[-1][2]  # to the end


@pytest.mark.parametrize("name", ["prose", "numbers"])
def test_every_room_around_the_fast_loops_end(corpus, name, fast_loop):
    # Rooms of every size from 1 to 300 bytes, below and just above what the
    # fast loop needs to run, so that it stops at many distances from the
    # end of the room, after each kind of item it decodes (literals, pairs,
    # a literal and a match from one entry, lengths with their extra bits),
    # and the last stretch and the steps go on from there.
    data = raw(corpus[name][:40000])
    assert drive(data, cycle([8192]), cycle(range(1, 301)))[-1][2]


def test_the_widest_round_of_the_fast_loop_at_the_rooms_end(fast_loop):
    # Items whose codes are short enough that one round of the fast loop
    # takes a pair of literals, then a literal and a match of 258 from one
    # entry: the most output a round can make (261 bytes). Rooms just below
    # and above a whole number of such rounds put that round on the end.
    b = Bits()
    c = dynamic_header(b, complete_lengths(286, [ord("a"), ord("b"), ord("c"), 256, 285]),
                       complete_lengths(30, [0]))
    for _ in range(600):
        c.literals(b"abc").match(258, 1)
    c.end()
    rooms = [n for m in range(1, 5) for n in range(261 * m - 4, 261 * m + 4)]
    assert drive(b.data(), cycle([8192]), cycle(rooms))[-1][2]


def test_flush_points_damage_and_tails(corpus, fast_loop):
    # Sync and full flush points, flipped bits, truncation and garbage after
    # the end, under random call sizes.
    rng = random.Random(SEED)
    text = corpus["prose"][:60000]
    for case in range(60):
        c = zlib.compressobj(rng.choice([1, 6, 9]), zlib.DEFLATED, -15)
        data = b""
        for _ in range(4):
            part = rng.randrange(len(text))
            data += c.compress(text[part:part + rng.randrange(1, 8000)])
            data += c.flush(rng.choice([zlib.Z_SYNC_FLUSH, zlib.Z_FULL_FLUSH, zlib.Z_NO_FLUSH]))
        data = bytearray(data + c.flush())
        damage = case % 4
        if damage == 1:
            for _ in range(rng.randint(1, 3)):
                i = rng.randrange(len(data))
                data[i] ^= 1 << rng.randrange(8)
        elif damage == 2:
            del data[rng.randrange(len(data)):]
        elif damage == 3:
            data += rng.randbytes(rng.randrange(1, 40))
        reads = cycle([rng.randint(1, 9000) for _ in range(5)])
        rooms = cycle([rng.choice([1, 3, 258, 259, 8192, rng.randint(1, 70000)]) for _ in range(5)])
        drive(bytes(data), reads, rooms)


def test_garbage(corpus):
    rng = random.Random(SEED + 1)
    for _ in range(300):
        data = rng.randbytes(rng.randrange(1, 200))
        drive(data, cycle([rng.randint(1, 50)]), cycle([rng.choice([1, 2, 8192])]))


def run_on(data, pos, d, inflater, rng):
    """Drives the host's decompress object and the inflater on from `pos`
    to the end, with random sizes, comparing every call."""
    for _ in range(100000):
        buf = data[pos:pos + rng.randint(1, 3000)]
        room = rng.choice([1, 300, 8192, 40000])
        host = d.decompress(buf, room)
        tail = d.unused_data if d.eof else d.unconsumed_tail
        assert _inflate.inflate(inflater, buf, room) == (host, len(tail), d.eof, None)
        pos += len(buf) - len(tail)
        if d.eof:
            return
    raise AssertionError("no end")


@pytest.mark.parametrize("stream", [("prose", 9), ("numbers", 1), ("pattern", 6)], ids=lambda s: f"{s[0]}-{s[1]}")
def test_a_copy_goes_on_as_the_original(corpus, stream):
    # The reader saves its inflater before reading ahead and restores it when
    # the prediction fails: a copy taken at any point, and a copy of that
    # copy, go on call for call as zlib does (a copy keeps the window that
    # matches reach into and the tables of a dynamic block in progress).
    name, level = stream
    data = raw(corpus[name][:80000], level)
    rng = random.Random(SEED + level)
    for cut in sorted({min(c, len(data) - 3) for c in (1, 2, 3, 700, 5000, len(data) // 2, len(data))}):
        d = zlib.decompressobj(-15)
        inflater = _inflate.inflater()
        room = rng.choice([1, 8192, 40000])
        d.decompress(data[:cut], room)
        _inflate.inflate(inflater, data[:cut], room)
        pos = cut - len(d.unconsumed_tail)
        host_copy, own_copy = d.copy(), _inflate.copy(_inflate.copy(inflater))
        run_on(data, pos, d, inflater, random.Random(cut))
        run_on(data, pos, host_copy, own_copy, random.Random(cut + 1))


# ---- the choice between the inflater and zlib ---------------------------------------

KNOWN = ("1.2.13", "1.3", "1.3.1")


def test_the_inflater_is_chosen_where_the_host_zlib_is_known():
    assert _inflate.host_agrees() == (zlib.ZLIB_RUNTIME_VERSION in KNOWN)


def test_another_zlib_version_is_not_trusted(monkeypatch):
    monkeypatch.setattr(zlib, "ZLIB_RUNTIME_VERSION", "1.2.12")
    assert _inflate.host_agrees() is False


class Shifted:
    """A decompress object that consumes one byte fewer than zlib's at the
    end of a stream: a zlib whose calls the inflater does not reproduce."""

    original = staticmethod(zlib.decompressobj)

    def __init__(self, wbits):
        self._d = self.original(wbits)

    def decompress(self, data, max_length=0):
        return self._d.decompress(data, max_length)

    def __getattr__(self, name):
        value = getattr(self._d, name)
        return value + b"?" if name == "unused_data" and self._d.eof else value


@pytest.mark.skipif(zlib.ZLIB_RUNTIME_VERSION not in KNOWN, reason="the host's zlib is not trusted anyway")
def test_a_zlib_that_differs_on_a_probe_is_not_trusted(monkeypatch):
    monkeypatch.setattr(zlib, "decompressobj", Shifted)
    assert _inflate.host_agrees() is False


def test_the_environment_at_import_chooses_zlib():
    code = ("import io, gzip\nfrom velm_coder.coder import Coder\n"
            "class Rec:\n    from_display = classmethod(lambda cls, **d: d)\n"
            "print(list(Coder(Rec).parse_content(io.BytesIO(gzip.compress(b'[{\"a\": 1}]')))))")
    env = dict(os.environ, VELM_CODER_INFLATER="zlib")
    done = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=120)
    assert done.stdout.strip() == "[{'a': 1}]", done.stderr


class Source(io.BytesIO):
    def __init__(self, data):
        super().__init__(data)
        self.log = []

    def read(self, size=-1):
        self.log.append(size)
        return super().read(size)


def member(payload, level=9):
    return gzip.compress(payload, level, mtime=0)


@pytest.fixture(params=["own", "zlib"])
def inflater_choice(request, monkeypatch):
    monkeypatch.setenv("VELM_CODER_INFLATER", request.param)
    return request.param


@pytest.mark.parametrize("damage", ["none", "flip", "truncate", "tail"])
def test_reading_is_the_host_reading_either_way(inflater_choice, damage, corpus):
    records = ('{"id": %d, "t": "%s"}' % (i, "東京 tea" * (i % 7)) for i in range(3000))
    payload = ("[" + ",".join(records) + "]").encode()
    data = bytearray(member(payload) + member(payload[:2000] + b"]", 1))
    if damage == "flip":
        data[len(data) // 3] ^= 0x10
    elif damage == "truncate":
        del data[len(data) // 2:]
    elif damage == "tail":
        data += b"\0\0\0garbage"
    results = []
    for coder_class in (HostGzipCoder, Coder):
        src = Source(bytes(data))
        results.append((read_outcome(coder_class, src), src.log))
    assert results[0] == results[1]
