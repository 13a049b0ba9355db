"""Output: what the coder writes to, and a file replaced only once it is
complete."""

from __future__ import annotations

import contextlib
import os
import stat
import tempfile
from collections.abc import Iterator
from typing import IO

from velm_coder.cli.base import CliError, os_reason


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
