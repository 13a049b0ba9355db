"""What every part of the command line shares: the standard streams, the
failures reported as one line, and how a count or an exception is worded."""

from __future__ import annotations

import zlib
from dataclasses import dataclass
from typing import IO, Optional, TextIO

STDIO = "-"
STDIN_NAME = "<stdin>"

# The deepest nesting of a document (its own object counts as one level) that
# `cat` and `check` read back: the record reader hands such documents to the
# host's JSON decoder, whose depth is bound by the recursion limit, and it
# runs a few frames deeper than `pack`'s reading of its input. `pack` refuses
# anything deeper, so that it never writes what its own readers report as
# damaged.
MAX_NESTING = 989


@dataclass
class Streams:
    stdin: IO[bytes]
    stdout: IO[bytes]
    stderr: TextIO


class CliError(Exception):
    """A failure reported as one line on stderr, with an exit status."""

    def __init__(self, message: str, status: int = 1) -> None:
        super().__init__(message)
        self.status = status


class OutputError(CliError):
    """The output failed (a full disk, a device that takes nothing): the
    command ends there, whatever inputs remain."""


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
