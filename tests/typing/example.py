"""A typed user of the package: checked with mypy --strict, and run."""

from __future__ import annotations

import gzip
import io

import velm_coder
import velm_engine
from velm_coder.coder import Coder
from velm_engine import Document


def write(docs: list[Document]) -> bytes:
    buffer = io.BytesIO()
    characters: int = Coder(Document).encode(docs, buffer)
    assert characters > 0
    return buffer.getvalue()


def read(data: bytes) -> tuple[list[Document], list[str]]:
    reader = Coder(Document)
    docs = [doc for doc in reader.parse_content(io.BytesIO(data))]
    titles: list[str] = [str(doc.get("title")) for doc in docs]
    repaired = [f"record {entry['no']}: {entry['info_2']!r} -> {entry['info_3']}" for entry in reader.error_log]
    return docs, titles + repaired


def every_segment(data: bytes) -> list[tuple[int, list[Document], bool]]:
    """Each segment's number, documents and whether its member is intact."""
    found = []
    for segment in velm_coder.read_segments(io.BytesIO(data), Document, salvage=True):
        docs: list[Document] = list(segment)
        intact: bool = segment.intact
        found.append((segment.number, docs, intact))
    return found


def main() -> None:
    versions: tuple[str, str] = (velm_coder.__version__, velm_engine.__version__)
    docs = [Document(id=1, title="Tea"), Document(id=2, title="Crème", _draft=True)]
    back, lines = read(write(docs))
    assert back == docs, back
    damaged = gzip.compress(b'[{"id": 3, "title": x, "n": 1}]')
    back, lines = read(damaged)
    assert back == [Document(id=3, title=None, n=1)], back
    assert lines == ["None", "record 1: 'x, ' -> null"], lines
    two = write(docs[:1]) + b"junk" + write(docs[1:])
    assert every_segment(two) == [(1, docs[:1], True), (2, docs[1:], True)]
    print(versions[0], len(lines))


if __name__ == "__main__":
    main()
