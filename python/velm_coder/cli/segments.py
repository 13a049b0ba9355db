"""Reading every segment of record content with the coder, one gzip member
each, and wording what went wrong; what `cat` and `check` share."""

from __future__ import annotations

import json
from collections.abc import Callable, Mapping
from dataclasses import dataclass, field
from typing import IO, Any, Optional

from velm_coder.cli.base import describe_exception, plural
from velm_coder.cli.members import GzipMember, GzipMembers
from velm_coder.cli.progress import Progress


@dataclass
class SegmentResult:
    member: GzipMember
    documents: int = 0
    repairs: list[Mapping[str, object]] = field(default_factory=list)
    error: Optional[BaseException] = None


def describe_repair(segment: int, entry: Mapping[str, object]) -> str:
    """One repair of the error log: where, the text replaced (the scanned
    text less the separators after it, which stay), and why."""
    replaced = str(entry.get("info_2", "")).rstrip(",]}{ ")
    return (
        f"segment {segment}, record {entry.get('no')}: replaced {json.dumps(replaced, ensure_ascii=False)}"
        f" with {entry.get('info_3')} ({entry.get('info_1')})"
    )


def read_segments(
    raw: IO[bytes],
    name: str,
    on_document: Callable[[Any], None],
    on_repair: Callable[[int, Mapping[str, object]], None],
    progress: Progress,
) -> tuple[GzipMembers, list[SegmentResult]]:
    """Reads every segment of a record-content stream, each with a new
    `Coder` over one gzip member; calls `on_document` for each document and
    `on_repair` for each repair, as they come."""
    from velm_coder.coder import Coder
    from velm_engine import Document

    members = GzipMembers(raw, name)
    results: list[SegmentResult] = []
    total = 0
    for member in members:
        result = SegmentResult(member)
        results.append(result)
        coder = Coder(Document)
        log = coder.error_log
        reported = 0
        documents = coder.parse_content(member)
        while True:
            try:
                doc = next(documents)
            except StopIteration:
                break
            except Exception as exc:  # the host's reading errors, whatever they are
                result.error = exc
                break
            finally:
                while reported < len(log):
                    result.repairs.append(log[reported])
                    on_repair(member.index, log[reported])
                    reported += 1
            result.documents += 1
            total += 1
            on_document(doc)
            progress.update(total, members.bytes_read)
        documents.close()
    return members, results


def segment_problems(name: str, results: list[SegmentResult], members: GzipMembers) -> list[str]:
    """What went wrong in reading, one line each, in file order."""
    lines = []
    for r in results:
        m = r.member
        where = f"{name}: segment {m.index}"
        if r.error is not None:
            lines.append(f"{where}, record {r.documents + 1:,}: {describe_exception(r.error)}")
        elif m.fault:
            lines.append(f"{where}: {m.fault}")
    if members.broken:
        lines.append(f"{name}: the rest of the file cannot be read past the damaged member")
    if members.trailing:
        what = "not gzip data" if not results else f"{plural(members.trailing, 'byte')} of data that is not gzip after the last member"
        lines.append(f"{name}: {what}")
    return lines
