"""Reading every segment of record content with velm_coder.read_segments,
and wording what went wrong; what `cat` and `check` share."""

from __future__ import annotations

import gzip
import json
from collections.abc import Callable, Mapping
from dataclasses import dataclass, field
from typing import IO, Any, Optional

from velm_coder.cli.base import CliError, describe_exception, os_reason, plural
from velm_coder.cli.progress import Progress


@dataclass
class SegmentResult:
    """One segment as read: its documents counted, its repairs, the error
    that ended its reading, and its gzip member's state."""

    number: int
    offset: int
    skipped: int
    documents: int = 0
    repairs: list[Mapping[str, object]] = field(default_factory=list)
    error: Optional[BaseException] = None
    end: int = 0
    damaged: bool = False
    size: int = 0
    intact: bool = False
    fault: Optional[str] = None
    opened: bool = False
    closed: bool = False
    headerless: bool = False


@dataclass
class FileResult:
    segments: list[SegmentResult]
    trailing: int = 0  # bytes after the last member that begin none
    stopped: bool = False  # at a damaged member, without salvaging
    not_gzip: bool = False  # the file does not begin with gzip data
    bytes_read: int = 0
    salvage: bool = False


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
    on_document: Optional[Callable[[Any], None]],
    on_repair: Callable[[int, Mapping[str, object]], None],
    progress: Progress,
    *,
    salvage: bool = False,
    on_segment: Optional[Callable[[Any, Callable[[], int]], tuple[int, Optional[Exception]]]] = None,
) -> FileResult:
    """Reads every segment of a record-content stream; calls `on_document`
    for each document and `on_repair` for each repair, as they come.
    `on_segment`, when given, takes each segment's documents whole (an
    iterable, and a function that tells the bytes read so far) and returns
    how many it took and the reading error that ended them, if any."""
    from velm_coder.segments import Segments, read_segments as segments_of

    result = FileResult([], salvage=salvage)
    total = 0
    segments: Segments[Any] = segments_of(raw, salvage=salvage)
    try:
        for segment in segments:
            r = SegmentResult(segment.number, segment.offset, segment.skipped)
            result.segments.append(r)
            log = segment.error_log
            before = total
            try:
                if on_segment is not None:
                    r.documents, error = on_segment(segment, lambda: segments.bytes_read)
                    if error is not None:
                        raise error
                else:
                    for doc in segment:
                        r.documents += 1
                        if on_document is not None:
                            on_document(doc)
                        progress.update(before + r.documents, segments.bytes_read)
            except (BrokenPipeError, CliError):
                raise  # the output's failure, or a file's that cannot be read
            except OSError as exc:
                if not isinstance(exc, gzip.BadGzipFile):
                    raise CliError(f"{name}: {os_reason(exc)}") from exc
                r.error = exc
            except Exception as exc:  # the host's reading errors, whatever they are
                r.error = exc
            total = before + r.documents
            for entry in log:
                r.repairs.append(entry)
                on_repair(r.number, entry)
            segment.finish()
            r.end, r.damaged, r.size, r.intact = segment.end, segment.damaged, segment.size, segment.intact
            r.fault, r.opened, r.closed = segment.fault, segment.opened, segment.closed
            r.headerless = segment.headerless
            progress.update(total, segments.bytes_read)
    except gzip.BadGzipFile:
        if result.segments:
            raise
        result.not_gzip = True
    except OSError as exc:
        if isinstance(exc, BrokenPipeError):
            raise
        raise CliError(f"{name}: {os_reason(exc)}") from exc
    result.trailing = segments.trailing
    result.stopped = segments.stopped
    result.bytes_read = segments.bytes_read
    return result


def segment_problems(name: str, result: FileResult) -> list[str]:
    """What went wrong in reading, one line each, in file order."""
    lines = []
    after_damage = False
    for r in result.segments:
        where = f"{name}: segment {r.number}"
        if r.skipped or after_damage or r.headerless:
            skipped = f" after {plural(r.skipped, 'byte')} skipped" if r.skipped else ""
            bare = ", compressed data without a gzip header of its own" if r.headerless else ""
            lines.append(f"{where} found at offset {r.offset:,}{skipped}{bare}")
        after_damage = r.damaged
        if r.error is not None:
            lines.append(f"{where}, record {r.documents + 1:,}: {describe_exception(r.error)}")
            if r.fault and r.fault != str(r.error):
                lines.append(f"{where}: {r.fault}")
        elif r.fault:
            lines.append(f"{where}: {r.fault}")
    if result.stopped:
        hint = "" if result.salvage else " (--salvage reads on)"
        lines.append(f"{name}: the rest of the file cannot be read past the damaged member{hint}")
    if result.not_gzip:
        lines.append(f"{name}: not gzip data")
    elif result.trailing:
        what = f"{plural(result.trailing, 'byte')} of data that is not gzip after the last member"
        if not result.segments:
            what = f"not gzip data: no member found in {plural(result.trailing, 'byte')}"
        lines.append(f"{name}: {what}")
    return lines
