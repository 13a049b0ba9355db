"""Differential fuzz targets of the coder.

Every target runs the native coder and an oracle on the same input and
raises ``Mismatch`` when their whole outcomes differ:

* ``reading``: ``parse_content`` and ``io_to_record`` against the
  straightforward reading (``tests/reference_coder.py``), on arbitrary bytes taken
  as a gzip file, or as content text that the target compresses itself (so
  that mutations of valid content reach the record parser);
* ``scanner``: a record holding any JSON text against ``json.loads``, and
  against the straightforward reading where ``json.loads`` refuses it;
* ``encoding``: ``encode`` of arbitrary display data against ``json.dumps``
  and ``gzip.GzipFile`` (the straightforward writing);
* ``inflate``: the gzip reader's own inflater against the host's
  ``zlib.decompressobj(-15)``, call by call (output, input left, end of
  stream, error), on raw deflate streams taken as they are or made from the
  input and then damaged, under call sizes as ``GzipFile`` makes them and
  arbitrary ones, with either build of its fast loop (for BMI2, plain);
* ``deflate``: the gzip writer's native deflate against the host's zlib
  (``compressobj(9, DEFLATED, -15, 8, 0)``) on texts made long from the
  input, handed over in pieces, with flushes of every mode in between, and
  with up to four worker threads searching ahead.

Run one with atheris (coverage-guided)::

    python3 fuzz/targets.py reading CORPUS_DIR [libFuzzer options]

or replay files and directories without atheris (as under a sanitizer whose
runtime does not mix with atheris's)::

    python3 fuzz/targets.py reading --replay FILE_OR_DIR...
"""

from __future__ import annotations

import gzip
import io
import json
import math
import os
import sys
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "bench"))
sys.path.insert(1, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))

from reference_coder import Coder as BaselineCoder  # noqa: E402
from velm_coder.coder import Coder  # noqa: E402

# Inputs stay well within the reading buffer (65,536 characters), where the
# native reading and the straightforward one are meant to agree everywhere.
MAX_LEN = 16384


class Mismatch(AssertionError):
    pass


class Rec:
    """Documents that are the records themselves."""

    @classmethod
    def from_display(cls, **display):
        return display


def canon(value):
    """A form of a decoded value that equality compares exactly: float and
    int apart, NaN equal to itself, -0.0 apart from 0.0, key order kept."""
    if isinstance(value, bool) or value is None:
        return value
    if isinstance(value, float):
        return ("float", repr(value))
    if isinstance(value, int):
        return ("int", value)
    if isinstance(value, str):
        return ("str", value)
    if isinstance(value, list):
        return ("list", [canon(v) for v in value])
    if isinstance(value, dict):
        return ("dict", [(k, canon(v)) for k, v in value.items()])
    raise TypeError(f"unexpected decoded type {type(value).__name__}")


class ShortReads(io.BytesIO):
    """A stream whose reads return at most `cap` bytes, as a pipe may."""

    def __init__(self, data, cap):
        super().__init__(data)
        self.cap = cap

    def read(self, size=-1):
        return super().read(self.cap if size is None or size < 0 else min(size, self.cap))


def read_outcome(coder_class, data, via, cap=None):
    """Records, exception (type and text) and error_log of one reading."""
    coder = coder_class(Rec)
    records = []
    stream = io.BytesIO(data) if cap is None else ShortReads(data, cap)
    try:
        if via == "parse_content":
            gen = coder.parse_content(stream)
        else:
            gen = coder.io_to_record(gzip.GzipFile(fileobj=stream))
        for record in gen:
            records.append(canon(record))
        error = None
    except Exception as e:  # noqa: BLE001 - outcomes are compared whole
        error = (type(e), str(e))
    return records, error, [dict(entry) for entry in coder.error_log]


GZIP_ERRORS = (gzip.BadGzipFile, zlib.error, EOFError)


