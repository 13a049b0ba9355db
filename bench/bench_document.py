"""The native Document against the same class written in Python, side by side.

    PYTHONPATH=build/dev/site python3 bench/bench_document.py [--docs N] [--rounds R]

Both classes (velm_engine.document.Document and velm_engine._pydocument.Document)
run the same work in alternating rounds; each line prints the minimum and the
median over the rounds of the time per document (or per call), and the ratio
native / Python of each:
  * Document.from_display(**data) on the seeded corpus and on tiny documents;
  * doc.get_display_data(show_hidden=True) on the same;
  * list(Coder(cls).parse_content(f)) on the seeded corpus, and on tiny
    documents: the coder's reading with each class as its doc_class;
  * Coder(cls).encode(docs, sink) on the same.
"""

import argparse
import gc
import gzip
import io
import json
import os
import statistics
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import corpus  # noqa: E402

from velm_coder.coder import Coder  # noqa: E402
from velm_engine._pydocument import Document as PyDocument  # noqa: E402
from velm_engine.document import Document  # noqa: E402


class Sink:
    def write(self, b):
        return len(b)


def tiny_documents(n):
    return [{"id": i, "name": f"n{i}", "ok": i % 2 == 0} for i in range(n)]


def alternate(variants, rounds, per):
    """Runs each variant once per round, in turn; returns {name: [seconds per item]}."""
    times = {name: [] for name in variants}
    for _ in range(rounds):
        for name, fn in variants.items():
            gc.collect()
            t = time.perf_counter()
            fn()
            times[name].append((time.perf_counter() - t) / per)
    return times


def report(title, times, unit):
    py, native = times["python"], times["native"]
    scale = 1e9 if unit == "ns" else 1e6
    print(f"{title}")
    for name, t in (("python", py), ("native", native)):
        print(f"  {name:7s} min {min(t) * scale:9.1f} {unit}   median {statistics.median(t) * scale:9.1f} {unit}")
    print(f"  native/python  min {min(native) / min(py):5.2f}   median {statistics.median(native) / statistics.median(py):5.2f}")


def bench_calls(name, data, rounds):
    def from_display(cls):
        make = cls.from_display
        return lambda: [make(**d) for d in data]

    def display(docs):
        return lambda: [d.get_display_data(show_hidden=True) for d in docs]

    report(f"[{name}] from_display(**data), per document",
           alternate({"python": from_display(PyDocument), "native": from_display(Document)}, rounds, len(data)), "ns")
    py_docs = [PyDocument.from_display(**d) for d in data]
    docs = [Document.from_display(**d) for d in data]
    report(f"[{name}] get_display_data(show_hidden=True), per document",
           alternate({"python": display(py_docs), "native": display(docs)}, rounds, len(data)), "ns")


def bench_coder(name, data, rounds):
    f = io.BytesIO()
    Coder(Document).encode([Document.from_display(**d) for d in data], f)
    content = f.getvalue()
    assert json.loads(gzip.decompress(content)) == data

    def parse(cls):
        return lambda: list(Coder(cls).parse_content(io.BytesIO(content)))

    report(f"[{name}] list(parse_content) with each class, per document",
           alternate({"python": parse(PyDocument), "native": parse(Document)}, rounds, len(data)), "ns")
    py_docs = [PyDocument.from_display(**d) for d in data]
    docs = [Document.from_display(**d) for d in data]

    def encode(docs):
        return lambda: Coder(type(docs[0])).encode(docs, Sink())

    report(f"[{name}] encode with each class, per document",
           alternate({"python": encode(py_docs), "native": encode(docs)}, rounds, len(data)), "ns")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--docs", type=int, default=50_000)
    ap.add_argument("--rounds", type=int, default=7)
    args = ap.parse_args()
    seeded = corpus.documents(args.docs)
    tiny = tiny_documents(args.docs * 4)
    for name, data in (("seeded", seeded), ("tiny", tiny)):
        bench_calls(name, data, args.rounds)
        bench_coder(name, data, args.rounds)


if __name__ == "__main__":
    main()
