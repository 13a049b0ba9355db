"""Writing speed against its floor, the host's level-9 deflate of the same text.

    PYTHONPATH=build/dev/site python3 bench/bench_deflate.py [--quick] [--rounds R] [--shapes a,b] [--cores 1,4,8]

For every shape of bench/corpus.py the variants alternate round by round, in
one process, and min and median ratios to the floor (zlib.compressobj(9,
DEFLATED, -15, 8, 0) of the segment text, what gzip.GzipFile uses) are
printed:
  * deflate: the writer's compressor alone on the same text (the native
    deflate where the guard chose it, else the host's zlib again);
  * deflate, workers: the same with velm_coder.writer_threads() - 1 worker
    threads searching ahead (the native deflate only);
  * encode: Coder.encode of the list to a file object that drops the bytes;
  * append_content: one append_content call per document, then encode([]).
With --cores, the script runs itself once per count under
`taskset -c 0..N-1` and prints one table per count.
"""

import argparse
import io
import os
import subprocess
import sys
import zlib

import corpus
from corpus import BenchDoc
from timing import alternate

import velm_coder
from velm_coder.coder import Coder


class Sink:
    def write(self, b):
        return len(b)


def writer_type():
    c = Coder(BenchDoc)
    f = io.BytesIO()
    c.append_content(BenchDoc({}), f)
    c.encode([], f)
    return type(c.write_io)


def host_deflate(text):
    c = zlib.compressobj(9, zlib.DEFLATED, -15, 8, 0)
    c.compress(text)
    c.flush()


def measure(name, data, rounds):
    docs = [BenchDoc(d) for d in data]
    buf = io.BytesIO()
    Coder(BenchDoc).encode(docs, buf)
    text = zlib.decompress(buf.getvalue(), 31)
    writer = writer_type()
    native = getattr(writer, "_native_deflate", lambda: False)()

    def append_all():
        c = Coder(BenchDoc)
        f = Sink()
        for d in docs:
            c.append_content(d, f)
        c.encode([], f)

    workers = velm_coder.writer_threads() - 1 if hasattr(velm_coder, "writer_threads") else 0
    variants = {
        "floor": lambda: host_deflate(text),
        "deflate": (lambda: writer._deflate9([text, zlib.Z_FINISH])) if native else (lambda: host_deflate(text)),
        "deflate, workers": ((lambda: writer._deflate9([text, zlib.Z_FINISH], workers)) if native and workers
                             else (lambda: writer._deflate9([text, zlib.Z_FINISH])) if native
                             else (lambda: host_deflate(text))),
        "encode": lambda: Coder(BenchDoc).encode(docs, Sink()),
        "append_content": append_all,
    }
    t = alternate(variants, rounds)
    row = {"MB": len(text) / 1e6, "floor MB/s": len(text) / t.min("floor") / 1e6}
    for v in ("deflate", "deflate, workers", "encode", "append_content"):
        row[v] = t.ratio(v, "floor")
    return row, native


def run(args):
    rows = []
    native = False
    for name in args.shapes.split(","):
        data, _ = corpus.shape(name, args.quick)
        row, native = measure(name, data, args.rounds or (3 if args.quick else 5))
        rows.append((name, row))
    cores = len(os.sched_getaffinity(0))
    print(f"\n{cores} core(s); compressor: {'native deflate' if native else 'host zlib'}; "
          f"ratios of time to the floor, min / median (lower is faster)")
    print("| shape | text MB | floor MB/s | deflate alone | deflate, workers | encode | append_content |")
    print("|---|---|---|---|---|---|---|")
    for name, r in rows:
        cells = " | ".join(f"{r[v][0]:.2f} / {r[v][1]:.2f}"
                           for v in ("deflate", "deflate, workers", "encode", "append_content"))
        print(f"| {name} | {r['MB']:.1f} | {r['floor MB/s']:.1f} | {cells} |")
    sys.stdout.flush()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true", help="smaller corpora, fewer rounds")
    ap.add_argument("--rounds", type=int, default=None)
    ap.add_argument("--shapes", default=",".join(corpus.SHAPES), help="comma-separated shape names")
    ap.add_argument("--cores", default=None, help="comma-separated core counts, each run under taskset")
    args = ap.parse_args()
    if args.cores:
        for n in args.cores.split(","):
            cmd = ["taskset", "-c", f"0-{int(n) - 1}", sys.executable, os.path.abspath(__file__),
                   "--shapes", args.shapes]
            if args.quick:
                cmd.append("--quick")
            if args.rounds:
                cmd += ["--rounds", str(args.rounds)]
            subprocess.run(cmd, check=True)
        return
    run(args)


if __name__ == "__main__":
    main()
