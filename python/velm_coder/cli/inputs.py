"""Inputs: opening what the command line reads, and the JSON documents that
`pack` takes, read one at a time in bounded memory."""

from __future__ import annotations

import codecs
import contextlib
import json
import os
import re
import stat
import sys
from collections.abc import Callable, Iterator
from typing import IO, Any, NoReturn, Optional

from velm_coder.cli.base import (
    MAX_NESTING,
    STDIN_NAME,
    STDIO,
    CliError,
    Streams,
    UsageError,
    os_reason,
    wait_readable,
)

# Input is read and decoded in blocks of this many bytes, and a document is
# decoded only with at least this much text ahead of it (or the end of the
# input), so that only documents longer than that are ever decoded twice.
READ_BLOCK = 1 << 18
# A decoding failure this close to the end of the buffered text may only
# mean that the document goes on in the part not yet read.
TAIL_MARGIN = 16

GZIP_MAGIC = b"\x1f\x8b"


class WaitingInput:
    """An input that can keep a read waiting (a pipe, a FIFO, a terminal, a
    socket): each read of the stream waits for input with wait_readable
    first, so that a termination signal ends the wait whenever it arrives.
    The wait watches the descriptor, so nothing may sit in a buffer while it
    waits: nothing is buffered before the command reads (the command line
    opens its inputs, or has the process's stdin), and each read asks the
    stream for more than its buffer holds (the stream then keeps nothing);
    what a caller asked no more than a part of is kept here, and handed out
    without a wait."""

    # More than a stream's buffer holds (io.DEFAULT_BUFFER_SIZE, or the
    # file system's block size).
    _STEP = 1 << 18

    def __init__(self, raw: IO[bytes], fd: int) -> None:
        self._raw = raw
        self._fd = fd
        read1 = getattr(raw, "read1", None)
        self._read1 = read1 if callable(read1) else raw.read
        self._kept = b""

    def read1(self, size: Optional[int] = -1, /) -> bytes:
        if size == 0:
            return b""
        if not self._kept:
            wait_readable(self._fd)
            data = self._read1(self._STEP if size is None or size < self._STEP else size)
            if not data:  # the end, or None from a stream that would block, as the stream says
                return data
            self._kept = data
        if size is None or size < 0 or size >= len(self._kept):
            chunk, self._kept = self._kept, b""
        else:
            chunk, self._kept = self._kept[:size], self._kept[size:]
        return chunk

    def read(self, size: Optional[int] = -1, /) -> bytes:
        # As many reads as it takes, to `size` bytes or the end.
        chunks = []
        left = -1 if size is None or size < 0 else size
        while left != 0:
            chunk = self.read1(self._STEP if left < 0 else left)
            if not chunk:
                break
            chunks.append(chunk)
            if left > 0:
                left -= len(chunk)
        return b"".join(chunks)

    def fileno(self) -> int:
        return self._fd

    def isatty(self) -> bool:
        return self._raw.isatty()


def waiting(raw: IO[bytes]) -> IO[bytes]:
    """`raw` as a WaitingInput when it is a pipe, a terminal or anything
    else but a regular file; as it is otherwise."""
    try:
        fd = raw.fileno()
        if stat.S_ISREG(os.fstat(fd).st_mode):
            return raw
    except (OSError, ValueError, AttributeError):  # io.UnsupportedOperation is both
        return raw
    return WaitingInput(raw, fd)  # type: ignore[return-value]


@contextlib.contextmanager
def open_input(path: str, streams: Streams, *, compressed: bool = False) -> Iterator[tuple[IO[bytes], str]]:
    if path == STDIO:
        if compressed and streams.stdin.isatty():
            raise UsageError("refusing to read compressed data from a terminal (give a FILE)")
        yield waiting(streams.stdin), STDIN_NAME
        return
    try:
        f = open(path, "rb")
    except OSError as exc:
        raise CliError(f"{path}: {os_reason(exc)}") from exc
    with f:
        yield waiting(f), path


def input_size(raw: IO[bytes]) -> Optional[int]:
    """The size of an input that is a regular file; None for a pipe, a
    terminal or a stream without a file."""
    try:
        st = os.fstat(raw.fileno())
    except (OSError, ValueError, AttributeError):  # io.UnsupportedOperation is both
        return None
    return st.st_size if stat.S_ISREG(st.st_mode) else None


