"""Gzip-compressed JSON record content for documents.

The codec itself is the extension module :mod:`velm_coder.coder` and its class
``Coder``; import it from there::

    from velm_coder.coder import Coder

Every segment of a file, each with its documents and the state of its gzip
member: :func:`velm_coder.read_segments` (:mod:`velm_coder.segments`).

The command line is :mod:`velm_coder.cli` (``python3 -m velm_coder``, or the
``velm-coder`` command once installed).
"""

from __future__ import annotations

import os

# True to type checkers only (they take the name for typing's own); the
# package imports nothing for it.
TYPE_CHECKING = False

__all__ = ["__version__", "read_segments", "Segment", "Segments", "writer_threads"]
# Loaded on first use, with the extension: importing the package loads nothing.
_SEGMENT_NAMES = ("read_segments", "Segment", "Segments")

if TYPE_CHECKING:
    # What the lazy lookup below serves, declared so that type checkers know
    # the attribute and reject any other (a module-level __getattr__ would
    # make them accept every name).
    __version__: str
    from velm_coder.segments import Segment, Segments, read_segments

_THREADS_VARIABLE = "VELM_CODER_THREADS"


def writer_threads(count: int | None = None) -> int:
    """The number of cores a write stream uses while ``Coder.encode`` runs.

    Given ``count`` (a whole number from 1 to 64), sets it first, for the
    streams opened from then on, by setting the environment variable
    ``VELM_CODER_THREADS`` (which child processes inherit, and which sets it
    at start as well). Without it, or when the variable holds anything else,
    the count is the number of cores this process may run on
    (``os.sched_getaffinity``), at most 8. With one core, ``encode``
    compresses on one thread of its own beside the caller; with N, N - 1
    worker threads search the text ahead of that thread. The bytes written
    are the same whatever the count. Returns the count now in force.
    """
    if count is not None:
        if isinstance(count, bool) or not isinstance(count, int):
            raise TypeError(f"writer_threads() count must be an int or None, not {type(count).__name__}")
        if not 1 <= count <= 64:
            raise ValueError(f"writer_threads() count must be from 1 to 64, not {count}")
        os.environ[_THREADS_VARIABLE] = str(count)
    text = os.environ.get(_THREADS_VARIABLE, "")
    if text.isascii() and text.isdigit() and 1 <= int(text) <= 64:
        return int(text)
    try:
        cores = len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        cores = os.cpu_count() or 1
    return max(1, min(8, cores))


def distribution_version() -> str:
    """The version of the installed distribution; "0+unknown" for a source
    tree that was never installed nor laid out by tools/devbuild.sh."""
    from importlib import metadata

    try:
        return metadata.version("velm-coder")
    except metadata.PackageNotFoundError:
        return "0+unknown"


if not TYPE_CHECKING:

    def __getattr__(name: str) -> object:
        # __version__ is looked up in the package metadata on first use, so
        # that importing the package reads nothing more; the segment reader
        # is imported (with the extension) on first use too.
        if name == "__version__":
            version = distribution_version()
            globals()["__version__"] = version
            return version
        if name in _SEGMENT_NAMES:
            from velm_coder import segments

            value = getattr(segments, name)
            globals()[name] = value
            return value
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
