"""The status line shown on a terminal while a command works."""

from __future__ import annotations

import time
from collections.abc import Callable
from typing import Optional, TextIO

from velm_coder.cli.base import plural

# Progress shows once work has taken this long, redrawn at this interval.
PROGRESS_DELAY = 1.0
PROGRESS_INTERVAL = 0.25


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
