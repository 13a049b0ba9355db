"""`cat`: the documents of record content as JSON Lines."""

from __future__ import annotations

import argparse
import json
import sys
from collections.abc import Mapping
from typing import Any

from velm_coder.cli.base import STDIO, CliError, OutputError, Streams, UsageError, plural
from velm_coder.cli.inputs import input_size, open_input
from velm_coder.cli.output import NamedSink
from velm_coder.cli.progress import Progress
from velm_coder.cli.segments import describe_repair, read_segments, segment_problems


# The encoder runs a few frames deeper than the reader did: this many levels
# more of the recursion limit while it runs let every document that was read
# be written, however deeply it nests.
ENCODE_HEADROOM = 50


def _json_line(display: Any) -> bytes:
    limit = sys.getrecursionlimit()
    sys.setrecursionlimit(limit + ENCODE_HEADROOM)
    try:
        try:
            return (json.dumps(display, ensure_ascii=False) + "\n").encode()
        except UnicodeEncodeError:
            # A lone surrogate (written as \udXXX in the stored text) cannot be
            # UTF-8: that record is written with escapes instead.
            return (json.dumps(display) + "\n").encode()
    finally:
        sys.setrecursionlimit(limit)


def cat_one(path: str, out: NamedSink, streams: Streams, verb: str) -> int:
    """Writes one file's documents to `out`; returns 1 if it had problems."""

    def on_document(doc: Any) -> None:
        out.write(_json_line(doc.get_display_data(show_hidden=True)))

    def on_repair(segment: int, entry: Mapping[str, object]) -> None:
        out.flush()
        streams.stderr.write(f"{name}: {describe_repair(segment, entry)}\n")

    with open_input(path, streams, compressed=True) as (raw, name):
        with Progress(streams.stderr, verb, total=input_size(raw)) as progress:
            members, results = read_segments(raw, name, on_document, on_repair, progress)
    out.flush()
    problems = segment_problems(name, results, members)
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
            status |= cat_one(path, out, streams, verb)
        except (UsageError, OutputError):
            raise
        except CliError as exc:
            out.flush()
            streams.stderr.write(f"{args.prog}: {exc}\n")
            status = 1
    return status