def reader_of(raw: IO[bytes]) -> Callable[[int], bytes]:
    """The stream's `read1` where it has one: a single read of the file, so
    that a signal that arrives while the program waits for input (a pipe)
    is handled at once rather than after a whole block has come in."""
    read1 = getattr(raw, "read1", None)
    return read1 if callable(read1) else raw.read


_NOT_SPACE = re.compile(r"[^ \t\n\r]")
# Strings, and the numbers outside them; a number with a fraction or an
# exponent is a float, which has no limit on digits.
_TOKEN = re.compile(r'"(?:[^"\\]|\\.)*"|-?\d+(?P<fraction>(?:\.\d+)?(?:[eE][-+]?\d+)?)')
_JSON_KIND = {list: "an array", str: "a string", int: "a number", float: "a number", bool: "a boolean"}


class JsonDocuments:
    """The JSON objects of a binary input, one at a time: either one JSON
    array of objects, or objects one after another (JSON Lines, or any
    whitespace between them). The form is told from the first character.

    The text is decoded as UTF-8 (a byte-order mark is dropped) and held in
    a buffer that keeps about READ_BLOCK characters ahead of the document
    being decoded, so memory does not grow with the input; a document longer
    than that grows the buffer to its own size. Every failure is a CliError
    that names the input and the line and column."""

    def __init__(self, raw: IO[bytes], name: str) -> None:
        self.name = name
        self.count = 0
        self.bytes_read = 0
        self._read = reader_of(raw)
        self._utf8 = codecs.getincrementaldecoder("utf-8-sig")("strict")
        self._decoder = json.JSONDecoder()
        # How much deeper than MAX_NESTING the decoder reads; found on first use.
        self._excess: Optional[int] = None
        self._buf = ""
        self._pos = 0
        self._eof = False
        # Where the buffer begins: lines passed before it, and the column of
        # its first character when it begins inside a line.
        self._lines_before = 0
        self._column_before = 0

    def __iter__(self) -> Iterator[dict[str, Any]]:
        first = self._skip_space()
        if first is None:
            return
        if first != "[":
            while self._skip_space() is not None:
                yield self._next_object()
                yield from self._scanned(False)
            return
        self._pos += 1
        if self._skip_space() == "]":
            self._pos += 1
        else:
            while True:
                yield self._next_object()
                yield from self._scanned(True)
                c = self._skip_space()
                if c == ",":
                    self._pos += 1
                    self._skip_space()
                    continue
                if c == "]":
                    self._pos += 1
                    break
                self._fail("Expecting ',' delimiter" if c else "the array is not closed with ']'", self._pos)
        if self._skip_space() is not None:
            self._fail("Extra data after the array", self._pos)

    # -- values -------------------------------------------------------------
    def _next_object(self) -> dict[str, Any]:
        if self._excess is None:
            # Measured here, so that the probe's raw_decode runs at the depth
            # of the stack at which _decode's does.
            self._excess = self._deepest() - MAX_NESTING
        start = self._pos
        while True:
            self._fill(READ_BLOCK)
            start = self._pos
            try:
                value, end = self._decode()
            except json.JSONDecodeError as exc:
                if not self._eof and (
                    exc.pos >= len(self._buf) - TAIL_MARGIN or exc.msg.startswith("Unterminated string")
                ):
                    # The document may go on beyond the buffer: read more.
                    self._fill(2 * (len(self._buf) - self._pos) + READ_BLOCK)
                    continue
                hint = " (expected JSON Lines or a JSON array of objects)" if self.count == 0 else ""
                self._fail(exc.msg + hint, exc.pos)
            except RecursionError:
                deepest = MAX_NESTING + min(self._excess, 0)
                self._fail(f"document {self.count + 1:,} is nested too deeply (more than {deepest:,} levels)", start)
            except ValueError as exc:
                self._fail_long_integer(exc, start)
            break
        self.count += 1
        if type(value) is not dict:
            kind = "null" if value is None else _JSON_KIND.get(type(value), type(value).__name__)
            self._fail(f"document {self.count:,} is {kind}, not a JSON object", start)
        self._pos = end
        return value

    def _scanned(self, array: bool) -> Iterator[dict[str, Any]]:
        """The objects that follow the one just decoded and lie whole in the
        buffer, decoded by the coder's native scanner as raw_decode decodes
        them; it stops before anything else (which the loop above meets),
        among them nesting deeper than 200 levels and integers longer than
        the interpreter converts."""
        from velm_coder.coder import __segments__

        objects, end = __segments__.scan_objects(self._buf, self._pos, array)
        self._pos = end
        for value in objects:
            self.count += 1
            yield value

    def _decode(self) -> tuple[Any, int]:
        """The next value, nested no deeper than MAX_NESTING: where the
        host's decoder would read deeper at this depth of the stack, the
        recursion limit is lowered by the difference while it runs."""
        excess = self._excess or 0
        if excess <= 0:
            return self._decoder.raw_decode(self._buf, self._pos)
        limit = sys.getrecursionlimit()
        sys.setrecursionlimit(limit - excess)
        try:
            return self._decoder.raw_decode(self._buf, self._pos)
        finally:
            sys.setrecursionlimit(limit)

    def _deepest(self) -> int:
        """The deepest nesting that the decoder reads when called from the
        caller's frame (the depth of _decode's call of it)."""
        reads, fails = 0, sys.getrecursionlimit() + 1
        while fails - reads > 1:
            depth = (reads + fails) // 2
            try:
                self._decoder.raw_decode("[" * depth + "]" * depth)
                reads = depth
            except RecursionError:
                fails = depth
        return reads

    def _fail_long_integer(self, exc: ValueError, start: int) -> NoReturn:
        """The host's decoder refuses an integer of more digits than the
        interpreter converts (sys.get_int_max_str_digits()) with a ValueError
        that does not say where: the first such integer from the document's
        start is the one."""
        limit = sys.get_int_max_str_digits()
        if limit:
            for token in _TOKEN.finditer(self._buf, start):
                text = token.group()
                if text[0] != '"' and not token.group("fraction") and len(text.lstrip("-")) > limit:
                    self._fail(
                        f"document {self.count + 1:,} has an integer of {len(text.lstrip('-')):,} digits,"
                        f" more than the {limit:,} that Python converts",
                        token.start(),
                    )
        self._fail(f"document {self.count + 1:,}: {exc}", start)

    def _skip_space(self) -> Optional[str]:
        """Moves past white space; returns the next character, None at the end."""
        while True:
            found = _NOT_SPACE.search(self._buf, self._pos)
            if found:
                self._pos = found.start()
                return self._buf[self._pos]
            self._pos = len(self._buf)
            if self._eof:
                return None
            self._fill(READ_BLOCK)

    # -- buffer -------------------------------------------------------------
    def _fill(self, ahead: int) -> None:
        """Reads until `ahead` characters follow the cursor or the input ends."""
        if self._eof or len(self._buf) - self._pos >= ahead:
            return
        pieces = [self._drop_consumed()]
        have = len(pieces[0])
        while have < ahead and not self._eof:
            try:
                block = self._read(READ_BLOCK)
            except OSError as exc:
                raise CliError(f"{self.name}: {os_reason(exc)}") from exc
            if self.bytes_read == 0 and block[:2] == GZIP_MAGIC:
                raise CliError(f"{self.name}: is gzip data, not JSON text (already packed?)")
            pending = len(self._utf8.getstate()[0])
            try:
                text = self._utf8.decode(block, final=not block)
            except UnicodeDecodeError as exc:
                offset = self.bytes_read - pending + exc.start
                bad = exc.object[exc.start : exc.start + 1]
                what = f"byte 0x{bad.hex()}" if bad else "an incomplete character"
                raise CliError(f"{self.name}: not UTF-8 text: {what} at byte offset {offset:,}") from None
            self.bytes_read += len(block)
            self._eof = not block
            pieces.append(text)
            have += len(text)
        self._buf = "".join(pieces)
        self._pos = 0

    def _drop_consumed(self) -> str:
        dropped = self._buf[: self._pos]
        newlines = dropped.count("\n")
        if newlines:
            self._lines_before += newlines
            self._column_before = len(dropped) - dropped.rfind("\n") - 1
        else:
            self._column_before += len(dropped)
        return self._buf[self._pos :]

    def _fail(self, message: str, pos: int) -> NoReturn:
        line = self._lines_before + self._buf.count("\n", 0, pos) + 1
        last_newline = self._buf.rfind("\n", 0, pos)
        column = pos - last_newline if last_newline >= 0 else self._column_before + pos + 1
        raise CliError(f"{self.name}: line {line:,} column {column:,}: {message}")
