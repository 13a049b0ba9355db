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


def main() -> None:
    versions: tuple[str, str] = (velm_coder.__version__, velm_engine.__version__)
    docs = [Document(id=1, title="Tea"), Document(id=2, title="Crème", _draft=True)]
    back, lines = read(write(docs))
    assert back == docs, back
    damaged = gzip.compress(b'[{"id": 3, "title": x, "n": 1}]')
    back, lines = read(damaged)
    assert back == [Document(id=3, title=None, n=1)], back
    assert lines == ["None", "record 1: 'x, ' -> null"], lines
    print(versions[0], len(lines))


if __name__ == "__main__":
    main()
