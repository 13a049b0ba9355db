"""The command line: pack JSON documents into record content, read it back,
check a file.

    velm-coder pack INPUT... -o OUTPUT    JSON Lines or JSON arrays -> record content
    velm-coder cat [FILE]                 record content -> JSON Lines on stdout
    velm-coder check FILE...              read a file through and report on it

Also run as ``python3 -m velm_coder``. Exit status: 0 on success (for
``check``: every file clean), 1 for bad or damaged input and failed output,
2 for usage errors, 128 plus the signal's number when interrupted.
"""

from __future__ import annotations

import argparse
import codecs
import contextlib
import json
import os
import re
import signal
import stat
import sys
import tempfile
import time
import zlib
from collections.abc import Callable, Iterator, Mapping
from dataclasses import dataclass, field
from types import FrameType
from typing import IO, Any, NoReturn, Optional, TextIO

from velm_coder import __version__

STDIO = "-"
STDIN_NAME = "<stdin>"

# Input is read and decoded in blocks of this many bytes, and a document is
# decoded only with at least this much text ahead of it (or the end of the
# input), so that only documents longer than that are ever decoded twice.
READ_BLOCK = 1 << 18
# Compressed bytes are read in blocks of this size; inflating one block
# yields at most INFLATE_STEP bytes at a time, so that a member that
# expands a thousandfold still needs no more memory than that.
MEMBER_BLOCK = 1 << 18
INFLATE_STEP = 1 << 20
# A decoding failure this close to the end of the buffered text may only
# mean that the document goes on in the part not yet read.
TAIL_MARGIN = 16

GZIP_MAGIC = b"\x1f\x8b"
# Progress shows once work has taken this long, redrawn at this interval.
PROGRESS_DELAY = 1.0
PROGRESS_INTERVAL = 0.25


class CliError(Exception):
    """A failure reported as one line on stderr, with an exit status."""

    def __init__(self, message: str, status: int = 1) -> None:
        super().__init__(message)
        self.status = status


class UsageError(CliError):
    def __init__(self, message: str, usage: str = "") -> None:
        super().__init__(message, 2)
        self.usage = usage


class Interrupted(BaseException):
    """Raised from the handler of a termination signal, so that cleanup runs."""

    def __init__(self, signum: int) -> None:
        super().__init__(signum)
        self.signum = signum


def plural(n: int, word: str, words: Optional[str] = None) -> str:
    return f"{n:,} {word if n == 1 else (words or word + 's')}"


def os_reason(exc: OSError) -> str:
    return exc.strerror or str(exc)


def describe_exception(exc: BaseException) -> str:
    if isinstance(exc, OSError) and exc.strerror:
        return exc.strerror
    if isinstance(exc, RecursionError):
        return "nesting too deep"
    if isinstance(exc, MemoryError):
        return "out of memory"
    text = str(exc)
    if isinstance(exc, (ValueError, EOFError, OSError, zlib.error)) and text:
        return text
    return f"{type(exc).__name__}: {text}" if text else type(exc).__name__


# ---------------------------------------------------------------------------
# Progress
# ---------------------------------------------------------------------------


