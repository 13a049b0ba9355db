"""`pack`: JSON documents in, one segment of record content out."""

from __future__ import annotations

import argparse
import contextlib
import os
import stat
from collections.abc import Iterator, Mapping
from typing import IO, Any, Optional

from velm_coder.cli.base import STDIO, CliError, Streams, UsageError, describe_exception, plural
from velm_coder.cli.inputs import JsonDocuments, open_input
from velm_coder.cli.output import NamedSink, open_output
from velm_coder.cli.progress import Progress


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


def documents_of(source: JsonDocuments, name: str) -> Iterator[Any]:
    from velm_engine import Document

    for display in source:
        try:
            yield Document.from_display(**display)
        except Exception as exc:
            raise CliError(f"{name}: document {source.count:,} cannot be stored: {describe_exception(exc)}") from exc


def header_time(args: argparse.Namespace, environ: Mapping[str, str]) -> Optional[int]:
    """The time stamp for the gzip header: --mtime, else SOURCE_DATE_EPOCH
    (reproducible builds), else None for the time of writing."""
    if args.mtime is not None:
        text, source = args.mtime, "--mtime"
    elif environ.get("SOURCE_DATE_EPOCH", "") != "":
        text, source = environ["SOURCE_DATE_EPOCH"], "SOURCE_DATE_EPOCH"
    else:
        return None
    try:
        seconds = int(text, 10)
    except ValueError:
        seconds = -1
    if not 0 <= seconds < 1 << 32:
        raise UsageError(f"{source}: {text!r} is not a time in whole seconds from 0 to {(1 << 32) - 1}")
    return seconds


def _known_size(paths: list[str], stdin: IO[bytes]) -> Optional[int]:
    """The bytes the inputs hold, when every one is a regular file."""
    total = 0
    for path in paths:
        try:
            st = os.fstat(stdin.fileno()) if path == STDIO else os.stat(path)
        except (OSError, ValueError, AttributeError):
            return None
        if not stat.S_ISREG(st.st_mode):
            return None
        total += st.st_size
    return total


def cmd_pack(args: argparse.Namespace, streams: Streams) -> int:
    from velm_coder.coder import Coder, __segments__
    from velm_engine import Document

    inputs: list[str] = args.inputs or [STDIO]
    output: str = args.output if args.append is None else args.append
    mtime = header_time(args, os.environ)
    if inputs.count(STDIO) > 1:
        raise UsageError("stdin ('-') can be read only once")
    if output == STDIO:
        if args.append is not None:
            raise UsageError("--append takes a file, not '-'")
        if streams.stdout.isatty():
            raise UsageError("refusing to write compressed data to a terminal (give -o FILE)")
    else:
        if os.path.isdir(output):
            raise UsageError(f"{output}: is a directory")
        for path in inputs:
            if path == STDIO and _stdin_is(output, streams.stdin) or path != STDIO and _same_file(path, output):
                raise UsageError(f"{output}: is also an input; refusing to overwrite it")

    shown = "<stdout>" if output == STDIO else output
    with contextlib.ExitStack() as stack:
        raw, header_name = stack.enter_context(open_output(output, streams, append=args.append is not None))
        sink = NamedSink(raw, header_name, shown, mtime=mtime)
        stack.callback(lambda: sink.abandon() if not finished else None)
        finished = False
        progress = stack.enter_context(Progress(streams.stderr, "packing", total=_known_size(inputs, streams.stdin)))
        coder = Coder(Document)
        count = 0
        read_before = 0
        names = []
        for path in inputs:
            with open_input(path, streams) as (raw_input, name):
                names.append(name)
                source = JsonDocuments(raw_input, name)
                done = count

                def tick(n: int) -> None:
                    progress.update(done + n, read_before + source.bytes_read)

                try:
                    # append_content for each document, natively: the input
                    # is decoded while the stream's own thread deflates.
                    count += __segments__.append_all(
                        coder, documents_of(source, name), sink, tick if progress.enabled else None
                    )
                except (CliError, BrokenPipeError):
                    raise  # the output's failure, or the input's, not the document's
                except Exception as exc:
                    raise CliError(
                        f"{name}: document {source.count:,} cannot be stored: {describe_exception(exc)}"
                    ) from exc
                read_before += source.bytes_read
                progress.update(count, read_before)
        if count == 0:
            # An empty list makes no gzip member at all: a file of no bytes,
            # which gzip tools refuse. Nothing is written instead.
            raise CliError(f"{', '.join(names)}: no documents; nothing written (an empty list makes no gzip member)")
        coder.encode([], sink)  # closes the segment with "]" and ends the member
        sink.flush()
        finished = True
    if streams.stderr.isatty():
        verb = "appended to" if args.append is not None else "packed into"
        streams.stderr.write(f"{shown}: {plural(count, 'document')} {verb} {plural(sink.size, 'byte')}\n")
    return 0