def compare_reading(data, via, cap=None):
    base = read_outcome(BaselineCoder, data, via, cap)
    mine = read_outcome(Coder, data, via, cap)
    if mine == base:
        return
    # Invalid UTF-8 in a member whose compressed data is itself damaged,
    # read through io_to_record over a stream of the caller's: the native
    # reading stops at the invalid bytes, the straightforward one reads on
    # and reports the damage. Both refuse the file. (parse_content reads on
    # too, so there the outcomes are equal.)
    base_error, mine_error = base[1], mine[1]
    if (
        mine_error
        and base_error
        and mine_error[0] is UnicodeDecodeError
        and issubclass(base_error[0], GZIP_ERRORS)
        and mine[0] == base[0][: len(mine[0])]
    ):
        return
    raise Mismatch(f"{via} differs on {data!r:.300}\n  straightforward: {base!r:.2000}\n  native: {mine!r:.2000}")


def reading(data: bytes):
    if not data:
        return
    # The first byte chooses: bit 0, the rest is content text to compress
    # (else a gzip file as it is); bit 1, io_to_record over the host's
    # GzipFile (else parse_content); bit 2, reads cut short to the number of
    # bytes in the upper bits, plus one.
    mode, body = data[0], data[1:]
    if mode & 1:
        body = gzip.compress(body, compresslevel=1, mtime=0)
    cap = (mode >> 3) + 1 if mode & 4 else None
    compare_reading(body, "io_to_record" if mode & 2 else "parse_content", cap)


def scanner(data: bytes):
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError:
        return
    content = gzip.compress(("[" + text + "]").encode("utf-8"), compresslevel=1, mtime=0)
    try:
        expected = json.loads(text)
    except (ValueError, RecursionError):
        compare_reading(content, "io_to_record")
        return
    if text != text.strip(" \t\n\r"):
        # json.loads passes over whitespace around the value; the record
        # parser has its own rules for what lies between records.
        compare_reading(content, "io_to_record")
        return
    mine = read_outcome(Coder, content, "io_to_record")
    if mine != ([canon(expected)], None, []):
        raise Mismatch(f"record {text!r:.300} reads as {mine!r:.2000}, json.loads gives {expected!r:.1000}")


# -- encoding ----------------------------------------------------------------


class Doc:
    """A document whose display data is given."""

    def __init__(self, display, truth=True):
        self.display = display
        self.truth = truth

    def __bool__(self):
        return self.truth

    def get_display_data(self, show_hidden=False):
        return self.display


class IntSub(int):
    def __repr__(self):
        return "IntSub()"


class FloatSub(float):
    def __repr__(self):
        return "FloatSub()"


class StrSub(str):
    pass


class DictSub(dict):
    pass


class ListSub(list):
    pass


class Unserialisable:
    pass


def make_value(fdp, depth):
    kind = fdp.ConsumeIntInRange(0, 15 if depth < 6 else 9)
    if kind == 0:
        return None
    if kind == 1:
        return fdp.ConsumeBool()
    if kind == 2:
        return fdp.ConsumeInt(fdp.ConsumeIntInRange(1, 24))
    if kind == 3:
        return fdp.ConsumeRegularFloat()
    if kind == 4:
        return fdp.ConsumeFloat()  # NaN and infinities too
    if kind in (5, 6):
        return fdp.ConsumeUnicode(fdp.ConsumeIntInRange(0, 24))  # surrogates too
    if kind == 7:
        return [IntSub(fdp.ConsumeInt(4)), FloatSub(fdp.ConsumeFloat()), StrSub("s")][fdp.ConsumeIntInRange(0, 2)]
    if kind == 8:
        return Unserialisable() if fdp.ConsumeProbability() < 0.05 else 0
    if kind == 9:
        return float("nan") if fdp.ConsumeBool() else -0.0
    if kind in (10, 11):
        items = [make_value(fdp, depth + 1) for _ in range(fdp.ConsumeIntInRange(0, 4))]
        return ListSub(items) if kind == 11 else (tuple(items) if fdp.ConsumeBool() else items)
    return make_dict(fdp, depth + 1, DictSub if kind == 15 else dict)


