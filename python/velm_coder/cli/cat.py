"""`cat`: the documents of record content as JSON Lines."""

from __future__ import annotations

import argparse
import json
from collections.abc import Mapping
from typing import Any

from velm_coder.cli.base import Streams, plural
from velm_coder.cli.inputs import open_input
from velm_coder.cli.progress import Progress
from velm_coder.cli.segments import describe_repair, read_segments, segment_problems


def _json_line(display: Any) -> bytes:
    try:
        return (json.dumps(display, ensure_ascii=False) + "\n").encode()
    except UnicodeEncodeError:
        # A lone surrogate (written as \udXXX in the stored text) cannot be
        # UTF-8: that record is written with escapes instead.
        return (json.dumps(display) + "\n").encode()


def cmd_cat(args: argparse.Namespace, streams: Streams) -> int:
    out = streams.stdout

    def on_document(doc: Any) -> None:
        out.write(_json_line(doc.get_display_data(show_hidden=True)))

    def on_repair(segment: int, entry: Mapping[str, object]) -> None:
        out.flush()
        streams.stderr.write(f"{name}: {describe_repair(segment, entry)}\n")

    with open_input(args.file, streams, compressed=True) as (raw, name):
        progress = Progress(streams.stderr, "reading")
        members, results = read_segments(raw, name, on_document, on_repair, progress)
        progress.done()
    out.flush()
    problems = segment_problems(name, results, members)
    if len(results) > 1 or problems:
        documents = sum(r.documents for r in results)
        streams.stderr.write(
            f"{name}: {plural(documents, 'document')} read from {plural(len(results), 'segment')}\n"
        )
    for line in problems:
        streams.stderr.write(line + "\n")
    return 1 if problems else 0
