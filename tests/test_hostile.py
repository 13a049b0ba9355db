"""Hostile input: each case gets the host's exception (or the outcome the
straightforward reading in tests/reference_coder.py gives), never a crash, and the
memory it costs stays bounded however large the decompressed content.

Reading cases run in a child process (tests/hostile_support.py) that measures
the peak memory the native reading adds; a crash there fails the case with
the child's output instead of taking the test run down.
"""

import gzip
import hashlib
import io
import itertools
import json
import random
import struct
import sys
import threading
import zlib
from dataclasses import dataclass
from typing import Any, Callable, Optional

import pytest

from hostile_support import measure
from support import BaselineCoder, Coder, Rec

MB = 1 << 20
BASELINE = object()  # expected: whatever the straightforward reading gives


# -- inputs ---------------------------------------------------------------------


def member(prefix=b"", fill=b"", count=0, suffix=b"", finish=True, crc=None, size=None):
    """A gzip member of prefix + fill * count + suffix, built without holding
    the decompressed text: the deflate output of `fill` after a full flush is
    the same every time, so it is made once and repeated."""
    c = zlib.compressobj(9, zlib.DEFLATED, -15)
    head = c.compress(prefix) + c.flush(zlib.Z_FULL_FLUSH)
    body = c.compress(fill) + c.flush(zlib.Z_FULL_FLUSH) if count else b""
    tail = c.compress(suffix) + c.flush(zlib.Z_FINISH if finish else zlib.Z_SYNC_FLUSH)
    check = zlib.crc32(prefix)
    for _ in range(count):
        check = zlib.crc32(fill, check)
    check = zlib.crc32(suffix, check)
    length = len(prefix) + len(fill) * count + len(suffix)
    trailer = struct.pack("<II", check if crc is None else crc, (length if size is None else size) & 0xFFFFFFFF)
    return b"\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\xff" + head + body * count + tail + (trailer if finish else b"")


