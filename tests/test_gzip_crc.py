"""The CRC-32 in the gzip trailer, written and checked on reading, for
contents of every length around the sizes that the CRC is computed in (16-
and 64-byte blocks, the rest byte by byte) and at any alignment."""

import gzip
import io
import random
import zlib

import pytest

from support import Rec
from velm_coder.coder import Coder
from velm_engine import Document

LENGTHS = list(range(0, 200)) + [1023, 1024, 1025, 8191, 8192, 8193, 131071, 131072, 131073, 1 << 20 | 13]


def text_of(length, seed):
    """A JSON string value of `length` characters, varied enough that a
    wrong CRC shows."""
    rng = random.Random(seed)
    piece = "".join(rng.choices("abcdefghé😀 ", k=min(length, 4099)))
    return (piece * (length // 4099 + 1))[:length]


def masked(data):
    return data[:4] + data[8:]  # all but MTIME


@pytest.mark.parametrize("offset", [0, 1, 7])
def test_written_trailer_is_the_hosts(offset):
    # The record opens the member; `offset` bytes of it shift what follows
    # against the blocks the CRC is computed in.
    for length in LENGTHS:
        tail = text_of(length, length).encode()
        ours, host = io.BytesIO(), io.BytesIO()
        coder = Coder(Document)
        coder.append_content(Document(k="v" * offset), ours)
        coder.write_io.write(tail)
        coder.write_io.close()
        with gzip.GzipFile(mode="wb", fileobj=host) as g:
            g.write(('[{"k": "' + "v" * offset + '"}').encode() + tail)
        assert masked(ours.getvalue()) == masked(host.getvalue()), length
        assert int.from_bytes(ours.getvalue()[-8:-4], "little") == zlib.crc32(gzip.decompress(ours.getvalue()))


@pytest.mark.parametrize("level", [0, 6])
def test_read_trailer_is_checked(level):
    for length in LENGTHS:
        text = '[{"s": "' + text_of(length, length) + '"}]'
        data = gzip.compress(text.encode(), compresslevel=level, mtime=0)
        assert list(Coder(Rec).parse_content(io.BytesIO(data))) == [{"s": text[8:-3]}], length
        bad = data[:-8] + (zlib.crc32(text.encode()) ^ 1).to_bytes(4, "little") + data[-4:]
        with pytest.raises(gzip.BadGzipFile, match="CRC check failed"):
            list(Coder(Rec).parse_content(io.BytesIO(bad)))
