"""The native gzip reader behind Coder.parse_content, against the host's
gzip.GzipFile.

Both sides run the same record parser; only the gzip reader differs. A
Coder whose io_to_record is a plain Python method makes parse_content open
the host's gzip.GzipFile; the Coder itself uses the native reader. Each case
compares the whole outcome: the documents, the exception (type and text),
error_log, every call made on the caller's file object, and where the file
object was left.
"""

import errno
import gzip
import io
import json
import random
import struct
import zlib

import pytest

from support import BaselineCoder, HostGzipCoder, Rec, outcome, read_outcome
from velm_coder.coder import Coder

SEED = 20240611  # fixed seed of every random case in this module


class Source:
    """A file object over bytes that logs every call made on it.

    kind: what read returns ("bytes", "bytearray", "memoryview", "str",
    "none"); short: a cap on the bytes a read returns; extra: bytes returned
    beyond the request; fail_at: the read calls (1-based) that raise, with
    ConnectionResetError or, given fail_errno, OSError(fail_errno, ...)."""

    def __init__(self, data, kind="bytes", short=None, extra=0, fail_at=(), fail_errno=None):
        self._f = io.BytesIO(data)
        self.log = []
        self._kind, self._short, self._extra = kind, short, extra
        self._fail_at, self._fail_errno = fail_at, fail_errno

    def read(self, size):
        self.log.append(("read", size))
        if len(self.log) in self._fail_at:
            if self._fail_errno is not None:
                raise OSError(self._fail_errno, f"read {size} interrupted")
            raise ConnectionResetError(f"read {size} failed")
        n = size if self._short is None else min(size, self._short)
        data = self._f.read(n + self._extra)
        if self._kind == "bytearray":
            return bytearray(data)
        if self._kind == "memoryview":
            return memoryview(data)
        if self._kind == "str":
            return data.decode("latin-1")
        if self._kind == "none":
            return None
        return data

    def seek(self, offset, whence=0):
        self.log.append(("seek", offset, whence))
        return self._f.seek(offset, whence)

    def tell(self):
        return self._f.tell()


def run(coder_class, data, **source_args):
    """The reading outcome, then the calls made on the source and where it
    was left."""
    src = Source(data, **source_args)
    return (*read_outcome(coder_class, src), src.log, src.tell())


def assert_same(data, **source_args):
    host = run(HostGzipCoder, data, **source_args)
    native = run(Coder, data, **source_args)
    assert native == host
    return native


# ---- content -----------------------------------------------------------------

def json_text(n, seed=SEED):
    rng = random.Random(seed)
    words = ["tea", "river", "Crème", "東京", "😀", "stone", "naïve", "7", "\\", '"']
    recs = [{"id": i, "t": " ".join(rng.choice(words) for _ in range(rng.randint(1, 12))),
             "v": rng.random(), "l": [rng.randint(0, 999) for _ in range(rng.randint(0, 4))]}
            for i in range(n)]
    return ("[" + ",".join(json.dumps(r, ensure_ascii=False) for r in recs) + "]").encode()


def member(payload, level=9, flags=0, extra=b"xy", fname=b"doc.json", comment=b"note",
           crc=None, size=None):
    c = zlib.compressobj(level, zlib.DEFLATED, -zlib.MAX_WBITS)
    body = c.compress(payload) + c.flush()
    head = b"\x1f\x8b\x08" + bytes([flags]) + struct.pack("<I", 1700000000) + b"\x02\xff"
    if flags & 4:
        head += struct.pack("<H", len(extra)) + extra
    if flags & 8:
        head += fname + b"\0"
    if flags & 16:
        head += comment + b"\0"
    if flags & 2:
        head += b"\xab\xcd"
    crc = zlib.crc32(payload) if crc is None else crc
    size = len(payload) if size is None else size
    return head + body + struct.pack("<II", crc, size & 0xFFFFFFFF)


SMALL = json_text(40)  # a few KiB: the parser reads it all before the first record
LARGE = json_text(3000)  # several hundred KiB: read block by block as records go
RANDOM = random.Random(SEED).randbytes(30000)  # incompressible; never decodes, so read to the end

# ---- valid content ---------------------------------------------------------------

