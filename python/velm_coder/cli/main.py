"""The entry: arguments, signals, and how each failure ends the process."""

from __future__ import annotations

import argparse
import contextlib
import os
import signal
import sys
from collections.abc import Callable, Iterator
from types import FrameType
from typing import IO, NoReturn, Optional, TextIO

from velm_coder import __version__
from velm_coder.cli.base import CliError, Interrupted, Streams, UsageError, signal_wakeup
from velm_coder.cli.cat import cmd_cat
from velm_coder.cli.check import cmd_check
from velm_coder.cli.pack import cmd_pack

DESCRIPTION = "The command line: pack JSON documents into record content, read it back, check a file."


class Parser(argparse.ArgumentParser):
    def error(self, message: str) -> NoReturn:
        raise UsageError(message, self.format_usage())


def build_parser(prog: str) -> argparse.ArgumentParser:
    parser = Parser(prog=prog, description=DESCRIPTION)
    parser.set_defaults(prog=prog)
    parser.add_argument("--version", action="version", version=f"%(prog)s {__version__}")
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", required=True, parser_class=Parser)

    pack = commands.add_parser(
        "pack",
        help="store JSON documents as record content",
        description="Stores the JSON objects of the inputs (JSON Lines, or a JSON array of objects) as the "
        "records of one segment in one gzip member. A regular file given with -o is replaced only once the "
        "output is complete; a device, FIFO or socket is written in place. The gzip header's time is "
        "--mtime, else SOURCE_DATE_EPOCH, else the time of writing.",
    )
    pack.add_argument("inputs", nargs="*", metavar="INPUT", help="JSON files; '-' or none for stdin")
    target = pack.add_mutually_exclusive_group(required=True)
    target.add_argument("-o", "--output", metavar="OUTPUT", help="the file to write; '-' for stdout")
    target.add_argument(
        "--append",
        metavar="FILE",
        help="add one segment to FILE (made if missing) under an exclusive lock (flock); on any failure FILE "
        "is cut back to its old length",
    )
    pack.add_argument(
        "--mtime", metavar="SECONDS", help="the time in the gzip header, in seconds since 1970 (reproducible output)"
    )
    pack.set_defaults(run=cmd_pack)

    cat = commands.add_parser(
        "cat",
        help="print the documents of record content as JSON Lines",
        description="Prints every document of every segment of each file as one line of JSON on stdout; "
        "repairs and errors go to stderr. Documents read before an error are printed before it is reported: "
        "run check first to know whether a file reads through.",
    )
    cat.add_argument("files", nargs="*", metavar="FILE", help="record content; '-' or none for stdin")
    cat.add_argument(
        "--salvage",
        action="store_true",
        help="after a damaged or unfinished member, look for the next member and read on "
        "(the bytes skipped are reported)",
    )
    cat.set_defaults(run=cmd_cat)

    check = commands.add_parser(
        "check",
        help="read record content through and report on it",
        description="Reads each file through and reports its documents, segments, repairs and sizes and "
        "whether every CRC-32 and length holds; after a damaged member it looks for the next one and "
        "reports the bytes skipped. Exit status 0 when every file is clean.",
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
        with signal_wakeup():
            yield
    finally:
        for signum, handler in saved.items():
            signal.signal(signum, handler)


def _settle_stdout() -> None:
    """Flushes the process's standard output, which is flushed again at exit:
    if that fails (the output has already been reported as failed, or the
    reader went away), it is pointed at /dev/null so that the exit does not
    print a traceback or change the status."""
    try:
        sys.stdout.flush()
    except (OSError, ValueError):
        _quiet_stdout()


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
    finally:
        if stdout is None:
            _settle_stdout()


def run() -> NoReturn:
    """The console script."""
    sys.exit(main())