def make_key(fdp):
    kind = fdp.ConsumeIntInRange(0, 12)
    if kind == 0:
        return fdp.ConsumeInt(4)
    if kind == 1:
        return fdp.ConsumeFloat()
    if kind == 2:
        return [None, True, False][fdp.ConsumeIntInRange(0, 2)]
    if kind == 3 and fdp.ConsumeProbability() < 0.1:
        return (1, 2)
    return fdp.ConsumeUnicode(fdp.ConsumeIntInRange(0, 8))


def make_dict(fdp, depth, cls=dict):
    value = cls()
    for _ in range(fdp.ConsumeIntInRange(0, 5)):
        try:
            value[make_key(fdp)] = make_value(fdp, depth)
        except TypeError:
            pass
    return value


def encode_outcome(coder_class, docs):
    out = io.BytesIO()
    try:
        result = ("returned", coder_class(Doc).encode(docs, out))
    except Exception as e:  # noqa: BLE001 - outcomes are compared whole
        result = ("raised", type(e), str(e))
    data = bytearray(out.getvalue())
    if len(data) >= 8:
        data[4:8] = b"\0\0\0\0"  # MTIME
    return result, bytes(data)


def decompressed(data):
    try:
        return gzip.decompress(data)
    except EOFError:  # the header alone
        return b""


def encoding(data: bytes):
    import atheris

    fdp = atheris.FuzzedDataProvider(data)
    docs = []
    for _ in range(fdp.ConsumeIntInRange(0, 4)):
        display = make_dict(fdp, 0) if fdp.ConsumeProbability() < 0.9 else make_value(fdp, 0)
        docs.append(Doc(display, truth=fdp.ConsumeProbability() < 0.95))
    base = encode_outcome(BaselineCoder, docs)
    mine = encode_outcome(Coder, docs)
    if mine[0] != base[0]:
        raise Mismatch(f"encode of {docs and [d.display for d in docs]!r:.1000} differs:\n  {base[0]}\n  {mine[0]}")
    if mine[1] == base[1]:
        return
    # A first record that cannot be written leaves nothing in the native
    # writing, where the straightforward one has written the gzip header.
    if base[0][0] == "raised" and not mine[1] and decompressed(base[1]) == b"":
        return
    raise Mismatch(f"encode of {[d.display for d in docs]!r:.1000} writes other bytes: {base!r:.300} {mine!r:.300}")