VALID = {
    "small": member(SMALL),
    "large": member(LARGE),
    "large_level1": member(LARGE, 1),
    "stored_blocks": member(LARGE[:100000], 0),
    "incompressible": member(RANDOM),
    "incompressible_stored": member(RANDOM, 0),
    "written_by_gzip": gzip.compress(SMALL, mtime=0),
    "one_byte": member(b"["),
    "empty_array": member(b"[]"),
    "empty_member": member(b""),
    "empty_member_then_content": member(b"") + member(SMALL),
    "two_members": member(SMALL) + member(SMALL[:1000]),
    "split_content": member(SMALL[:5000]) + member(SMALL[5000:]),
    "many_tiny_members": b"".join(member(SMALL[i:i + 7]) for i in range(0, 700, 7)),
    "zero_padding": member(SMALL) + b"\0" * 7,
    "zero_padding_between": member(SMALL[:3000]) + b"\0" * 3 + member(SMALL[3000:]),
    "long_zero_padding": member(SMALL) + b"\0" * 20000,
    "long_zero_padding_between": member(SMALL[:3000]) + b"\0" * 9000 + member(SMALL[3000:]),
    "empty_input": b"",
    "length_modulo_2_32": member(SMALL, size=len(SMALL) + 2**32),
}


@pytest.mark.parametrize("name", sorted(VALID))
def test_valid_content(name):
    assert_same(VALID[name])


def test_valid_content_reads_back_the_records():
    docs, err, *_ = assert_same(VALID["zero_padding_between"])
    assert err is None and docs == json.loads(SMALL)


@pytest.mark.parametrize("flags", range(32))
def test_header_fields(flags):
    assert_same(member(SMALL, flags=flags) + member(SMALL[:100], flags=flags))


@pytest.mark.parametrize("case", ["long_extra", "long_name", "empty_fields", "reserved_bits"])
def test_header_field_sizes(case):
    data = {
        "long_extra": member(SMALL, flags=4, extra=b"E" * 20000),
        "long_name": member(SMALL, flags=8 | 16, fname=b"n" * 9000, comment=b"c" * 9000),
        "empty_fields": member(SMALL, flags=4 | 8 | 16, extra=b"", fname=b"", comment=b""),
        "reserved_bits": member(SMALL, flags=0xE0 | 1),
    }[case]
    assert_same(data)


# ---- damaged content ----------------------------------------------------------------

DAMAGED = {
    "plain_json": SMALL,
    "one_byte": b"\x1f",
    "magic_only": b"\x1f\x8b",
    "not_deflate": b"\x1f\x8b\x07" + b"\0" * 20,
    "garbage_after_member": member(SMALL) + b"garbage",
    "garbage_after_padding": member(SMALL) + b"\0\0\x1f",
    "magic_after_member": member(SMALL) + b"\x1f\x8b",
    "crc": member(SMALL, crc=zlib.crc32(SMALL) ^ 0x80000000),
    "crc_zero": member(SMALL, crc=0),
    "length": member(SMALL, size=len(SMALL) + 1),
    "crc_of_second_member": member(SMALL[:100]) + member(SMALL, crc=1),
    "crc_of_large": member(LARGE, crc=1),
    "bad_block_type": b"\x1f\x8b\x08\0\0\0\0\0\0\xff\x07" + b"\0" * 30,
    "bad_stored_length": b"\x1f\x8b\x08\0\0\0\0\0\0\xff\x01\x05\x00\x00\x00" + b"\0" * 30,
}


@pytest.mark.parametrize("name", sorted(DAMAGED))
def test_damaged_content(name):
    docs, err, *_ = assert_same(DAMAGED[name])
    assert err is not None


def test_damage_messages():
    # The outcomes compared above include these host messages.
    assert run(Coder, DAMAGED["plain_json"])[1] == (gzip.BadGzipFile, "Not a gzipped file (b'[{')")
    assert run(Coder, DAMAGED["not_deflate"])[1] == (gzip.BadGzipFile, "Unknown compression method")
    crc = zlib.crc32(SMALL)
    assert run(Coder, DAMAGED["crc"])[1] == (
        gzip.BadGzipFile, f"CRC check failed {hex(crc ^ 0x80000000)} != {hex(crc)}")
    assert run(Coder, DAMAGED["length"])[1] == (gzip.BadGzipFile, "Incorrect length of data produced")
    assert run(Coder, DAMAGED["bad_block_type"])[1] == (
        zlib.error, "Error -3 while decompressing data: invalid block type")
    assert run(Coder, member(SMALL)[:-9])[1] == (
        EOFError, "Compressed file ended before the end-of-stream marker was reached")