class Progress:
    """A status line on a terminal, redrawn at most every `interval` seconds
    once the work has taken longer than `delay`; nothing when `stream` is not
    a terminal."""

    def __init__(
        self,
        stream: TextIO,
        verb: str,
        *,
        enabled: Optional[bool] = None,
        clock: Callable[[], float] = time.monotonic,
        delay: Optional[float] = None,
        interval: Optional[float] = None,
    ) -> None:
        if enabled is None:
            isatty = getattr(stream, "isatty", None)
            enabled = bool(isatty and isatty())
        self._stream = stream
        self._verb = verb
        self._enabled = enabled
        self._clock = clock
        self._start = clock()
        self._next = self._start + (PROGRESS_DELAY if delay is None else delay)
        self._interval = PROGRESS_INTERVAL if interval is None else interval
        self._width = 0

    def update(self, records: int, nbytes: int) -> None:
        if not self._enabled:
            return
        now = self._clock()
        if now < self._next:
            return
        self._next = now + self._interval
        elapsed = max(now - self._start, 1e-9)
        line = (
            f"{self._verb}: {plural(records, 'document')}, {nbytes / 1e6:,.1f} MB"
            f" ({nbytes / 1e6 / elapsed:,.1f} MB/s)"
        )
        self._draw(line)

    def done(self) -> None:
        if self._width:
            self._draw("")
            self._width = 0

    def _draw(self, line: str) -> None:
        pad = " " * max(self._width - len(line), 0)
        self._stream.write("\r" + line + pad + ("\r" if not line else ""))
        self._stream.flush()
        self._width = len(line)


# ---------------------------------------------------------------------------
# Reading JSON documents
# ---------------------------------------------------------------------------


def reader_of(raw: IO[bytes]) -> Callable[[int], bytes]:
    """The stream's `read1` where it has one: a single read of the file, so
    that a signal that arrives while the program waits for input (a pipe)
    is handled at once rather than after a whole block has come in."""
    read1 = getattr(raw, "read1", None)
    return read1 if callable(read1) else raw.read


_NOT_SPACE = re.compile(r"[^ \t\n\r]")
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
            return
        self._pos += 1
        if self._skip_space() == "]":
            self._pos += 1
        else:
            while True:
                yield self._next_object()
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
        start = self._pos
        while True:
            self._fill(READ_BLOCK)
            start = self._pos
            try:
                value, end = self._decoder.raw_decode(self._buf, self._pos)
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
                self._fail(f"document {self.count + 1:,} is nested too deeply", start)
            break
        self.count += 1
        if type(value) is not dict:
            kind = "null" if value is None else _JSON_KIND.get(type(value), type(value).__name__)
            self._fail(f"document {self.count:,} is {kind}, not a JSON object", start)
        self._pos = end
        return value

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


# ---------------------------------------------------------------------------
# Writing: atomic output
# ---------------------------------------------------------------------------


class NamedSink:
    """What the coder writes to: the output file under the name the gzip
    header should carry (the final name, not the temporary one), with write
    errors reported against that name."""

    def __init__(self, raw: IO[bytes], name: str, shown: str) -> None:
        self._raw = raw
        self.name = name
        self._shown = shown
        self.size = 0
        self._abandoned = False

    def abandon(self) -> None:
        """Refuses every later write: a coder dropped with its segment open
        would otherwise finish the gzip member on the output after a
        failure."""
        self._abandoned = True

    def write(self, data: bytes) -> int:
        if self._abandoned:
            raise ValueError("the output was abandoned")
        try:
            self._raw.write(data)
        except BrokenPipeError:
            raise
        except OSError as exc:
            raise CliError(f"{self._shown}: {os_reason(exc)}") from exc
        self.size += len(data)
        return len(data)

    def flush(self) -> None:
        try:
            self._raw.flush()
        except BrokenPipeError:
            raise
        except OSError as exc:
            raise CliError(f"{self._shown}: {os_reason(exc)}") from exc


def _new_file_mode() -> int:
    umask = os.umask(0)
    os.umask(umask)
    return 0o666 & ~umask


