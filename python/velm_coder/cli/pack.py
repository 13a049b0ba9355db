"""`pack`: JSON documents in, one segment of record content out."""

from __future__ import annotations

import argparse
import contextlib
import os
from collections.abc import Iterator
from typing import IO, Any

from velm_coder.cli.base import STDIO, CliError, Streams, UsageError, describe_exception, plural
from velm_coder.cli.inputs import JsonDocuments, open_input
from velm_coder.cli.output import NamedSink, atomic_output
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


def cmd_pack(args: argparse.Namespace, streams: Streams) -> int:
    from velm_coder.coder import Coder, __segments__
    from velm_engine import Document

    inputs: list[str] = args.inputs or [STDIO]
    output: str = args.output
    if inputs.count(STDIO) > 1:
        raise UsageError("stdin ('-') can be read only once")
    if output == STDIO:
        if streams.stdout.isatty():
            raise UsageError("refusing to write compressed data to a terminal (give -o FILE)")
    else:
        if os.path.isdir(output):
            raise UsageError(f"{output}: is a directory")
        for path in inputs:
            if path == STDIO and _stdin_is(output, streams.stdin) or path != STDIO and _same_file(path, output):
                raise UsageError(f"{output}: is also an input; refusing to overwrite it")

    shown = "<stdout>" if output == STDIO else output
    progress = Progress(streams.stderr, "packing")
    with contextlib.ExitStack() as stack:
        if output == STDIO:
            sink = NamedSink(streams.stdout, "", shown)
        else:
            sink = NamedSink(stack.enter_context(atomic_output(output)), output, shown)
        stack.callback(lambda: sink.abandon() if not finished else None)
        finished = False
        coder = Coder(Document)
        count = 0
        read_before = 0
        names = []
        for path in inputs:
            with open_input(path, streams) as (raw, name):
                names.append(name)
                source = JsonDocuments(raw, name)
                done = count

                def tick(n: int) -> None:
                    progress.update(done + n, read_before + source.bytes_read)

                try:
                    # append_content for each document, natively: the input
                    # is decoded while the stream's own thread deflates.
                    count += __segments__.append_all(coder, documents_of(source, name), sink, tick)
                except CliError:
                    raise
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
    progress.done()
    if streams.stderr.isatty():
        streams.stderr.write(f"{shown}: {plural(count, 'document')} packed into {plural(sink.size, 'byte')}\n")
    return 0
