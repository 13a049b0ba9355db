"""Encoding speed and memory, peers side by side in one process.

    PYTHONPATH=build/dev/site python3 bench/bench_encode.py [--quick] [--rounds R] [--shapes a,b]

For every shape of bench/corpus.py (seed printed), the variants alternate
round by round, garbage collector on, and min and median ratios are printed:
  * encode / the host's zlib level-9 raw deflate of the same segment text
    (the floor: the compressor alone, target <= 1.04);
  * baseline (host json + gzip) / encode (target >= 1.3);
  * two lists encoded one after the other / by two threads at once
    (target >= 1.8);
then a markdown table of the shapes, and the peak memory of an encode next
to the size of its segment.
"""

import argparse
import gc
import io
import json
import os
import subprocess
import sys
import threading
import tracemalloc
import zlib

# corpus and timing sit beside this script, on the path of a script run; the
# straightforward coder is the tests' reference.
sys.path.append(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
import corpus
from reference_coder import Coder as BaselineCoder
from corpus import BenchDoc, documents, long_documents
from timing import alternate, show_ratio

from velm_coder.coder import Coder
from velm_engine import Document


class Sink:
    """A file object that keeps only a count of the bytes written to it."""

    def __init__(self):
        self.size = 0

    def write(self, b):
        self.size += len(b)
        return len(b)



# The documents' class: velm_engine.Document as users store, or with
# --lean-docs a class whose get_display_data only returns its dict.
DOC_CLASS = None


def engine_document(data):
    return Document(**data)


def encode_ours(docs, out=None):
    f = out if out is not None else Sink()
    Coder(Document).encode(docs, f)
    return f


def encode_baseline(docs):
    BaselineCoder(Document).encode(docs, Sink())


def host_deflate(text):
    c = zlib.compressobj(9, zlib.DEFLATED, -zlib.MAX_WBITS, zlib.DEF_MEM_LEVEL, 0)
    c.compress(text)
    c.flush()


def rss_kib(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def reset_peak_rss():
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        return True
    except OSError:
        return False


def segment_text(docs):
    buf = encode_ours(docs, io.BytesIO())
    return buf, zlib.decompress(buf.getvalue(), 31)


def measure(name, data, rounds, threads=True, baseline=True):
    """Encode of one shape next to its floor and its peers; returns
    {"encode": (min, median) of encode / deflate-9 floor, ...}."""
    docs = [DOC_CLASS(d) for d in data]
    buf, text = segment_text(docs)
    variants = {"encode": lambda: encode_ours(docs), "floor": lambda: host_deflate(text)}
    if baseline:
        variants["baseline"] = lambda: encode_baseline(docs)
    half = len(docs) // 2
    lists = [docs[:half], docs[half:]]

    def two_threads():
        ts = [threading.Thread(target=encode_ours, args=(lst,)) for lst in lists]
        for t in ts:
            t.start()
        for t in ts:
            t.join()

    if threads:
        variants["one thread, two lists"] = lambda: [encode_ours(lst) for lst in lists]
        variants["two threads, two lists"] = two_threads
    t = alternate(variants, rounds)
    print(f"\n== {name}: {corpus.SHAPES[name][0]}\n   {len(docs)} documents, segment "
          f"{len(text) / 2**20:.1f} MiB, member {len(buf.getvalue()) / 2**20:.1f} MiB; "
          f"encode min {t.min('encode') * 1e3:.1f} ms, median {t.median('encode') * 1e3:.1f} ms")
    out = {"encode": show_ratio("encode / deflate-9 floor", t, "encode", "floor", 1.04)}
    if baseline:
        lo, med = t.ratio("baseline", "encode")
        print(f"  {'baseline json+gzip / encode':34} min {lo:6.3f}  median {med:6.3f}  (target >= 1.3)")
    if threads:
        lo, med = t.ratio("one thread, two lists", "two threads, two lists")
        print(f"  {'2-thread speed-up':34} min {lo:6.3f}  median {med:6.3f}  (target >= 1.8)")
        out["threads"] = (lo, med)
    return out


def memory_child(kind, n):
    """Runs in a fresh interpreter: peak memory of encodes of the corpus.

    The first encode also gives every document its new `_runtime` dict (about
    64 bytes each, kept by the documents); the second replaces those dicts,
    so its growth is the coder's own working memory."""
    data = documents(n) if kind == "docs" else long_documents(n)
    docs = [BenchDoc(d) for d in data]
    result = {}
    for run in ("first", "second"):
        sink = Sink()
        gc.collect()
        base_rss = rss_kib("VmRSS")
        have_reset = reset_peak_rss()
        tracemalloc.start()
        size = Coder(BenchDoc).encode(docs, sink)
        _, traced_peak = tracemalloc.get_traced_memory()
        tracemalloc.stop()
        peak = rss_kib("VmHWM") - base_rss if have_reset else -1
        result[run] = {"chars": size, "member": sink.size, "traced": traced_peak, "rss_kib": peak}
    print(json.dumps(result))


def memory(label, kind, n):
    out = subprocess.run([sys.executable, os.path.abspath(__file__), "--memory-child", kind, "--docs", str(n)],
                         check=True, capture_output=True, text=True).stdout
    res = json.loads(out)
    first = res["first"]
    print(f"  {label}: segment {first['chars'] / 2**20:.1f} Mi chars, member {first['member'] / 2**20:.1f} MiB")
    for run, r in res.items():
        rss = f"{r['rss_kib'] / 1024:6.2f} MiB" if r["rss_kib"] >= 0 else "   n/a"
        print(f"    {run:6} encode: peak RSS growth {rss}, traced Python peak {r['traced'] / 2**20:6.2f} MiB")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true", help="smaller corpora, fewer rounds")
    ap.add_argument("--rounds", type=int, default=None)
    ap.add_argument("--shapes", default=",".join(corpus.SHAPES), help="comma-separated shape names")
    ap.add_argument("--no-memory", action="store_true")
    ap.add_argument("--lean-docs", action="store_true", help="documents of a minimal class, not velm_engine.Document")
    ap.add_argument("--docs", type=int, default=50_000, help="documents of the memory check")
    ap.add_argument("--long-docs", type=int, default=2_000)
    ap.add_argument("--memory-child", choices=["docs", "long"])
    args = ap.parse_args()
    if args.memory_child:
        memory_child(args.memory_child, args.docs)
        return
    global DOC_CLASS
    DOC_CLASS = BenchDoc if args.lean_docs else engine_document
    rounds = args.rounds or (3 if args.quick else 5)
    rows = []
    for name in args.shapes.split(","):
        data, seed = corpus.shape(name, args.quick)
        print(f"\n[{name}] seed {seed}")
        rows.append((name, measure(name, data, rounds)))
    print("\n| shape | encode / deflate-9 floor (min, median) | two threads / one (min, median) |")
    print("|---|---|---|")
    for name, r in rows:
        e, th = r["encode"], r["threads"]
        print(f"| {name}: {corpus.SHAPES[name][0]} | {e[0]:.2f}, {e[1]:.2f} | {th[0]:.2f}, {th[1]:.2f} |")
    if not args.no_memory:
        n = 10_000 if args.quick else args.docs
        print("\n== peak memory of one encode in a fresh process (output discarded by the file object)")
        memory("documents", "docs", n)
        memory("long records", "long", args.long_docs // (5 if args.quick else 1))


if __name__ == "__main__":
    main()
