"""Reading beside other threads, side by side in one process.

    PYTHONPATH=build/dev/site python3 bench/bench_threads.py [--docs N] [--rounds R]

For the seeded corpus, read from an io.BytesIO and from a file on disk:
  * busy/alone: parse_content while one pure-Python thread spins, against
    parse_content alone (a fair share of one core is about 2, target <= 2.5);
  * two threads: throughput of two threads each parsing its own object,
    against one thread parsing one (target >= 1.2).
The variants alternate round by round; min and median of each are printed.
"""

import argparse
import io
import os
import statistics
import sys
import tempfile
import threading
import time

# corpus sits beside this script, on the path of a script run; the
# straightforward coder is the tests' reference.
sys.path.append(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
import corpus
from reference_coder import Coder as BaselineCoder
from velm_coder.coder import Coder


def segment_bytes(docs):
    f = io.BytesIO()
    BaselineCoder(corpus.BenchDoc).encode([corpus.BenchDoc(d) for d in docs], f)
    return f.getvalue()


def parse(opener, expected):
    n = 0
    with opener() as f:
        for _ in Coder(corpus.BenchDoc).parse_content(f):
            n += 1
    assert n == expected


def alone(opener, expected):
    t = time.perf_counter()
    parse(opener, expected)
    return time.perf_counter() - t


def beside_busy(opener, expected):
    stop = False

    def spin():
        x = 0
        while not stop:
            x += 1

    th = threading.Thread(target=spin)
    th.start()
    time.sleep(0.01)  # the spinning thread holds the GIL by now
    try:
        t = time.perf_counter()
        parse(opener, expected)
        return time.perf_counter() - t
    finally:
        stop = True
        th.join()


def two_threads(opener, expected):
    threads = [threading.Thread(target=parse, args=(opener, expected)) for _ in range(2)]
    t = time.perf_counter()
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    return time.perf_counter() - t


def report(label, times):
    base = times["alone"]
    busy = [b / a for a, b in zip(base, times["busy"])]
    pair = [2 * a / b for a, b in zip(base, times["two"])]
    print(f"\n[{label}] alone: min {min(base) * 1e3:.1f} ms, median {statistics.median(base) * 1e3:.1f} ms")
    print(f"  beside a busy thread / alone     min {min(busy):5.2f}x  median {statistics.median(busy):5.2f}x"
          "  (target <= 2.5)")
    print(f"  two threads / one, throughput    max {max(pair):5.2f}x  median {statistics.median(pair):5.2f}x"
          "  (target >= 1.2)")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--docs", type=int, default=50_000)
    ap.add_argument("--rounds", type=int, default=7)
    args = ap.parse_args()
    docs = corpus.documents(args.docs)
    data = segment_bytes(docs)
    with tempfile.NamedTemporaryFile(suffix=".gz", delete=False) as tmp:
        tmp.write(data)
        path = tmp.name
    try:
        kinds = {
            "io.BytesIO": lambda: io.BytesIO(data),
            "file on disk": lambda: open(path, "rb"),
        }
        variants = {"alone": alone, "busy": beside_busy, "two": two_threads}
        for label, opener in kinds.items():
            times = {name: [] for name in variants}
            for _ in range(args.rounds):
                for name, fn in variants.items():
                    times[name].append(fn(opener, len(docs)))
            report(label, times)
    finally:
        os.unlink(path)


if __name__ == "__main__":
    main()