@contextlib.contextmanager
def atomic_output(path: str) -> Iterator[IO[bytes]]:
    """A file that replaces `path` only when the block completes: written
    under a temporary name in the same folder, flushed to disk, then renamed
    over `path`. On any exception (a signal's included) the temporary file is
    removed and `path` is left as it was. A symbolic link at `path` is
    followed, so that its target is the file replaced."""
    target = os.path.realpath(path)
    folder, base = os.path.split(target)
    try:
        mode = stat.S_IMODE(os.stat(target).st_mode)
    except FileNotFoundError:
        mode = _new_file_mode()
    except OSError as exc:
        raise CliError(f"{path}: {os_reason(exc)}") from exc
    try:
        fd, temp = tempfile.mkstemp(prefix=f".{base}.", suffix=".tmp", dir=folder)
    except OSError as exc:
        raise CliError(f"{path}: {os_reason(exc)}") from exc
    try:
        with os.fdopen(fd, "wb") as f:
            yield f
            f.flush()
            os.fsync(f.fileno())
        os.chmod(temp, mode)
        os.replace(temp, target)
    except BaseException as exc:
        with contextlib.suppress(OSError):
            os.unlink(temp)
        if isinstance(exc, OSError):
            raise CliError(f"{path}: {os_reason(exc)}") from exc
        raise
    # The rename itself reaches the disk with the folder's entry.
    with contextlib.suppress(OSError):
        dir_fd = os.open(folder, os.O_RDONLY)
        try:
            os.fsync(dir_fd)
        finally:
            os.close(dir_fd)


# ---------------------------------------------------------------------------
# Reading: one gzip member at a time
# ---------------------------------------------------------------------------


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


# ---------------------------------------------------------------------------
# Reading segments with the coder
# ---------------------------------------------------------------------------


@dataclass
class SegmentResult:
    member: GzipMember
    documents: int = 0
    repairs: list[Mapping[str, object]] = field(default_factory=list)
    error: Optional[BaseException] = None


def describe_repair(segment: int, entry: Mapping[str, object]) -> str:
    """One repair of the error log: where, the text replaced (the scanned
    text less the separators after it, which stay), and why."""
    replaced = str(entry.get("info_2", "")).rstrip(",]}{ ")
    return (
        f"segment {segment}, record {entry.get('no')}: replaced {json.dumps(replaced, ensure_ascii=False)}"
        f" with {entry.get('info_3')} ({entry.get('info_1')})"
    )


def read_segments(
    raw: IO[bytes],
    name: str,
    on_document: Callable[[Any], None],
    on_repair: Callable[[int, Mapping[str, object]], None],
    progress: Progress,
) -> tuple[GzipMembers, list[SegmentResult]]:
    """Reads every segment of a record-content stream, each with a new
    `Coder` over one gzip member; calls `on_document` for each document and
    `on_repair` for each repair, as they come."""
    from velm_coder.coder import Coder
    from velm_engine import Document

    members = GzipMembers(raw, name)
    results: list[SegmentResult] = []
    total = 0
    for member in members:
        result = SegmentResult(member)
        results.append(result)
        coder = Coder(Document)
        log = coder.error_log
        reported = 0
        documents = coder.parse_content(member)
        while True:
            try:
                doc = next(documents)
            except StopIteration:
                break
            except Exception as exc:  # the host's reading errors, whatever they are
                result.error = exc
                break
            finally:
                while reported < len(log):
                    result.repairs.append(log[reported])
                    on_repair(member.index, log[reported])
                    reported += 1
            result.documents += 1
            total += 1
            on_document(doc)
            progress.update(total, members.bytes_read)
        documents.close()
    return members, results


def segment_problems(name: str, results: list[SegmentResult], members: GzipMembers) -> list[str]:
    """What went wrong in reading, one line each, in file order."""
    lines = []
    for r in results:
        m = r.member
        where = f"{name}: segment {m.index}"
        if r.error is not None:
            lines.append(f"{where}, record {r.documents + 1:,}: {describe_exception(r.error)}")
        elif m.fault:
            lines.append(f"{where}: {m.fault}")
    if members.broken:
        lines.append(f"{name}: the rest of the file cannot be read past the damaged member")
    if members.trailing:
        what = "not gzip data" if not results else f"{plural(members.trailing, 'byte')} of data that is not gzip after the last member"
        lines.append(f"{name}: {what}")
    return lines


# ---------------------------------------------------------------------------
# Commands
# ---------------------------------------------------------------------------


