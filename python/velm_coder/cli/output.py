"""Output: what the coder writes to, and the ways of opening `pack`'s output.

A regular file is replaced only once it is complete, through a temporary file
that has no name while it is written. Anything else that the path names (a
device, a FIFO, a socket, the process's own standard output) is opened and
written in place, as the shell would: never replaced, never truncated. With
`--append`, one member is added to a file under an exclusive lock, and on any
failure the file is cut back to the length it had."""

from __future__ import annotations

import contextlib
import errno
import fcntl
import os
import secrets
import socket
import stat
from collections.abc import Iterator
from typing import IO, Optional, Protocol, Union

from velm_coder.cli.base import STDIO, CliError, OutputError, Streams, UsageError, os_reason

# Bytes 4 to 7 of a gzip member's header are its time stamp.
MTIME_FIELD = range(4, 8)
Bytes = Union[bytes, bytearray, memoryview]


class Writable(Protocol):
    def write(self, data: Bytes, /) -> object: ...

    def flush(self) -> object: ...


class NamedSink:
    """What the coder writes to: the output under the name the gzip header
    should carry (the final name, not a temporary one), with write errors
    reported against the name shown to the user. A broken pipe stays a
    BrokenPipeError, which ends the program quietly. With `mtime`, the
    header's time stamp is replaced by it on the way out."""

    def __init__(self, raw: Writable, name: str, shown: str, *, mtime: Optional[int] = None) -> None:
        self._raw = raw
        self.name = name
        self._shown = shown
        self._mtime = None if mtime is None else mtime.to_bytes(4, "little")
        self.size = 0
        self._abandoned = False

    def abandon(self) -> None:
        """Refuses every later write: a coder dropped with its segment open
        would otherwise finish the gzip member on the output after a
        failure."""
        self._abandoned = True

    def write(self, data: Bytes) -> int:
        if self._abandoned:
            raise ValueError("the output was abandoned")
        n = len(data)
        if self._mtime is not None and self.size < MTIME_FIELD.stop and self.size + n > MTIME_FIELD.start:
            patched = bytearray(data)
            for at in MTIME_FIELD:
                if self.size <= at < self.size + n:
                    patched[at - self.size] = self._mtime[at - MTIME_FIELD.start]
            data = patched
        try:
            self._write_all(data)
        except BrokenPipeError:
            raise
        except OSError as exc:
            raise OutputError(f"{self._shown}: {os_reason(exc)}") from exc
        self.size += n
        return n

    def _write_all(self, data: Bytes) -> None:
        # A buffered stream may take part of a long piece and drop the error
        # that stopped the rest (a reader that went away, a disk that filled):
        # the rest is offered again, which meets that error.
        view = memoryview(data).cast("B")
        while view:
            written = self._raw.write(view)
            if not isinstance(written, int) or written >= len(view):
                return
            if written <= 0:
                raise OSError(errno.EIO, "the output takes nothing more")
            view = view[written:]

    def flush(self) -> None:
        try:
            self._raw.flush()
        except BrokenPipeError:
            raise
        except OSError as exc:
            raise OutputError(f"{self._shown}: {os_reason(exc)}") from exc


class FdWriter:
    """Writes each piece whole to a file descriptor, unbuffered: what has
    been written is on the file when `write` returns, so that a failure can
    cut the file back exactly."""

    def __init__(self, fd: int) -> None:
        self.fd = fd

    def write(self, data: Bytes) -> int:
        view = memoryview(data).cast("B")
        while view:
            view = view[os.write(self.fd, view) :]
        return len(data)

    def flush(self) -> None:
        pass


class SocketWriter:
    """Writes to a connected stream socket."""

    def __init__(self, sock: socket.socket) -> None:
        self.sock = sock

    def write(self, data: Bytes) -> int:
        self.sock.sendall(data)
        return len(data)

    def flush(self) -> None:
        pass


def _new_file_mode() -> int:
    umask = os.umask(0)
    os.umask(umask)
    return 0o666 & ~umask


