"""Two builds of the extension side by side in one process, as ratios.

    python3 bench/compare_builds.py BUILD_A/site BUILD_B/site [--rounds 9] [--docs 20000]

Loads velm_coder.coder and velm_engine._document from each build's site
directory as separate module objects (each keeps its own state; the reading
that keeps documents builds each build's own Document), then times the same reading and
writing work with each, alternating A and B round by round so that both see
the same machine load. Prints, per workload, the min and median time of each
and the ratio B/A of the medians (below 1: B is faster).
"""

import argparse
import gc
import glob
import gzip
import importlib.util
import io
import json
import os
import statistics
import sys
import time
import types

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(1, os.path.join(os.path.dirname(HERE), "python"))
sys.path.append(os.path.join(os.path.dirname(HERE), "tests"))

import corpus  # noqa: E402
from reference_coder import Coder as BaselineCoder  # noqa: E402


def load_extension(site, name):
    """The extension module `name` (package.module) from `site`, not left in
    sys.modules."""
    package, module_name = name.split(".")
    (path,) = glob.glob(os.path.join(site, package, module_name + ".*.so"))
    saved = sys.modules.pop(name, None)
    try:
        module_spec = importlib.util.spec_from_file_location(name, path)
        module = importlib.util.module_from_spec(module_spec)
        module_spec.loader.exec_module(module)
    finally:
        sys.modules.pop(name, None)
        if saved is not None:
            sys.modules[name] = saved
    return module


def load(site):
    """The build in `site`: its Coder and its native Document."""
    return types.SimpleNamespace(Coder=load_extension(site, "velm_coder.coder").Coder,
                                 Document=load_extension(site, "velm_engine._document").Document)


class Sink:
    def write(self, b):
        return len(b)


def workloads(docs, long_docs):
    def content(data):
        f = io.BytesIO()
        BaselineCoder(corpus.BenchDoc).encode([corpus.BenchDoc(d) for d in data], f)
        return f.getvalue()

    short, long_ = content(docs), content(long_docs)
    short_docs = [corpus.BenchDoc(d) for d in docs]
    long_bench_docs = [corpus.BenchDoc(d) for d in long_docs]

    def parse(data, n):
        def run(module):
            count = sum(1 for _ in module.Coder(corpus.BenchDoc).parse_content(io.BytesIO(data)))
            assert count == n

        return run

    def io_to_record(data, n):
        def run(module):
            reader = gzip.GzipFile(fileobj=io.BytesIO(data), mode="rb")
            assert sum(1 for _ in module.Coder(corpus.BenchDoc).io_to_record(reader)) == n

        return run

    def encode(items):
        return lambda module: module.Coder(corpus.BenchDoc).encode(items, Sink())

    return {
        "parse_content, documents": parse(short, len(docs)),
        "parse_content, records over 64 KiB": parse(long_, len(long_docs)),
        "io_to_record over GzipFile": io_to_record(short, len(docs)),
        "encode, documents": encode(short_docs),
        "encode, records over 64 KiB": encode(long_bench_docs),
    }


class Records:
    """Records kept as the dicts that from_display makes of them."""

    from_display = staticmethod(dict)


def shape_workloads(names, full=False):
    """Reading of each named corpus shape (its quick corpus unless `full`),
    keeping what is read as a user does: records as dicts, and the build's
    own Documents."""
    work = {}
    for name in names:
        docs, _ = corpus.shape(name, quick=not full)
        data = gzip.compress(json.dumps(docs).encode(), 9)
        for label, doc_class in (("raw", lambda build: Records), ("docs", lambda build: build.Document)):
            work[f"kept, {name}, {label}"] = (
                lambda build, data=data, doc_class=doc_class, n=len(docs):
                    _check_count(list(build.Coder(doc_class(build)).parse_content(io.BytesIO(data))), n))
    return work


def _check_count(kept, n):
    assert len(kept) == n


def timed(fn, module):
    gc.collect()
    t = time.perf_counter()
    fn(module)
    return time.perf_counter() - t


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("site_a")
    ap.add_argument("site_b")
    ap.add_argument("--rounds", type=int, default=9)
    ap.add_argument("--docs", type=int, default=20_000)
    ap.add_argument("--long-docs", type=int, default=1_000)
    ap.add_argument("--shapes", default="", help="comma-separated corpus shapes to read and keep, instead of "
                    "the default workloads (" + ", ".join(corpus.SHAPES) + ")")
    ap.add_argument("--full", action="store_true", help="with --shapes: the full corpora, not the quick ones")
    args = ap.parse_args()
    modules = {"A": load(args.site_a), "B": load(args.site_b)}
    assert modules["A"].Coder is not modules["B"].Coder and modules["A"].Document is not modules["B"].Document
    if args.shapes:
        work = shape_workloads(args.shapes.split(","), args.full)
    else:
        work = workloads(corpus.documents(args.docs), corpus.long_documents(args.long_docs))
    print(f"A = {args.site_a}\nB = {args.site_b}\n{args.rounds} rounds, A and B alternating\n")
    print(f"{'workload':38} {'A min':>8} {'A med':>8} {'B min':>8} {'B med':>8} {'B/A med':>8}")
    for name, fn in work.items():
        for module in modules.values():
            fn(module)  # warm-up, and both must work
        times = {"A": [], "B": []}
        for r in range(args.rounds):
            order = ("A", "B") if r % 2 == 0 else ("B", "A")
            for key in order:
                times[key].append(timed(fn, modules[key]))
        a, b = times["A"], times["B"]
        print(f"{name:38} {min(a):8.4f} {statistics.median(a):8.4f} {min(b):8.4f} {statistics.median(b):8.4f} "
              f"{statistics.median(b) / statistics.median(a):8.3f}")


if __name__ == "__main__":
    main()