def segments(data: bytes):
    """Every segment of a file of several members (or of the bytes as they
    are), salvaging or not: each intact member reads as parse_content reads
    it alone, the members come in file order, and everything read is the
    same when zlib inflates the members instead of the coder's inflater."""
    if not data:
        return
    # The first byte chooses: bit 0, the rest is segment texts separated by
    # "|", each compressed as a member (else the bytes are the file); bit 1,
    # salvage; bit 2, the file cut short at (upper bits + 1) / 32 of it.
    mode, body = data[0], data[1:]
    if mode & 1:
        body = b"".join(gzip.compress(part, compresslevel=1, mtime=0) for part in body.split(b"|"))
    if mode & 4:
        body = body[: len(body) * ((mode >> 3) + 1) // 32]
    salvage = bool(mode & 2)
    own = segments_outcome(body, salvage)
    *found, last = own
    if len(last) == 2 and (salvage or found):  # stopped by a BadGzipFile
        raise Mismatch(f"BadGzipFile {last[1]!r} after segments or while salvaging, on {body!r:.300}")
    last_offset = -1
    for number, (records, error, log, offset, end, _, intact, _, _, skipped, headerless) in enumerate(found):
        if offset <= last_offset or end < offset or skipped < 0:
            raise Mismatch(f"segment {number} out of order on {body!r:.300}")
        last_offset = offset
        if intact:
            member = body[offset:end]
            if headerless:  # its data alone: given a header, a member
                member = b"\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff" + member
            want = read_outcome(Coder, member, "parse_content")
            if (records, error, log) != want:
                raise Mismatch(f"segment {number} of {body!r:.300}\n  alone: {want!r:.2000}\n  here: {(records, error, log)!r:.2000}")
    if len(last) == 3 and (last[0] < 0 or last[2] > len(body)):
        raise Mismatch(f"counts on {body!r:.300}")
    # The members inflated by zlib instead: the same segments, to the byte.
    os.environ["VELM_CODER_INFLATER"] = "zlib"
    try:
        with_zlib = segments_outcome(body, salvage)
    finally:
        del os.environ["VELM_CODER_INFLATER"]
    if own != with_zlib:
        raise Mismatch(f"segments differ with zlib on {body!r:.300}\n  zlib: {with_zlib!r:.2000}\n  own: {own!r:.2000}")


def segments_outcome(body, salvage):
    """Everything read_segments tells of `body`: each segment's records,
    error and state, then the counts, or the error that stopped it."""
    import velm_coder

    out = []
    try:
        found = velm_coder.read_segments(io.BytesIO(body), Rec, salvage=salvage)
        for seg in found:
            records, error = [], None
            try:
                for record in seg:
                    records.append(canon(record))
            except (Exception, RecursionError) as e:
                error = (type(e), str(e))
            seg.finish()
            out.append((records, error, [dict(entry) for entry in seg.error_log], seg.offset, seg.end, seg.size,
                        seg.intact, seg.fault, seg.damaged, seg.skipped, seg.headerless))
        out.append((found.trailing, found.stopped, found.bytes_read))
    except gzip.BadGzipFile as e:
        out.append((type(e), str(e)))
    return out


# -- inflate -----------------------------------------------------------------


def inflate(data: bytes):
    """The first four bytes choose. Byte 0, bits 0-1: the rest is a raw
    deflate stream as it is (0), or text compressed at a level and strategy
    from byte 1 (1), then cut at a point from byte 2 (2) or with bits flipped
    at points from bytes 2 and 3 (3); bits 2-4: the call sizes (GzipFile's,
    or cycles of sizes drawn from byte 3); bits 5-7: how many times the text
    is repeated before compressing."""
    import random

    from inflate_support import constant, cycle, drive
    from velm_coder import _inflate

    if len(data) < 4:
        return
    mode, choice, cut, seed = data[:4]
    body = data[4:]
    if mode & 3:
        level = choice % 10
        strategy = (zlib.Z_DEFAULT_STRATEGY, zlib.Z_FILTERED, zlib.Z_HUFFMAN_ONLY, zlib.Z_RLE, zlib.Z_FIXED)[choice // 10 % 5]
        c = zlib.compressobj(level, zlib.DEFLATED, -15, 9, strategy)
        text = body * ((mode >> 5) + 1)
        if choice >= 200:  # a flush point in the middle
            stream = c.compress(text[: len(text) // 2]) + c.flush(zlib.Z_SYNC_FLUSH) + c.compress(text[len(text) // 2:])
        else:
            stream = c.compress(text)
        stream = bytearray(stream + c.flush())
        if mode & 3 == 2:
            del stream[len(stream) * cut // 256:]
        elif mode & 3 == 3 and stream:
            stream[len(stream) * cut // 256] ^= 1 << (seed & 7)
            stream[len(stream) * seed // 256] ^= 1 << (cut & 7)
        body = bytes(stream)
    rng = random.Random(seed)
    _inflate.use_bmi2(len(data) & 1)  # either build of the fast loop
    pattern = (mode >> 2) & 7
    if pattern == 0:
        reads, rooms = constant(8192), constant(8192)
    elif pattern == 1:
        reads, rooms = cycle([rng.randint(1, 8)]), constant(8192)
    elif pattern == 2:
        reads, rooms = constant(8192), cycle([rng.choice([1, 2, 3, 257, 258, 259])])
    elif pattern == 3:
        reads = cycle([rng.randint(1, 40) for _ in range(5)])
        rooms = cycle([rng.randint(1, 600) for _ in range(5)])
    else:
        reads = cycle([rng.randint(1, 20000) for _ in range(5)])
        rooms = cycle([rng.choice([1, 4096, 8192, 65536, rng.randint(1, 100000)]) for _ in range(5)])
    try:
        drive(body, reads, rooms)
    except AssertionError as e:
        raise Mismatch(f"{e} on {data!r:.300}") from None


_writer = []


def _writer_type():
    if _writer:
        return _writer[0]
    c = Coder(Rec)
    f = io.BytesIO()
    c.append_content(Doc({}), f)
    c.encode([], f)
    _writer.append(type(c.write_io))
    return _writer[0]


_FLUSHES = {3: zlib.Z_PARTIAL_FLUSH, 4: zlib.Z_SYNC_FLUSH, 5: zlib.Z_FULL_FLUSH, 6: zlib.Z_BLOCK, 7: zlib.Z_NO_FLUSH}


def deflate_steps(data):
    """A text and the compress/flush steps it is handed over in. The input
    is copied over and over, each copy changed in one byte, so that short
    inputs make long texts: long matches, long chains, slides of the window."""
    import atheris

    fdp = atheris.FuzzedDataProvider(data)
    copies = fdp.ConsumeIntInRange(1, 64)
    flip = fdp.ConsumeIntInRange(0, 255)
    plan = [(fdp.ConsumeIntInRange(0, 7), fdp.ConsumeIntInRange(0, 1 << 17)) for _ in range(fdp.ConsumeIntInRange(0, 12))]
    body = fdp.ConsumeBytes(fdp.remaining_bytes())
    text = bytearray()
    for k in range(copies if body else 0):
        piece = bytearray(body)
        piece[(k * 7919) % len(piece)] ^= flip
        text += piece
    text = bytes(text)
    steps, at = [], 0
    for kind, cut in sorted(plan, key=lambda p: p[1]):
        cut = min(cut, len(text))
        if cut > at:
            steps.append(text[at:cut])
            at = cut
        if kind in _FLUSHES:
            steps.append(_FLUSHES[kind])
    steps.append(text[at:])
    steps.append(zlib.Z_FINISH)
    return steps


def deflate(data: bytes):
    steps = deflate_steps(data)
    host = zlib.compressobj(9, zlib.DEFLATED, -15, 8, 0)
    expected = b"".join(host.flush(s) if isinstance(s, int) else host.compress(s) for s in steps)
    # The last byte of the input picks how many workers search ahead (none
    # for most inputs).
    threads = data[-1] % 12 if data and data[-1] % 12 < 5 else 0
    got = _writer_type()._deflate9(steps, threads)
    if got != expected:
        at = next((i for i in range(min(len(got), len(expected))) if got[i] != expected[i]), None)
        shape = [s if isinstance(s, int) else len(s) for s in steps]
        raise Mismatch(f"native deflate of steps {shape} with {threads} workers differs from zlib at byte {at}")


TARGETS = {"reading": reading, "scanner": scanner, "encoding": encoding, "segments": segments, "inflate": inflate, "deflate": deflate}


def replay(target, paths):
    count = 0
    for path in paths:
        files = [os.path.join(path, name) for name in sorted(os.listdir(path))] if os.path.isdir(path) else [path]
        for name in files:
            with open(name, "rb") as f:
                data = f.read()
            try:
                target(data)
            except Exception:
                print(f"replay: {name} fails", file=sys.stderr)
                raise
            count += 1
    print(f"replay: {count} inputs of {target.__name__} agree")


def main(argv):
    if len(argv) < 2 or argv[1] not in TARGETS:
        sys.exit(f"usage: {argv[0]} {{{','.join(TARGETS)}}} (--replay PATH... | CORPUS_DIR [libFuzzer options])")
    target = TARGETS[argv[1]]
    if len(argv) > 2 and argv[2] == "--replay":
        replay(target, argv[3:])
        return
    import atheris

    sys.setrecursionlimit(1000)
    atheris.Setup([argv[0], f"-max_len={MAX_LEN}", *argv[2:]], target)
    atheris.Fuzz()


if __name__ == "__main__":
    main(sys.argv)
