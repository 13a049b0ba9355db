"""Encoding speed and memory, peers side by side in one process.

    PYTHONPATH=build/dev/site python3 bench/bench_encode.py [--docs N] [--repeat R]

Prints, for a seeded corpus of ~400-character documents and for one with
records over 64 KiB:
  * encode time / host zlib level-9 deflate of the same segment text
    (the floor: the compressor alone, target <= 1.10);
  * baseline (host json + gzip) time / encode time (target >= 1.3);
  * throughput of two threads encoding two lists / one thread (target >= 1.8);
  * peak memory of an encode next to the size of its segment.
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

# baseline, corpus and timing sit beside this script, on the path of a script run.
from baseline import Coder as BaselineCoder
from corpus import BenchDoc, documents, long_documents
from timing import best

from velm_coder.coder import Coder


class Sink:
    """A file object that keeps only a count of the bytes written to it."""

    def __init__(self):
        self.size = 0

    def write(self, b):
        self.size += len(b)
        return len(b)



def encode_ours(docs, out=None):
    f = out if out is not None else Sink()
    Coder(BenchDoc).encode(docs, f)
    return f


def encode_baseline(docs):
    BaselineCoder(BenchDoc).encode(docs, Sink())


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


def run_corpus(label, data, repeat):
    docs = [BenchDoc(d) for d in data]
    buf = encode_ours(docs, io.BytesIO())
    text = zlib.decompress(buf.getvalue(), 31)
    ours = best(lambda: encode_ours(docs), repeat)
    deflate = best(lambda: host_deflate(text), repeat)
    base = best(lambda: encode_baseline(docs), repeat)

    half = len(docs) // 2
    lists = [docs[:half], docs[half:]]
    one = best(lambda: [encode_ours(lst) for lst in lists], repeat)

    def two_threads():
        ts = [threading.Thread(target=encode_ours, args=(lst,)) for lst in lists]
        for t in ts:
            t.start()
        for t in ts:
            t.join()

    two = best(two_threads, repeat)

    print(f"\n== {label}: {len(docs)} documents, segment {len(text) / 2**20:.1f} MiB, "
          f"member {len(buf.getvalue()) / 2**20:.1f} MiB")
    print(f"  encode              {ours * 1e3:9.1f} ms")
    print(f"  host zlib deflate 9 {deflate * 1e3:9.1f} ms   encode / deflate   = {ours / deflate:5.3f}  (<= 1.10)")
    print(f"  baseline json+gzip  {base * 1e3:9.1f} ms   baseline / encode  = {base / ours:5.3f}  (>= 1.3)")
    print(f"  two lists, 1 thread {one * 1e3:9.1f} ms")
    print(f"  two lists, 2 threads{two * 1e3:9.1f} ms   2-thread speed-up  = {one / two:5.3f}  (>= 1.8)")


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
    ap.add_argument("--docs", type=int, default=50_000)
    ap.add_argument("--long-docs", type=int, default=2_000)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--memory-child", choices=["docs", "long"])
    args = ap.parse_args()
    if args.memory_child:
        memory_child(args.memory_child, args.docs)
        return

    run_corpus("documents of ~400 characters", documents(args.docs), args.repeat)
    run_corpus("with records over 64 KiB (every 50th)", long_documents(args.long_docs), args.repeat)
    print("\n== peak memory of one encode in a fresh process (output discarded by the file object)")
    memory("documents", "docs", args.docs)
    memory("long records", "long", args.long_docs)


if __name__ == "__main__":
    main()
