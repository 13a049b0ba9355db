"""`cat`: the documents of record content as JSON Lines."""

from __future__ import annotations

import argparse
from collections.abc import Callable, Iterable, Mapping
from typing import Any, Optional

from velm_coder.cli.base import Streams, plural
from velm_coder.cli.inputs import open_input
from velm_coder.cli.progress import Progress
from velm_coder.cli.segments import describe_repair, read_segments, segment_problems


def cmd_cat(args: argparse.Namespace, streams: Streams) -> int:
    from velm_coder.coder import __segments__

    out = streams.stdout
    written = 0

    def on_segment(documents: Iterable[Any], bytes_read: Callable[[], int]) -> tuple[int, Optional[Exception]]:
        # Natively: each document's display data as json.dumps(...,
        # ensure_ascii=False) writes it, a megabyte of lines per write.
        nonlocal written

        def tick(count: int) -> None:
            progress.update(written + count, bytes_read())

        count, error = __segments__.write_lines(documents, out.write, tick)
        written += count
        return count, error

    def on_repair(segment: int, entry: Mapping[str, object]) -> None:
        out.flush()
        streams.stderr.write(f"{name}: {describe_repair(segment, entry)}\n")

    with open_input(args.file, streams, compressed=True) as (raw, name):
        progress = Progress(streams.stderr, "reading")
        result = read_segments(raw, name, None, on_repair, progress, salvage=args.salvage, on_segment=on_segment)
        progress.done()
    out.flush()
    problems = segment_problems(name, result)
    results = result.segments
    if len(results) > 1 or problems:
        documents = sum(r.documents for r in results)
        streams.stderr.write(
            f"{name}: {plural(documents, 'document')} read from {plural(len(results), 'segment')}\n"
        )
    for line in problems:
        streams.stderr.write(line + "\n")
    return 1 if problems else 0