@dataclass
class Streams:
    stdin: IO[bytes]
    stdout: IO[bytes]
    stderr: TextIO


@contextlib.contextmanager
def open_input(path: str, streams: Streams, *, compressed: bool = False) -> Iterator[tuple[IO[bytes], str]]:
    if path == STDIO:
        if compressed and streams.stdin.isatty():
            raise UsageError("refusing to read compressed data from a terminal (give a FILE)")
        yield streams.stdin, STDIN_NAME
        return
    try:
        f = open(path, "rb")
    except OSError as exc:
        raise CliError(f"{path}: {os_reason(exc)}") from exc
    with f:
        yield f, path


def _same_file(path: str, other: str) -> bool:
    try:
        return os.path.samefile(path, other)
    except OSError:
        return False


def _stdin_is(path: str, stdin: IO[bytes]) -> bool:
    try:
        return os.path.samestat(os.fstat(stdin.fileno()), os.stat(path))
    except (OSError, ValueError, AttributeError):
        return False


def cmd_pack(args: argparse.Namespace, streams: Streams) -> int:
    from velm_coder.coder import Coder
    from velm_engine import Document

    inputs: list[str] = args.inputs or [STDIO]
    output: str = args.output
    if inputs.count(STDIO) > 1:
        raise UsageError("stdin ('-') can be read only once")
    if output == STDIO:
        if streams.stdout.isatty():
            raise UsageError("refusing to write compressed data to a terminal (give -o FILE)")
    else:
        if os.path.isdir(output):
            raise UsageError(f"{output}: is a directory")
        for path in inputs:
            if path == STDIO and _stdin_is(output, streams.stdin) or path != STDIO and _same_file(path, output):
                raise UsageError(f"{output}: is also an input; refusing to overwrite it")

    shown = "<stdout>" if output == STDIO else output
    progress = Progress(streams.stderr, "packing")
    with contextlib.ExitStack() as stack:
        if output == STDIO:
            sink = NamedSink(streams.stdout, "", shown)
        else:
            sink = NamedSink(stack.enter_context(atomic_output(output)), output, shown)
        stack.callback(lambda: sink.abandon() if not finished else None)
        finished = False
        coder = Coder(Document)
        count = 0
        read_before = 0
        names = []
        for path in inputs:
            with open_input(path, streams) as (raw, name):
                names.append(name)
                source = JsonDocuments(raw, name)
                for display in source:
                    try:
                        coder.append_content(Document.from_display(**display), sink)
                    except CliError:
                        raise
                    except Exception as exc:
                        raise CliError(
                            f"{name}: document {source.count:,} cannot be stored: {describe_exception(exc)}"
                        ) from exc
                    count += 1
                    progress.update(count, read_before + source.bytes_read)
                read_before += source.bytes_read
        if count == 0:
            # An empty list makes no gzip member at all: a file of no bytes,
            # which gzip tools refuse. Nothing is written instead.
            raise CliError(f"{', '.join(names)}: no documents; nothing written (an empty list makes no gzip member)")
        coder.encode([], sink)  # closes the segment with "]" and ends the member
        sink.flush()
        finished = True
    progress.done()
    if streams.stderr.isatty():
        streams.stderr.write(f"{shown}: {plural(count, 'document')} packed into {plural(sink.size, 'byte')}\n")
    return 0


def _json_line(display: Any) -> bytes:
    try:
        return (json.dumps(display, ensure_ascii=False) + "\n").encode()
    except UnicodeEncodeError:
        # A lone surrogate (written as \udXXX in the stored text) cannot be
        # UTF-8: that record is written with escapes instead.
        return (json.dumps(display) + "\n").encode()


