"""`check`: read record content through and report on it."""

from __future__ import annotations

import argparse
from collections.abc import Mapping

from velm_coder.cli.base import CliError, OutputError, Streams, UsageError, plural
from velm_coder.cli.inputs import input_size, open_input
from velm_coder.cli.output import NamedSink
from velm_coder.cli.progress import Progress
from velm_coder.cli.segments import describe_repair, read_segments, segment_problems


def check_one(path: str, streams: Streams, out: NamedSink) -> bool:
    report: list[str] = []

    def on_repair(segment: int, entry: Mapping[str, object]) -> None:
        report.append("  " + describe_repair(segment, entry))

    with open_input(path, streams, compressed=True) as (raw, name):
        with Progress(streams.stderr, f"checking {name}", total=input_size(raw)) as progress:
            # Damage does not end a check: the members after it are looked for.
            result = read_segments(raw, name, None, on_repair, progress, salvage=True)
    problems = segment_problems(name, result)
    results = result.segments
    notes = []
    for r in results:
        if r.error is None and r.intact and not r.opened:
            notes.append(f"segment {r.number} does not begin with '['")
        if r.error is None and r.intact and not r.closed:
            notes.append(f"segment {r.number} is not closed with ']' (its writer did not finish)")
    documents = sum(r.documents for r in results)
    repairs = sum(len(r.repairs) for r in results)
    uncompressed = sum(r.size for r in results)
    compressed = result.bytes_read
    intact = all(r.intact for r in results) and not result.stopped
    clean = intact and not result.trailing and not result.not_gzip and not problems and not notes and repairs == 0
    lines = [
        f"{name}: {'clean' if clean else 'NOT clean'}",
        f"  {plural(documents, 'document')} in {plural(len(results), 'segment')}"
        f" ({plural(len(results), 'gzip member')})",
        f"  {plural(repairs, 'repair')}",
        f"  {plural(compressed, 'byte')} compressed, {plural(uncompressed, 'byte')} uncompressed"
        + ("" if intact else " as far as it could be read")
        + (f" (ratio {uncompressed / compressed:.2f})" if compressed and intact else ""),
        "  every CRC-32 and length holds" if intact else "  NOT every CRC-32 and length holds",
    ]
    if not results and not result.trailing and not result.not_gzip:
        lines.append("  an empty file: no gzip member at all (what an empty list leaves)")
    lines += report
    lines += ["  " + p.split(": ", 1)[1] for p in problems]
    lines += ["  " + n for n in notes]
    out.write("\n".join(lines).encode() + b"\n")
    out.flush()
    return clean


def cmd_check(args: argparse.Namespace, streams: Streams) -> int:
    out = NamedSink(streams.stdout, "", "<stdout>")
    status = 0
    for path in args.files:
        try:
            clean = check_one(path, streams, out)
        except (UsageError, OutputError):
            raise
        except CliError as exc:
            streams.stderr.write(f"{args.prog}: {exc}\n")
            clean = False
        if not clean:
            status = 1
    return status