def _fsync_folder(folder: str) -> None:
    # A new or renamed entry reaches the disk with its folder.
    with contextlib.suppress(OSError):
        dir_fd = os.open(folder, os.O_RDONLY)
        try:
            os.fsync(dir_fd)
        finally:
            os.close(dir_fd)


def _short_name(folder: str) -> str:
    # Short whatever the final name is, so that a name near the file system's
    # limit of 255 bytes still has room for its temporary file.
    return os.path.join(folder, f".velm-{secrets.token_hex(4)}.tmp")


def _unnamed_file(folder: str) -> Optional[int]:
    """A file in `folder` that has no name yet (O_TMPFILE), or None where
    the system or the file system has none."""
    flag = getattr(os, "O_TMPFILE", 0)
    if not flag:
        return None
    try:
        # Readable too, so that it can still be copied should no way of
        # naming it work.
        return os.open(folder, flag | os.O_RDWR | os.O_CLOEXEC, 0o600)
    except OSError:
        return None  # not supported here: EOPNOTSUPP, EISDIR, EINVAL


def _linkat_empty_path(fd: int, name: str) -> None:
    """linkat(fd, "", AT_FDCWD, name, AT_EMPTY_PATH): names the file that
    `fd` refers to; Python's os.link cannot ask for it."""
    import ctypes

    libc = ctypes.CDLL(None, use_errno=True)
    at_fdcwd, at_empty_path = -100, 0x1000
    if libc.linkat(fd, b"", at_fdcwd, os.fsencode(name), at_empty_path) != 0:
        err = ctypes.get_errno()
        raise OSError(err, os.strerror(err), name)


def _name_unnamed(fd: int, folder: str) -> str:
    """Gives the unnamed file a short name in its folder: through its
    /proc/self/fd link, else by AT_EMPTY_PATH (which some systems allow
    where the first is refused), else by copying it to a new file."""
    while True:
        name = _short_name(folder)
        try:
            try:
                os.link(f"/proc/self/fd/{fd}", name, follow_symlinks=True)
                return name
            except FileExistsError:
                raise
            except OSError:
                pass
            try:
                _linkat_empty_path(fd, name)
                return name
            except FileExistsError:
                raise
            except (OSError, AttributeError):
                pass
            _copy_to(fd, name)
            return name
        except FileExistsError:
            continue


def _copy_to(fd: int, name: str) -> None:
    out = os.open(name, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o600)
    try:
        try:
            os.fchmod(out, stat.S_IMODE(os.fstat(fd).st_mode))
            offset = 0
            while True:
                block = os.pread(fd, 1 << 20, offset)
                if not block:
                    break
                FdWriter(out).write(block)
                offset += len(block)
            os.fsync(out)
        finally:
            os.close(out)
    except BaseException:
        with contextlib.suppress(OSError):
            os.unlink(name)
        raise


@contextlib.contextmanager
def atomic_output(path: str) -> Iterator[FdWriter]:
    """A file that replaces `path` only when the block completes. It is
    written without a name where the file system allows (so that a process
    killed meanwhile leaves nothing behind), else under a short temporary
    name in the same folder; then flushed to disk, named, and renamed over
    `path`. On any exception (a signal's included) the temporary file goes
    and `path` is left as it was. A symbolic link at `path` is followed, so
    that its target is the file replaced."""
    target = os.path.realpath(path)
    folder = os.path.dirname(target)
    try:
        mode = stat.S_IMODE(os.stat(target).st_mode)
    except FileNotFoundError:
        mode = _new_file_mode()
    except OSError as exc:
        raise CliError(f"{path}: {os_reason(exc)}") from exc
    temp: Optional[str] = None
    try:
        fd = _unnamed_file(folder)
        if fd is None:
            while True:
                temp = _short_name(folder)
                try:
                    fd = os.open(temp, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o600)
                    break
                except FileExistsError:
                    continue
    except OSError as exc:
        raise CliError(f"{path}: {os_reason(exc)}") from exc
    try:
        try:
            yield FdWriter(fd)
            os.fsync(fd)
            os.fchmod(fd, mode)
            if temp is None:
                temp = _name_unnamed(fd, folder)
            os.replace(temp, target)
            temp = None
        finally:
            os.close(fd)
    except BaseException as exc:
        if temp is not None:
            with contextlib.suppress(OSError):
                os.unlink(temp)
        if isinstance(exc, OSError) and not isinstance(exc, BrokenPipeError):
            raise CliError(f"{path}: {os_reason(exc)}") from exc
        raise
    _fsync_folder(folder)


