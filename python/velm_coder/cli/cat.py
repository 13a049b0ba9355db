"""`cat`: the documents of record content as JSON Lines."""

from __future__ import annotations

import argparse
import sys
from collections.abc import Callable, Iterable, Mapping
from typing import Any, Optional

from velm_coder.cli.base import STDIO, CliError, OutputError, Streams, UsageError, plural
from velm_coder.cli.inputs import input_size, open_input
from velm_coder.cli.output import NamedSink
from velm_coder.cli.progress import Progress
from velm_coder.cli.segments import describe_repair, read_segments, segment_problems

# The encoder runs a few frames deeper than the reader did: this many levels
# more of the recursion limit while it runs let every document that was read
# be written, however deeply it nests.
ENCODE_HEADROOM = 50


def cat_one(path: str, out: NamedSink, streams: Streams, verb: str, salvage: bool) -> int:
    """Writes one file's documents to `out`; returns 1 if it had problems."""
    from velm_coder.coder import __segments__

    written = 0

    def on_segment(documents: Iterable[Any], bytes_read: Callable[[], int]) -> tuple[int, Optional[Exception]]:
        # Natively: each document's display data as json.dumps(...,
        # ensure_ascii=False) writes it (json.dumps(...) for one that holds
        # a lone surrogate, which UTF-8 cannot carry), a megabyte of lines
        # per write.
        nonlocal written

        def tick(count: int) -> None:
            progress.update(written + count, bytes_read())

        limit = sys.getrecursionlimit()
        sys.setrecursionlimit(limit + ENCODE_HEADROOM)
        try:
            count, error = __segments__.write_lines(documents, out.write, tick)
        finally:
            sys.setrecursionlimit(limit)
        written += count
        return count, error

    def on_repair(segment: int, entry: Mapping[str, object]) -> None:
        out.flush()
        streams.stderr.write(f"{name}: {describe_repair(segment, entry)}\n")

    with open_input(path, streams, compressed=True) as (raw, name):
        with Progress(streams.stderr, verb, total=input_size(raw)) as progress:
            result = read_segments(raw, name, None, on_repair, progress, salvage=salvage, on_segment=on_segment)
    out.flush()
    problems = segment_problems(name, result)
    results = result.segments
    if len(results) > 1 or problems and results:
        documents = sum(r.documents for r in results)
        streams.stderr.write(
            f"{name}: {plural(documents, 'document')} read from {plural(len(results), 'segment')}\n"
        )
    for line in problems:
        streams.stderr.write(line + "\n")
    return 1 if problems else 0


def cmd_cat(args: argparse.Namespace, streams: Streams) -> int:
    out = NamedSink(streams.stdout, "", "<stdout>")
    files: list[str] = args.files or [STDIO]
    status = 0
    for path in files:
        verb = "reading" if len(files) == 1 else f"reading {path}"
        try:
            status |= cat_one(path, out, streams, verb, args.salvage)
        except (UsageError, OutputError):
            raise
        except CliError as exc:
            out.flush()
            streams.stderr.write(f"{args.prog}: {exc}\n")
            status = 1
    return status
