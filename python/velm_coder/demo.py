"""Stores the documents of a JSON file with the coder, reads them back and
prints a summary.

    python3 -m velm_coder.demo samples/documents.json [-o documents.gz]

The input is a JSON array of objects, one object per document (its display
data, hidden fields included). Without ``-o`` the gzip file is written to a
temporary directory and removed afterwards.
"""

from __future__ import annotations

import argparse
import json
import os
import sys
import tempfile

from velm_coder.coder import Coder
from velm_engine import Document


def load_documents(path):
    with open(path, encoding="utf-8") as f:
        data = json.load(f)
    if not isinstance(data, list) or not all(isinstance(item, dict) for item in data):
        raise ValueError(f"{path}: expected a JSON array of objects")
    return [Document.from_display(**item) for item in data]


def describe(docs):
    names = {name for doc in docs for name in doc}
    hidden = sum(1 for name in names if Document.is_hidden(name))
    return f"{len(docs)} documents, {len(names)} distinct field names ({hidden} hidden)"


def store_and_read(docs, out_path):
    """Writes `docs` to `out_path`, reads them back; prints what happened.
    Returns True when every document came back equal."""
    writer = Coder(Document)
    with open(out_path, "wb") as f:
        characters = writer.encode(docs, f)
    size = os.path.getsize(out_path)
    print(f"wrote {characters} characters of record text as {size} bytes of gzip to {out_path}")

    reader = Coder(Document)
    with open(out_path, "rb") as f:
        back = list(reader.parse_content(f))
    equal = sum(1 for a, b in zip(docs, back) if a == b)
    print(f"read back {len(back)} documents, {equal} equal to the originals, {len(reader.error_log)} repairs")
    return len(back) == len(docs) == equal


def main(argv=None):
    parser = argparse.ArgumentParser(prog="python3 -m velm_coder.demo", description=__doc__.split("\n\n")[0])
    parser.add_argument("input", help="JSON file holding an array of documents' display data")
    parser.add_argument("-o", "--output", help="where to write the gzip record content (kept)")
    args = parser.parse_args(argv)

    try:
        docs = load_documents(args.input)
    except (OSError, ValueError) as exc:
        parser.exit(2, f"{parser.prog}: {exc}\n")
    print(f"{args.input}: {describe(docs)}")
    coder = Coder(Document)
    print(f"coder: {coder.data_encode} compressed, {coder.data_format} format")

    if args.output:
        ok = store_and_read(docs, args.output)
    else:
        with tempfile.TemporaryDirectory() as tmp:
            ok = store_and_read(docs, os.path.join(tmp, "documents.gz"))
    print("round trip: " + ("all documents equal" if ok else "MISMATCH"))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