def truncation_offsets(data, rng):
    n = len(data)
    edges = set(range(0, 40)) | set(range(n - 40, n))  # header and trailer
    return sorted(edges | set(rng.sample(range(n), 60)))


TRUNCATED = [member(SMALL, flags=31), member(LARGE[:60000]), member(RANDOM, 0),
             member(SMALL[:3000]) + b"\0\0" + member(SMALL[3000:])]


@pytest.mark.parametrize("which", range(len(TRUNCATED)))
def test_truncation(which):
    data = TRUNCATED[which]
    for cut in truncation_offsets(data, random.Random(SEED + which)):
        assert_same(data[:cut])


@pytest.mark.parametrize("which", range(3))
def test_corrupted_bytes(which):
    rng = random.Random(SEED * 10 + which)
    base = [member(SMALL), member(LARGE[:80000], 6), member(SMALL[:2000]) + member(RANDOM[:9000], 1)][which]
    for _ in range(120):
        data = bytearray(base)
        for _ in range(rng.choice([1, 1, 3])):
            data[rng.randrange(len(data))] = rng.randrange(256)
        assert_same(bytes(data))


def flips(data, count, seed):
    """Copies of data, each with one byte of its compressed body changed."""
    rng = random.Random(seed)
    for i in sorted(rng.sample(range(20, len(data) - 8), count)):
        b = bytearray(data)
        b[i] ^= rng.choice([0x80, 0x01, 0xFF])
        yield bytes(b)


def exception_of(coder_class, data):
    try:
        list(coder_class(Rec).parse_content(io.BytesIO(data)))
    except Exception as e:  # noqa: BLE001 - the exception itself is examined
        return e
    return None


def test_flipped_bytes_behind_undecodable_text():
    # A changed byte in the compressed data often gives text that does not
    # decode before the CRC check finds the damage. The straightforward
    # reading goes on to the end and reports the damage; so does the native
    # reader, with the decoding error as the context of the gzip error.
    chained = 0
    for data in flips(member(LARGE[:60000], 6), 60, SEED):
        native = exception_of(Coder, data)
        plain = exception_of(BaselineCoder, data)
        assert native is not None and (type(native), str(native)) == (type(plain), str(plain))
        if isinstance(exception_of(HostGzipCoder, data).__context__, UnicodeDecodeError):
            assert isinstance(native, gzip.BadGzipFile)
            assert isinstance(native.__context__, UnicodeDecodeError) and native.__cause__ is None
            chained += 1
        else:
            assert native.__context__ is None
    assert chained >= 10


def failing_flip(data, start):
    """data with one byte at or after `start` changed so that inflating
    fails (zlib.error), not only the text. Each change is tried from the
    inflate state before it."""
    before = zlib.decompressobj(-zlib.MAX_WBITS)
    before.decompress(data[10:start])
    for i in range(start, len(data) - 8):
        changed = data[:i] + bytes([data[i] ^ 0xFF]) + data[i + 1:]
        probe = before.copy()
        try:
            probe.decompress(changed[i:])
        except zlib.error:
            return changed
        if not probe.eof:
            return changed  # zlib.decompress fails on a stream that does not end
        before.decompress(data[i:i + 1])
    raise AssertionError("no change makes inflating fail")