def cmd_cat(args: argparse.Namespace, streams: Streams) -> int:
    out = streams.stdout

    def on_document(doc: Any) -> None:
        out.write(_json_line(doc.get_display_data(show_hidden=True)))

    def on_repair(segment: int, entry: Mapping[str, object]) -> None:
        out.flush()
        streams.stderr.write(f"{name}: {describe_repair(segment, entry)}\n")

    with open_input(args.file, streams, compressed=True) as (raw, name):
        progress = Progress(streams.stderr, "reading")
        members, results = read_segments(raw, name, on_document, on_repair, progress)
        progress.done()
    out.flush()
    problems = segment_problems(name, results, members)
    if len(results) > 1 or problems:
        documents = sum(r.documents for r in results)
        streams.stderr.write(
            f"{name}: {plural(documents, 'document')} read from {plural(len(results), 'segment')}\n"
        )
    for line in problems:
        streams.stderr.write(line + "\n")
    return 1 if problems else 0


def check_one(path: str, streams: Streams) -> bool:
    report: list[str] = []

    def on_repair(segment: int, entry: Mapping[str, object]) -> None:
        report.append("  " + describe_repair(segment, entry))

    with open_input(path, streams, compressed=True) as (raw, name):
        progress = Progress(streams.stderr, f"checking {name}")
        members, results = read_segments(raw, name, lambda doc: None, on_repair, progress)
        progress.done()
    problems = segment_problems(name, results, members)
    notes = []
    for r in results:
        m = r.member
        if r.error is None and m.complete and m.first_byte != b"[":
            notes.append(f"segment {m.index} does not begin with '['")
        if r.error is None and m.complete and m.last_byte != b"]":
            notes.append(f"segment {m.index} is not closed with ']' (its writer did not finish)")
    documents = sum(r.documents for r in results)
    repairs = sum(len(r.repairs) for r in results)
    compressed = sum(r.member.compressed for r in results)
    uncompressed = sum(r.member.uncompressed for r in results)
    intact = all(r.member.complete for r in results) and not members.broken
    clean = intact and not members.trailing and not problems and not notes and repairs == 0
    w = streams.stdout.write
    lines = [
        f"{name}: {'clean' if clean else 'NOT clean'}",
        f"  {plural(documents, 'document')} in {plural(len(results), 'segment')}"
        f" ({plural(len(results), 'gzip member')})",
        f"  {plural(repairs, 'repair')}",
        f"  {plural(members.bytes_read, 'byte')} compressed, {plural(uncompressed, 'byte')} uncompressed"
        + ("" if intact else " as far as it could be read")
        + (f" (ratio {uncompressed / compressed:.2f})" if compressed and intact else ""),
        "  every CRC-32 and length holds" if intact else "  NOT every CRC-32 and length holds",
    ]
    if not results and not members.trailing:
        lines.append("  an empty file: no gzip member at all (what an empty list leaves)")
    lines += report
    lines += ["  " + p.split(": ", 1)[1] for p in problems]
    lines += ["  " + n for n in notes]
    w("\n".join(lines).encode() + b"\n")
    streams.stdout.flush()
    return clean


def cmd_check(args: argparse.Namespace, streams: Streams) -> int:
    status = 0
    for path in args.files:
        try:
            clean = check_one(path, streams)
        except UsageError:
            raise
        except CliError as exc:
            streams.stderr.write(f"{args.prog}: {exc}\n")
            clean = False
        if not clean:
            status = 1
    return status


# ---------------------------------------------------------------------------
# Entry
# ---------------------------------------------------------------------------


class Parser(argparse.ArgumentParser):
    def error(self, message: str) -> NoReturn:
        raise UsageError(message, self.format_usage())


