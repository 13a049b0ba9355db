"""What every part of the command line shares: the standard streams, the
failures reported as one line, and how a count or an exception is worded."""

from __future__ import annotations

import contextlib
import os
import select
import signal
import zlib
from collections.abc import Iterator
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


# The read end of the pipe that every signal with a handler in Python writes
# a byte to while a command runs (signal.set_wakeup_fd), or None.
_wakeup_fd: Optional[int] = None


@contextlib.contextmanager
def signal_wakeup() -> Iterator[None]:
    """While the block runs, the arrival of a signal is also a byte in a
    pipe, which the waits for input watch (wait_readable). The interpreter
    runs a signal's handler between two steps of Python code; a signal that
    arrives after the last such step and before a read of a pipe begins
    would otherwise leave the read waiting, its handler not run, for input
    that may never come (pack with its input left open, interrupted).

    Only in the main thread, and only where no other wakeup fd is set (its
    owner reads it); otherwise waits are plain reads."""
    global _wakeup_fd
    if _wakeup_fd is not None:  # a command run from inside another
        yield
        return
    r, w = os.pipe()
    try:
        os.set_blocking(r, False)
        os.set_blocking(w, False)
        previous = signal.set_wakeup_fd(w, warn_on_full_buffer=False)
    except (OSError, ValueError):  # ValueError: not the main thread
        os.close(r)
        os.close(w)
        yield
        return
    if previous != -1:
        signal.set_wakeup_fd(previous)
        os.close(r)
        os.close(w)
        yield
        return
    _wakeup_fd = r
    try:
        yield
    finally:
        signal.set_wakeup_fd(-1)
        _wakeup_fd = None
        os.close(r)
        os.close(w)


def wait_readable(fd: int) -> None:
    """Waits until `fd` has input, its end or an error (the read that
    follows tells which), running the handler of every signal that arrives
    meanwhile, or arrived just before: a handler that raises (a termination
    signal's) ends the wait with its exception."""
    wakeup = _wakeup_fd
    if wakeup is None:
        return
    poller = select.poll()
    poller.register(fd, select.POLLIN)
    poller.register(wakeup, select.POLLIN)
    while True:
        # A signal's handler runs as the poll returns (woken by the byte,
        # or interrupted): the loop goes on only if it did not raise.
        if any(ready == fd for ready, _ in poller.poll()):
            return
        with contextlib.suppress(BlockingIOError):
            while os.read(wakeup, 256):
                pass