def records_block(size=MB):
    """About `size` bytes of records, each opened by the comma that
    separates it from the one before."""
    unit = ',{"id": 7, "title": "' + "t" * 150 + '", "tags": ["a", "b"], "n": 1.5}'
    return (unit * (size // len(unit))).encode()


FIRST = b'[{"id": 0}'


def large_content(**kw):
    """16 MiB of records, about 85,000 of them."""
    return member(FIRST, records_block(), 16, b"]", **kw)


def digest(value):
    return hashlib.sha256(repr(value).encode()).hexdigest()[:16]


class Stream(io.BytesIO):
    """A stream that, from its `after`-th read on, fails (`fail`), returns
    text instead of bytes (`text`), or returns `extra` bytes more than asked."""

    def __init__(self, data, after=0, fail=False, text=False, extra=0):
        super().__init__(data)
        self.reads, self.after, self.fail, self.text, self.extra = 0, after, fail, text, extra

    def read(self, size=-1):
        self.reads += 1
        if self.reads < self.after:
            return super().read(size)
        if self.fail:
            raise ConnectionResetError("the connection went away")
        block = super().read(size + self.extra if size is not None and size >= 0 else size)
        return block.decode("latin-1") if self.text else block


def read_summary(coder_class, data, via="parse_content", coder=None, stream=io.BytesIO):
    """Records read (counted and digested, not kept), the exception and
    error_log."""
    coder = coder or coder_class(Rec)
    count, h = 0, hashlib.sha256()
    try:
        if via == "parse_content":
            gen = coder.parse_content(stream(data))
        else:
            gen = coder.io_to_record(gzip.GzipFile(fileobj=stream(data)))
        for record in gen:
            count += 1
            h.update(repr(record).encode())
        error = None
    except Exception as e:  # noqa: BLE001 - outcomes are compared whole
        error = (type(e).__name__, str(e)[:500])
    return count, h.hexdigest()[:16], error, digest(coder.error_log)


# -- the table ----------------------------------------------------------------


@dataclass
class Case:
    prepare: Callable[[], Any]
    run: Callable[[type, Any], Any] = read_summary
    expected: Any = BASELINE  # or a function that gives it
    limit_mb: int = 32
    xfail: Optional[str] = None
    slow: bool = False  # tens of megabytes of content or more


def expected_records(*records, error=None):
    h = hashlib.sha256()
    for record in records:
        h.update(repr(record).encode())
    return len(records), h.hexdigest()[:16], error, digest([])


HUNDRED_THOUSAND_KEYS = "{" + ", ".join(f'"k{i}": {i}' for i in range(100_000)) + "}"

# Records of 32 MiB that never end: in a key, and in an array of small numbers
# (opening, unit, repeats), made only when their case runs.
NEVER_ENDING = {
    "key": ('[{"', "x", 32 * MB),
    "array": ('[{"a": [', "1, ", 32 * MB // 3),
}


def never_ending_text(kind):
    opening, unit, repeats = NEVER_ENDING[kind]
    return opening + unit * repeats


def never_ending_case(kind, objects, xfail=None):
    """Read to the end of the content, the record is refused by the host's
    decoder as a whole; meanwhile the reading holds at most about twice the
    text, besides the objects the record has become so far."""
    opening, unit, repeats = NEVER_ENDING[kind]
    length = len(opening) + len(unit) * repeats

    def expected():
        try:
            json.JSONDecoder().raw_decode(never_ending_text(kind)[1:])
        except json.JSONDecodeError as e:
            return expected_records(error=("JSONDecodeError", str(e)))
        raise AssertionError("the host's decoder took a record that never ends")

    return Case(lambda: gzip.compress(never_ending_text(kind).encode(), 1), expected=expected,
                limit_mb=(2 * length + objects) // MB + 16, xfail=xfail, slow=True)


def crc_flipped(data):
    return data[:-8] + bytes([data[-8] ^ 1]) + data[-7:]


SCENARIOS = {
    # 1 GiB of NUL characters after the opening bracket: the first record is
    # refused after a bounded read, not after the whole gigabyte.
    "bomb: 1 GiB of NUL": Case(lambda: member(b"[", bytes(MB), 1024), slow=True),
    # 128 MiB of whitespace between the brackets is passed over block by block.
    "bomb: 128 MiB of spaces, then a record": Case(
        lambda: member(b"[", b" " * MB, 128, b'{"a": 1}]'), expected=expected_records({"a": 1}), slow=True),
    "a key that never ends": never_ending_case("key", 0),
    # The list of the numbers so far: a pointer each, grown by an eighth.
    "an array that never ends": never_ending_case("array", 8 * (32 * MB // 3) * 9 // 8),
    "nesting 200,000 deep": Case(lambda: gzip.compress(('[{"a": ' + "[" * 200_000 + "]" * 200_000 + "}]").encode())),
    "nesting 200,000 objects deep": Case(
        lambda: gzip.compress(('[{"a": ' + '{"a": ' * 200_000 + "1" + "}" * 200_001 + "]").encode())),
    "number past the digit limit": Case(lambda: gzip.compress(('[{"a": 1},{"n": ' + "7" * 5000 + "}]").encode())),
    "number of 100,000 digits in a long record": Case(lambda: gzip.compress(('[{"n": ' + "7" * 100_000 + "}]").encode()),
                                                      expected=expected_records(error=(
                                                          "ValueError", "Exceeds the limit (4300 digits) for integer string "
                                                          "conversion: value has 100000 digits; use "
                                                          "sys.set_int_max_str_digits() to increase the limit"))),
    "100,000 keys": Case(lambda: gzip.compress(("[" + HUNDRED_THOUSAND_KEYS + "]").encode()),
                         expected=expected_records(json.loads(HUNDRED_THOUSAND_KEYS))),
    **{f"random bytes {seed}": Case(lambda seed=seed: random.Random(seed).randbytes(100_000)) for seed in (1, 2)},
    **{f"random bytes as content {seed}": Case(lambda seed=seed: gzip.compress(random.Random(seed).randbytes(100_000)))
       for seed in (1, 2)},
    "random bytes behind a gzip header": Case(lambda: b"\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\xff"
                                              + random.Random(3).randbytes(100_000)),
    "16 MiB of records": Case(large_content, slow=True),
    "16 MiB of records, truncated": Case(lambda: large_content()[:-5000], slow=True),
    "16 MiB of records, bad CRC": Case(lambda: crc_flipped(large_content()), slow=True),
    "16 MiB of records, bad length": Case(lambda: large_content(size=12345), slow=True),
    "16 MiB of records, member never finished": Case(lambda: large_content(finish=False), slow=True),
    **{f"16 MiB of records from a stream whose read {name}": Case(
        large_content, run=lambda cls, data, kw=kw: read_summary(cls, data, stream=lambda d: Stream(d, **kw)), slow=True)
       for name, kw in [("fails part-way", dict(after=40, fail=True)),
                        ("returns text part-way", dict(after=40, text=True)),
                        ("returns more than asked", dict(after=5, extra=100_000))]},
    "1 GiB of NUL, never finished": Case(lambda: member(b"[", bytes(MB), 1024, finish=False), slow=True),
    "128 MiB of spaces, truncated": Case(lambda: member(b"[", b" " * MB, 128, b"]")[:-50_000],
                                       expected=expected_records(error=(
                                           "EOFError", "Compressed file ended before the end-of-stream marker was reached")),
                                       slow=True),
}


def _case_params():
    for name, case in SCENARIOS.items():
        marks = [pytest.mark.xfail(strict=True, reason=case.xfail)] if case.xfail else []
        if case.slow:
            marks.append(pytest.mark.slow)
        yield pytest.param(name, id=name, marks=marks)


@pytest.mark.parametrize("name", list(_case_params()))
def test_hostile_reading(name):
    case = SCENARIOS[name]
    expected = case.expected
    if expected is BASELINE:
        expected = case.run(BaselineCoder, case.prepare())
    elif callable(expected):
        expected = expected()
    outcome, growth = measure("test_hostile", name)
    assert outcome == expected
    assert growth < case.limit_mb * MB, f"{name} added {growth / MB:.1f} MiB"


# -- the depth at which the recursion limit is met ----------------------------


@pytest.mark.parametrize("opening", ["[", '{"a": ', '[{"a": '])
def test_recursion_limit_met_at_the_same_depth(opening):
    # Each depth around the limit: the same records or the same error, with
    # the same text (which container was being decoded).
    limit = sys.getrecursionlimit()
    for depth in range(limit // len(opening) - 40, limit + 40):
        data = gzip.compress(("[" + opening * depth + "1").encode())
        assert read_summary(Coder, data) == read_summary(BaselineCoder, data), depth


# -- decoders and documents that break their contract ---------------------------


def decoder_returning(end):
    class Decoder(json.JSONDecoder):
        def raw_decode(self, s, idx=0):
            return json.JSONDecoder.raw_decode(self, s, idx)[0], end(s)

    class BrokenDecoderCoder(Coder):
        decoder = Decoder()

    return BrokenDecoderCoder


TEXT = '[{"a": 1},{"b": 2},{"c": 3}]'


@pytest.mark.parametrize("end, message", [
    # The plain reading yields the first record again and again, forever.
    (lambda s: 0, "decoder returned end index 0 for a text of 27 characters"),
    (lambda s: -3, "decoder returned end index -3 for a text of 27 characters"),
    (lambda s: len(s) + 1, "decoder returned end index 28 for a text of 27 characters"),
])
def test_decoder_end_index_out_of_bounds_is_refused(end, message):
    coder = decoder_returning(end)(Rec)
    gen = coder.parse_content(io.BytesIO(gzip.compress(TEXT.encode())))
    with pytest.raises(ValueError) as info:
        list(itertools.islice(gen, 100))
    assert str(info.value) == message
    assert next(gen, "finished") == "finished"


@pytest.mark.parametrize("result", [None, (1,), ({"a": 1}, 1, 2), 5])
def test_decoder_results_that_do_not_unpack_as_host(result):
    class Decoder(json.JSONDecoder):
        def raw_decode(self, s, idx=0):
            return result

    def run(base):
        cls = type("C", (base,), {"decoder": Decoder()})
        return read_summary(cls, gzip.compress(TEXT.encode()))

    assert run(Coder) == run(BaselineCoder)


def test_from_display_reentering_its_generator():
    def run(base):
        class Reentrant:
            @classmethod
            def from_display(cls, **display):
                return next(gen)

        coder = base(Reentrant)
        gen = coder.parse_content(io.BytesIO(gzip.compress(TEXT.encode())))
        try:
            next(gen)
        except ValueError as e:
            error = str(e)
        return error, next(gen, "finished")

    assert run(Coder) == run(BaselineCoder) == ("generator already executing", "finished")


# -- writing ------------------------------------------------------------------


class Doc:
    def __init__(self, display):
        self.display = display

    def get_display_data(self, show_hidden=False):
        return self.display


def nested(depth, make):
    value = 1
    for _ in range(depth):
        value = make(value)
    return value


def encode_outcome(coder_class, docs, file_obj=None):
    f = io.BytesIO() if file_obj is None else file_obj
    try:
        result = ("returned", coder_class(Doc).encode(docs, f))
    except Exception as e:  # noqa: BLE001 - outcomes are compared whole
        result = ("raised", type(e).__name__, str(e))
    written = getattr(f, "written", None) or f.getvalue()
    return result, written[:4] + written[8:]  # all but MTIME


def raising_after(n, docs):
    yield from docs[:n]
    raise KeyError("the list ran dry")


class FailingWriter(io.RawIOBase):
    """Fails the `fail_at`-th write; keeps what was written before."""

    def __init__(self, fail_at):
        self.calls, self.fail_at, self.written = 0, fail_at, b""

    def writable(self):
        return True

    def write(self, b):
        self.calls += 1
        if self.calls == self.fail_at:
            raise OSError(28, "No space left on device")
        self.written += bytes(b)
        return len(b)


BIG_DOCS = [Doc({"i": i, "pad": random.Random(i).randbytes(3000).hex()}) for i in range(40)]

WRITING = {
    "nesting 200,000 lists deep": lambda: [Doc({"a": nested(200_000, lambda v: [v])})],
    "nesting 200,000 dicts deep": lambda: [Doc(nested(200_000, lambda v: {"a": v}))],
    "100,000 keys": lambda: [Doc(json.loads(HUNDRED_THOUSAND_KEYS)), Doc({str(i): i for i in range(100_000)})],
    "number past the digit limit": lambda: [Doc({"a": 1}), Doc({"n": 7 ** 6000})],
    "iterable raising part-way": lambda: raising_after(2, [Doc({"a": 1}), Doc({"b": 2}), Doc({"c": 3})]),
}


@pytest.mark.parametrize("name", WRITING)
def test_hostile_writing(name):
    assert encode_outcome(Coder, WRITING[name]()) == encode_outcome(BaselineCoder, WRITING[name]())


@pytest.mark.parametrize("fail_at", [1, 2, 3, 5])
def test_write_failing_part_way(fail_at):
    mine = encode_outcome(Coder, BIG_DOCS, FailingWriter(fail_at))
    base = encode_outcome(BaselineCoder, BIG_DOCS, FailingWriter(fail_at))
    assert mine[0] == base[0] == ("raised", "OSError", "[Errno 28] No space left on device")


class ShortWriter(io.RawIOBase):
    """A raw stream that takes at most `most` bytes per write, and says it
    would block (None) on its `block_at`-th call."""

    def __init__(self, most, block_at=0):
        self.most, self.block_at, self.calls, self.written = most, block_at, 0, b""

    def writable(self):
        return True

    def write(self, b):
        self.calls += 1
        if self.calls == self.block_at:
            return None
        taken = bytes(b[: self.most])
        self.written += taken
        return len(taken)


@pytest.mark.parametrize("most", [1, 7, 4096])
def test_short_writes_lose_nothing(most):
    mine = encode_outcome(Coder, BIG_DOCS, ShortWriter(most))
    assert mine == encode_outcome(BaselineCoder, BIG_DOCS)


def test_write_that_would_block_raises_blocking_io_error():
    writer = ShortWriter(100, block_at=30)  # past the header
    with pytest.raises(BlockingIOError):
        Coder(Doc).encode(BIG_DOCS, writer)
    # What the stream took is the member's beginning, nothing skipped.
    member_bytes = encode_outcome(BaselineCoder, BIG_DOCS)[1]
    taken = writer.written[:4] + writer.written[8:]
    assert len(writer.written) > 2000 and member_bytes.startswith(taken)


# -- damage that shows first as invalid UTF-8 ----------------------------------


def stored_member_with_flipped_byte():
    """A member of stored (uncompressed) blocks, so that one flipped byte
    becomes one broken character of the text; its CRC no longer matches."""
    text = "[" + ",".join('{"s": "%s"}' % ("é" * 100) for _ in range(200)) + "]"
    data = bytearray(gzip.compress(text.encode(), compresslevel=0, mtime=0))
    data[data.index("é".encode(), 5000) + 1] ^= 0x80
    return bytes(data)


def test_damaged_member_is_reported_as_damaged():
    data = stored_member_with_flipped_byte()
    with pytest.raises(gzip.BadGzipFile) as info:
        list(Coder(Rec).parse_content(io.BytesIO(data)))
    assert ("BadGzipFile", str(info.value)) == read_summary(BaselineCoder, data)[2]
    # Raised while the broken character was being handled, as the
    # straightforward reading raises it.
    assert isinstance(info.value.__context__, UnicodeDecodeError)