def build_parser(prog: str) -> argparse.ArgumentParser:
    parser = Parser(prog=prog, description=__doc__.split("\n\n")[0] if __doc__ else None)
    parser.set_defaults(prog=prog)
    parser.add_argument("--version", action="version", version=f"%(prog)s {__version__}")
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", required=True, parser_class=Parser)

    pack = commands.add_parser(
        "pack",
        help="store JSON documents as record content",
        description="Stores the JSON objects of the inputs (JSON Lines, or a JSON array of objects) as the "
        "records of one segment in one gzip member. The output is replaced only once it is complete.",
    )
    pack.add_argument("inputs", nargs="*", metavar="INPUT", help="JSON files; '-' or none for stdin")
    pack.add_argument("-o", "--output", required=True, metavar="OUTPUT", help="the file to write; '-' for stdout")
    pack.set_defaults(run=cmd_pack)

    cat = commands.add_parser(
        "cat",
        help="print the documents of record content as JSON Lines",
        description="Prints every document of every segment as one line of JSON on stdout; repairs and "
        "errors go to stderr.",
    )
    cat.add_argument("file", nargs="?", default=STDIO, metavar="FILE", help="record content; '-' or none for stdin")
    cat.set_defaults(run=cmd_cat)

    check = commands.add_parser(
        "check",
        help="read record content through and report on it",
        description="Reads each file through and reports its documents, segments, repairs and sizes and "
        "whether every CRC-32 and length holds. Exit status 0 when every file is clean.",
    )
    check.add_argument("files", nargs="+", metavar="FILE", help="record content; '-' for stdin")
    check.set_defaults(run=cmd_check)
    return parser


def _raise_interrupted(signum: int, frame: Optional[FrameType]) -> None:
    raise Interrupted(signum)


@contextlib.contextmanager
def _signals_interrupt() -> Iterator[None]:
    """Termination signals raise Interrupted while the block runs, so that
    cleanup (a temporary file's removal) runs before the process ends."""
    saved = {}
    for signum in (signal.SIGTERM, signal.SIGHUP):
        try:
            if signal.getsignal(signum) is signal.SIG_DFL:
                saved[signum] = signal.signal(signum, _raise_interrupted)
        except ValueError:  # not the main thread
            pass
    try:
        yield
    finally:
        for signum, handler in saved.items():
            signal.signal(signum, handler)


def _quiet_stdout() -> None:
    # The reader went away: later flushes (at exit too) must not complain.
    with contextlib.suppress(OSError, ValueError, AttributeError):
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        os.close(devnull)


def main(
    argv: Optional[list[str]] = None,
    *,
    prog: Optional[str] = None,
    stdin: Optional[IO[bytes]] = None,
    stdout: Optional[IO[bytes]] = None,
    stderr: Optional[TextIO] = None,
) -> int:
    """Runs the command line; returns the exit status."""
    if prog is None:
        prog = "velm-coder"
    streams = Streams(
        stdin if stdin is not None else sys.stdin.buffer,
        stdout if stdout is not None else sys.stdout.buffer,
        stderr if stderr is not None else sys.stderr,
    )
    parser = build_parser(prog)
    try:
        with _signals_interrupt():
            try:
                args = parser.parse_args(argv)
            except SystemExit as exc:  # --help, --version
                return exc.code if isinstance(exc.code, int) else 0
            run: Callable[[argparse.Namespace, Streams], int] = args.run
            return run(args, streams)
    except CliError as exc:
        if isinstance(exc, UsageError) and exc.usage:
            streams.stderr.write(exc.usage)
        streams.stderr.write(f"{prog}: {'error: ' if isinstance(exc, UsageError) else ''}{exc}\n")
        return exc.status
    except BrokenPipeError:
        if stdout is None:
            _quiet_stdout()
        return 128 + signal.SIGPIPE
    except KeyboardInterrupt:
        streams.stderr.write(f"{prog}: interrupted\n")
        return 128 + signal.SIGINT
    except Interrupted as exc:
        streams.stderr.write(f"{prog}: interrupted\n")
        return 128 + exc.signum
    except RecursionError:
        streams.stderr.write(f"{prog}: nesting too deep\n")
        return 1


def run() -> NoReturn:
    """The console script."""
    sys.exit(main())
