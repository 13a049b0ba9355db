"""The gzip members of a compressed stream, one at a time: where each ends
and whether its CRC-32 and length hold."""

from __future__ import annotations

import zlib
from collections.abc import Iterator
from typing import IO, Optional

from velm_coder.cli.base import CliError, os_reason
from velm_coder.cli.inputs import GZIP_MAGIC, reader_of

# Compressed bytes are read in blocks of this size; inflating one block
# yields at most INFLATE_STEP bytes at a time, so that a member that
# expands a thousandfold still needs no more memory than that.
MEMBER_BLOCK = 1 << 18
INFLATE_STEP = 1 << 20


class GzipMember:
    """A file-like view of the compressed bytes of one gzip member: `read`
    returns them and then b"" where the member ends, so that a `Coder` given
    this view reads exactly one segment.

    The end is found by inflating the bytes as they pass (the output is
    counted and dropped, never kept), which also checks the member's CRC-32
    and length. A fault found that way is kept in `fault`, not raised: the
    reader gets every byte up to it and meets the fault itself."""

    def __init__(self, members: GzipMembers, first: bytes, index: int) -> None:
        self.index = index
        self.compressed = 0
        self.uncompressed = 0
        self.complete = False  # the trailer was read and holds
        self.fault: Optional[str] = None
        self.first_byte = b""
        self.last_byte = b""
        self._members = members
        self._inflate = zlib.decompressobj(wbits=31)
        self._pending = b""
        self._pending_pos = 0
        self._ended = False
        self._take(first)

    def read(self, size: int = -1) -> bytes:
        while self._pending_pos >= len(self._pending):
            if self._ended:
                return b""
            self._take(self._members.read_block())
        start = self._pending_pos
        stop = len(self._pending) if size is None or size < 0 else min(start + size, len(self._pending))
        self._pending_pos = stop
        return self._pending[start:stop]

    def drain(self) -> None:
        """Reads to the member's end, so that the next member can follow."""
        while not self._ended:
            self._pending, self._pending_pos = b"", 0
            self._take(self._members.read_block())
        self._pending, self._pending_pos = b"", 0

    def _take(self, block: bytes) -> None:
        if not block:
            self._ended = True
            if not self.complete and self.fault is None:
                self.fault = "the member ends before its trailer (the file is cut short)"
            return
        used = len(block)
        try:
            data = block
            while data and not self._inflate.eof:
                out = self._inflate.decompress(data, INFLATE_STEP)
                self._note(out)
                data = self._inflate.unconsumed_tail
            if self._inflate.eof:
                rest = self._inflate.unused_data
                used = len(block) - len(rest)
                self._members.give_back(rest)
                self.complete = True
                self._ended = True
        except zlib.error as exc:
            self.fault = str(exc)
            self._members.broken = True
            self._ended = True
        self.compressed += used
        self._pending = self._pending[self._pending_pos :] + block[:used]
        self._pending_pos = 0

    def _note(self, out: bytes) -> None:
        if out:
            if not self.uncompressed:
                self.first_byte = out[:1]
            self.last_byte = out[-1:]
            self.uncompressed += len(out)


class GzipMembers:
    """The gzip members of a binary stream, one after another, reading it
    once and holding at most a block of it. Zero bytes between members are
    passed over, as gzip readers do. `trailing` counts the bytes after the
    last member that do not begin another one; `broken` is set when a member
    is so damaged that where it ends, and so the rest of the file, is
    unknown."""

    def __init__(self, raw: IO[bytes], name: str) -> None:
        self.name = name
        self.bytes_read = 0
        self.trailing = 0
        self.broken = False
        self._read = reader_of(raw)
        self._back = b""

    def read_block(self) -> bytes:
        if self._back:
            block, self._back = self._back, b""
            return block
        try:
            block = self._read(MEMBER_BLOCK)
        except OSError as exc:
            raise CliError(f"{self.name}: {os_reason(exc)}") from exc
        self.bytes_read += len(block)
        return block

    def give_back(self, data: bytes) -> None:
        self._back = data + self._back

    def __iter__(self) -> Iterator[GzipMember]:
        index = 0
        while not self.broken:
            block = self.read_block().lstrip(b"\0")
            while not block:
                more = self.read_block()
                if not more:
                    return
                block = more.lstrip(b"\0")
            if len(block) < 2:
                block += self.read_block()
            if block[:2] != GZIP_MAGIC:
                # After a member, the bytes left are counted; a file that
                # is not gzip data at all is not read on.
                self.trailing = len(block) + (self._count_rest() if index else 0)
                return
            index += 1
            member = GzipMember(self, block, index)
            yield member
            member.drain()

    def _count_rest(self) -> int:
        n = 0
        while True:
            block = self.read_block()
            if not block:
                return n
            n += len(block)
