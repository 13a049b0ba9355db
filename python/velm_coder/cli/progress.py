"""The status line shown on a terminal while a command works."""

from __future__ import annotations

import time
from collections.abc import Callable
from typing import Optional, TextIO

from velm_coder.cli.base import plural

# Progress shows once work has taken this long, redrawn at this interval.
PROGRESS_DELAY = 1.0
PROGRESS_INTERVAL = 0.25


def duration(seconds: float) -> str:
    """Hours, minutes and seconds as a clock shows them: 0:07, 12:30, 1:02:03."""
    s = int(seconds + 0.5)
    hours, rest = divmod(s, 3600)
    minutes, s = divmod(rest, 60)
    return f"{hours}:{minutes:02}:{s:02}" if hours else f"{minutes}:{s:02}"


class Progress:
    """A status line on a terminal, redrawn at most every `interval` seconds
    once the work has taken longer than `delay`; nothing when `stream` is not
    a terminal. It counts documents and megabytes (10**6 bytes) of input, with
    the rate; with the input's `total` size, also the share done and the time
    left at the rate so far. Used as a context manager, the line is wiped
    however the block ends, an interrupt's included."""

    def __init__(
        self,
        stream: TextIO,
        verb: str,
        *,
        total: Optional[int] = None,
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
        self._total = total
        self._enabled = enabled
        self._clock = clock
        self._start = clock()
        self._next = self._start + (PROGRESS_DELAY if delay is None else delay)
        self._interval = PROGRESS_INTERVAL if interval is None else interval
        self._width = 0

    @property
    def enabled(self) -> bool:
        """Whether the line is shown at all (on a terminal)."""
        return self._enabled

    def __enter__(self) -> Progress:
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.done()

    def update(self, documents: int, nbytes: int) -> None:
        if not self._enabled:
            return
        now = self._clock()
        if now < self._next:
            return
        self._next = now + self._interval
        self._draw(self.line(documents, nbytes, max(now - self._start, 1e-9)))

    def line(self, documents: int, nbytes: int, elapsed: float) -> str:
        rate = nbytes / elapsed
        text = (
            f"{self._verb}: {plural(documents, 'document')}, {nbytes / 1e6:,.1f} MB of input"
            f" ({rate / 1e6:,.1f} MB/s)"
        )
        if self._total:
            done = min(nbytes / self._total, 1.0)
            text += f", {done:.0%}"
            if nbytes and rate > 0:
                text += f", {duration(max(self._total - nbytes, 0) / rate)} left"
        return text

    def done(self) -> None:
        if self._width:
            self._draw("")
            self._width = 0

    def _draw(self, line: str) -> None:
        pad = " " * max(self._width - len(line), 0)
        self._stream.write("\r" + line + pad + ("\r" if not line else ""))
        self._stream.flush()
        self._width = len(line)