@contextlib.contextmanager
def appended_output(path: str) -> Iterator[FdWriter]:
    """Appends to `path` (made if missing) under an exclusive advisory lock
    (flock), so that two appending processes never interleave their members.
    What the block writes is flushed to disk before the lock goes; on any
    exception (a signal's included) the file is cut back to the length it
    had when the lock was taken."""
    try:
        if not stat.S_ISREG(os.stat(path).st_mode):
            raise UsageError(f"{path}: not a regular file; --append adds to a regular file only")
    except FileNotFoundError:
        pass
    except OSError as exc:
        raise CliError(f"{path}: {os_reason(exc)}") from exc
    try:
        fd = os.open(path, os.O_WRONLY | os.O_APPEND | os.O_CREAT | os.O_CLOEXEC, 0o666)
    except OSError as exc:
        raise CliError(f"{path}: {os_reason(exc)}") from exc
    try:
        fcntl.flock(fd, fcntl.LOCK_EX)
        start = os.fstat(fd).st_size
        try:
            yield FdWriter(fd)
            os.fsync(fd)
        except BaseException:
            with contextlib.suppress(OSError):
                os.ftruncate(fd, start)
                os.fsync(fd)
            raise
    except OSError as exc:
        if isinstance(exc, BrokenPipeError):
            raise
        raise CliError(f"{path}: {os_reason(exc)}") from exc
    finally:
        os.close(fd)  # and with it the lock
    _fsync_folder(os.path.dirname(os.path.abspath(path)))


def _is_stdout(path: str, stdout: IO[bytes]) -> bool:
    try:
        return os.path.samestat(os.stat(path), os.fstat(stdout.fileno()))
    except (OSError, ValueError, AttributeError):  # io.UnsupportedOperation is both
        return False


def _open_special(path: str) -> Union[int, socket.socket]:
    try:
        if not stat.S_ISSOCK(os.stat(path).st_mode):
            return os.open(path, os.O_WRONLY | os.O_CLOEXEC)
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            sock.connect(path)
        except BaseException:
            sock.close()
            raise
        return sock
    except OSError as exc:
        raise CliError(f"{path}: {os_reason(exc)}") from exc


@contextlib.contextmanager
def special_output(path: str) -> Iterator[Writable]:
    """Opens what is not a regular file for writing in place: a device or a
    FIFO as the shell's `>` does (without truncating), a Unix socket by
    connecting to it."""
    opened = _open_special(path)
    if isinstance(opened, int) and os.isatty(opened):
        os.close(opened)
        raise UsageError(f"{path}: refusing to write compressed data to a terminal")
    if isinstance(opened, socket.socket):
        with opened:
            yield SocketWriter(opened)
        return
    try:
        yield FdWriter(opened)
    finally:
        os.close(opened)


@contextlib.contextmanager
def open_output(path: str, streams: Streams, *, append: bool = False) -> Iterator[tuple[Writable, str]]:
    """`pack`'s output and the name its gzip header carries: standard output
    for '-' (no name), the process's standard output also when `path` names
    it (/dev/stdout, /dev/fd/1), written in place when `path` is not a
    regular file, appended to with `append`, else replaced atomically."""
    if path == STDIO:
        yield streams.stdout, ""
        return
    if _is_stdout(path, streams.stdout):
        if streams.stdout.isatty():
            raise UsageError(f"{path}: refusing to write compressed data to a terminal")
        yield streams.stdout, path
        return
    try:
        special = not stat.S_ISREG(os.stat(path).st_mode)
    except FileNotFoundError:
        special = False
    except OSError as exc:
        raise CliError(f"{path}: {os_reason(exc)}") from exc
    if special:
        with special_output(path) as out:
            yield out, path
    elif append:
        with appended_output(path) as out:
            yield out, path
    else:
        with atomic_output(path) as out:
            yield out, path
