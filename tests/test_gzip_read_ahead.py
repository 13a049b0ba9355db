"""Reading ahead over an io.BytesIO, against the host's gzip.GzipFile.

Over an object that is exactly an io.BytesIO the native reader inflates
about a megabyte at once ahead of the record parser. What the caller can see
must not change: the documents, the exception, and the object's position
after every document, also when the caller writes to the object, moves it,
closes it or holds its buffer between two documents, or when the content is
damaged far ahead.
"""

import gzip
import io
import json
import random
import zlib

import pytest

from velm_coder.coder import Coder
from readers_support import HostGzipCoder, Rec

SEED = 7031


def big_content(n=24000, level=6, seed=SEED):
    rng = random.Random(seed)
    words = ["alpha", "Beta", "γάμμα", "東京", "😀", "delta", "ε", "\\", '"', "7"]
    recs = [{"id": i, "text": " ".join(rng.choice(words) for _ in range(rng.randint(3, 40))),
             "x": rng.random(), "tags": [rng.randint(0, 99) for _ in range(rng.randint(0, 6))]}
            for i in range(n)]
    text = ("[" + ",".join(json.dumps(r, ensure_ascii=False) for r in recs) + "]").encode()
    return gzip.compress(text, compresslevel=level, mtime=0), recs


DATA, RECORDS = big_content()
STORED, _ = big_content(4000, level=0)  # stored blocks: about one block per read


def run(coder_class, data, act=None, at=()):
    """Documents, the error, and the object's position after each document;
    act(f, k) runs after document k for each k in `at`."""
    f = io.BytesIO(data)
    docs, positions, err = [], [], None
    try:
        for k, doc in enumerate(coder_class(Rec).parse_content(f)):
            docs.append(doc)
            positions.append(f.tell())
            if k in at:
                act(f, k)
    except Exception as e:  # noqa: BLE001 - the outcome is compared whole
        err = (type(e), str(e))
    return docs, err, positions, f.tell() if not f.closed else None


def assert_same(data, act=None, at=()):
    host = run(HostGzipCoder, data, act, at)
    native = run(Coder, data, act, at)
    assert native[1] == host[1]
    assert native[2] == host[2]  # position after every document
    assert native == host
    return native


def test_reads_back_with_the_hosts_positions():
    docs, err, positions, _ = assert_same(DATA)
    assert err is None and docs == RECORDS
    assert len(set(positions)) > 50  # the position moves as the parse goes on


def test_stored_blocks():
    assert assert_same(STORED)[1] is None


def overwrite_ahead(f, k):
    # Damage the compressed bytes a little ahead of where the reader is.
    pos = f.tell()
    f.seek(pos + 5000)
    f.write(b"\x00\xff" * 50)
    f.seek(pos)


def rewrite_same(f, k):
    # A write that leaves the bytes as they were still makes a new buffer.
    pos = f.tell()
    f.write(f.getvalue()[pos:pos + 10])
    f.seek(pos)


def jump_back(f, k):
    f.seek(f.tell() - 3000)


def jump_forward(f, k):
    f.seek(f.tell() + 777)


def truncate_ahead(f, k):
    f.truncate(f.tell() + 20000)


def close(f, k):
    f.close()


HELD = []


def hold_buffer(f, k):
    HELD.append(f.getbuffer())  # an export: the buffer can no longer change


CALLER_ACTIONS = {
    "overwrite_ahead": overwrite_ahead,
    "rewrite_same": rewrite_same,
    "jump_back": jump_back,
    "jump_forward": jump_forward,
    "truncate_ahead": truncate_ahead,
    "close": close,
    "hold_buffer": hold_buffer,
}


@pytest.mark.parametrize("name", sorted(CALLER_ACTIONS))
@pytest.mark.parametrize("at", [0, 1500, 9000])
def test_caller_changes_the_object_between_documents(name, at):
    docs, err, *_ = assert_same(DATA, CALLER_ACTIONS[name], {at})
    HELD.clear()
    assert len(docs) > at
    if name in ("overwrite_ahead", "jump_back", "jump_forward", "truncate_ahead", "close"):
        assert err is not None


def flipped(data, frac):
    b = bytearray(data)
    i = int(len(b) * frac)
    b[i] ^= 0x55
    return bytes(b)


def zlib_error_flip(data, start):
    """The content with one byte changed at or after `start` so that inflating
    fails with zlib.error (not only a different text)."""
    for i in range(start, len(data)):
        b = bytearray(data)
        b[i] ^= 0xFF
        try:
            zlib.decompress(bytes(b[10:]), -zlib.MAX_WBITS)
        except zlib.error as e:
            if "invalid" in str(e):
                return bytes(b)
    raise AssertionError("no flip makes zlib fail")


def two_members(first_crc=None):
    text = gzip.decompress(DATA)
    half = len(text) // 2
    first = gzip.compress(text[:half], mtime=0)
    if first_crc is not None:
        first = first[:-8] + first_crc.to_bytes(4, "little") + first[-4:]
    return first + b"\0" * 5 + gzip.compress(text[half:], mtime=0)


DAMAGED = {
    # A changed byte mostly changes the text, which the parser reports.
    **{f"flip_{frac}": flipped(DATA, frac) for frac in (0.02, 0.3, 0.77, 0.999)},
    # Damage that only inflating finds, where the reader is far ahead.
    "zlib_error": zlib_error_flip(DATA, len(DATA) * 2 // 5),
    "crc_of_first_member": two_members(first_crc=12345),
    "ends_early": DATA[:len(DATA) // 2],
}


@pytest.mark.parametrize("name", sorted(DAMAGED))
def test_damage_far_ahead(name):
    docs, err, *_ = assert_same(DAMAGED[name])
    assert err is not None


def test_two_members_and_padding():
    docs, err, *_ = assert_same(two_members())
    assert err is None and docs == RECORDS


def test_subclass_of_bytes_io_is_read_in_step():
    class Logged(io.BytesIO):
        def __init__(self, data):
            super().__init__(data)
            self.sizes = []

        def read(self, size=-1):
            self.sizes.append(size)
            return super().read(size)

    logs = []
    for coder_class in (HostGzipCoder, Coder):
        f = Logged(DATA)
        assert list(coder_class(Rec).parse_content(f)) == RECORDS
        logs.append(f.sizes)
    assert logs[0] == logs[1]
