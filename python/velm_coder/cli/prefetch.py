"""Reading ahead in a thread: `pack` decodes its JSON input while the coder
deflates (which lets other threads run), so that the two overlap."""

from __future__ import annotations

import contextlib
import os
import queue
import stat
import sys
import threading
from collections.abc import Callable, Iterable, Iterator
from typing import IO, TypeVar, Union

T = TypeVar("T")

# Items are handed over in batches of about this many input bytes (or
# BATCH_ITEMS items), at most DEPTH batches ahead: memory stays bounded by a
# few megabytes and the longest item.
BATCH_BYTES = 1 << 18
BATCH_ITEMS = 256
DEPTH = 2
SWITCH_INTERVAL = 0.0005

_End = object()


class _Failure:
    def __init__(self, exc: BaseException) -> None:
        self.exc = exc


def in_background(items: Iterable[T], consumed: Callable[[], int]) -> Iterator[T]:
    """The items of `items`, in order, taken from it by a thread of its own
    a few batches ahead; `consumed` tells how many input bytes the items
    taken so far came from. An exception raised by `items` is raised here
    after the items before it. Leaving the iteration early stops the
    thread at its next hand-over (one blocked reading its input ends with
    the process, as a daemon)."""
    hand_over: queue.Queue[Union[list[T], _Failure, object]] = queue.Queue(DEPTH)
    stop = threading.Event()

    def put(value: Union[list[T], _Failure, object]) -> bool:
        while not stop.is_set():
            try:
                hand_over.put(value, timeout=0.1)
                return True
            except queue.Full:
                pass
        return False

    def run() -> None:
        batch: list[T] = []
        try:
            mark = consumed()
            for item in items:
                batch.append(item)
                if len(batch) >= BATCH_ITEMS or consumed() - mark >= BATCH_BYTES:
                    if not put(batch):
                        return
                    batch, mark = [], consumed()
            if put(batch):
                batch = []
                put(_End)
        except BaseException as exc:  # handed to the consumer, raised there after the items before it
            if put(batch):
                put(_Failure(exc))

    thread = threading.Thread(target=run, name="velm-coder input", daemon=True)
    # The coder takes the GIL back after each deflate: it waits for the
    # decoding thread to give it up at most this long (5 ms by default, a
    # tenth of the time of a deflate step).
    interval = sys.getswitchinterval()
    sys.setswitchinterval(min(interval, SWITCH_INTERVAL))
    thread.start()
    try:
        while True:
            got = hand_over.get()
            if got is _End:
                break
            if isinstance(got, _Failure):
                raise got.exc
            assert isinstance(got, list)
            yield from got
    finally:
        stop.set()
        sys.setswitchinterval(interval)
    thread.join()


@contextlib.contextmanager
def readable_in_background(raw: IO[bytes]) -> Iterator[IO[bytes]]:
    """`raw`, or, when it is a pipe, a terminal or a socket, an unbuffered
    twin of it on a duplicate of its descriptor: a thread that may still be
    waiting for such input when the process ends must not hold the lock of
    a buffered stream that the interpreter flushes on its way out."""
    try:
        fd = raw.fileno()
        regular = stat.S_ISREG(os.fstat(fd).st_mode)
    except (OSError, ValueError, AttributeError):
        yield raw
        return
    if regular:
        yield raw
        return
    twin = open(os.dup(fd), "rb", buffering=0)
    try:
        yield twin
    finally:
        twin.close()