UNDECODABLE_TEXT = b'[{"a": "\xff"},' + LARGE[1:60000]
UNDECODABLE = {
    "intact": member(UNDECODABLE_TEXT),
    "crc": member(UNDECODABLE_TEXT, crc=1),
    "length": member(UNDECODABLE_TEXT, size=1),
    "truncated": member(UNDECODABLE_TEXT)[:-3000],
    "bad_block_far_behind": failing_flip(member(UNDECODABLE_TEXT), len(member(UNDECODABLE_TEXT)) * 4 // 5),
    "garbage_after_member": member(UNDECODABLE_TEXT) + b"garbage",
    "damaged_second_member": member(UNDECODABLE_TEXT) + member(SMALL, crc=1),
}


@pytest.mark.parametrize("name", sorted(UNDECODABLE))
def test_text_that_does_not_decode(name):
    # Text that does not decode near the start, and damage (or none) later.
    data = UNDECODABLE[name]
    native = exception_of(Coder, data)
    plain = exception_of(BaselineCoder, data)
    assert (type(native), str(native)) == (type(plain), str(plain))
    if name == "intact":
        assert isinstance(native, UnicodeDecodeError) and native.__context__ is None
    else:
        assert not isinstance(native, UnicodeDecodeError)
        assert isinstance(native.__context__, UnicodeDecodeError) and native.__cause__ is None


# ---- the caller's file object ---------------------------------------------------

FILE_CASES = {
    "member": member(SMALL, flags=31),
    "padded_members": member(SMALL[:3000]) + b"\0" * 3 + member(SMALL[3000:]),
    "large": member(LARGE[:120000]),
    "garbage": member(SMALL) + b"junk",
    "empty": b"",
}


@pytest.mark.parametrize("name", sorted(FILE_CASES))
def test_read_raising_at_each_call(name):
    data = FILE_CASES[name]
    calls = len(run(HostGzipCoder, data)[3])
    for k in range(1, calls + 2):
        docs, err, _, log, _ = assert_same(data, fail_at={k})
        if k <= calls:
            assert err == (ConnectionResetError, f"read {log[-1][1]} failed")


@pytest.mark.parametrize("name", ["member", "padded_members", "large"])
def test_read_interrupted_at_each_call(name):
    # The host's buffered reader calls the decompressing reader again after
    # an OSError with errno EINTR (not while seeking); that second call goes
    # on from wherever the first one stopped.
    data = FILE_CASES[name]
    calls = len(run(HostGzipCoder, data)[3])
    outcomes = set()
    for k in range(1, calls + 1):
        for fail_at in ({k}, {k, k + 1}):
            err = assert_same(data, fail_at=fail_at, fail_errno=errno.EINTR)[1]
            outcomes.add(err and err[0])
        assert_same(data, fail_at={k}, fail_errno=errno.EAGAIN)
    assert InterruptedError in outcomes and len(outcomes) > 1


@pytest.mark.parametrize("source_args", [
    {"short": 1}, {"short": 5}, {"short": 3000}, {"extra": 1}, {"extra": 9000},
    {"kind": "bytearray"}, {"kind": "bytearray", "short": 1}, {"kind": "memoryview"},
    {"kind": "memoryview", "short": 2}, {"kind": "str"}, {"kind": "none"},
], ids=repr)
@pytest.mark.parametrize("name", sorted(FILE_CASES))
def test_unusual_read_results(name, source_args):
    assert_same(FILE_CASES[name], **source_args)


def test_name_attribute_is_looked_up_as_on_opening():
    class Named(Source):
        looked_up = 0

        @property
        def name(self):
            type(self).looked_up += 1
            raise KeyError("no name")

    host_err = native_err = None
    for coder_class in (HostGzipCoder, Coder):
        try:
            list(coder_class(Rec).parse_content(Named(member(SMALL))))
        except KeyError as e:
            if coder_class is Coder:
                native_err = repr(e)
            else:
                host_err = repr(e)
    assert native_err == host_err == "KeyError('no name')"
    assert Named.looked_up == 2


class NoRead:
    pass


class ReadNotCallable:
    read = 5


class ReadsTuples:
    def read(self, size):
        return (b"\x1f", b"\x8b")


@pytest.mark.parametrize("obj", [NoRead(), ReadNotCallable(), ReadsTuples(), 42, "text"],
                         ids=lambda obj: type(obj).__name__)
def test_objects_that_cannot_be_read(obj):
    outcomes = [outcome(lambda: list(coder_class(Rec).parse_content(obj))) for coder_class in (HostGzipCoder, Coder)]
    assert outcomes[0] == outcomes[1]
    assert outcomes[0][0] in (AttributeError, TypeError)
