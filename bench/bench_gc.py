"""What documents read by each reader cost the garbage collector later: the
time of a full collection while they are held, side by side in one process,
reported as ratios.

    python3 bench/bench_gc.py [--quick] [--rounds R] [--shapes a,b]

A process that holds many documents pays for them at every full collection,
which walks every tracked container. For every shape of bench/corpus.py
(seed printed), each reader reads the same content and keeps it: ours
(records as dicts, from_display = dict), orjson.loads(gzip.decompress(data))
and the host's json.loads(gzip.decompress(data)). Then gc.collect() is timed
with what was read held, and nothing else of note. The variants alternate
round by round; min and median of the collection times are printed, with the
ratios ours / orjson and ours / json.
"""

import argparse
import gc
import gzip
import io
import json
import statistics
import time

import corpus
from velm_coder.coder import Coder

try:
    import orjson
except ImportError:  # pragma: no cover - optional peer
    orjson = None


class RawRecords:
    from_display = staticmethod(dict)


def collection_time(read, repeat=5):
    """The shortest full collection while what `read` returns is held."""
    kept = read()
    gc.collect()
    times = []
    for _ in range(repeat):
        t = time.perf_counter()
        gc.collect()
        times.append(time.perf_counter() - t)
    del kept
    gc.collect()
    return min(times)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--rounds", type=int, default=None)
    ap.add_argument("--shapes", default=",".join(corpus.SHAPES))
    args = ap.parse_args()
    rounds = args.rounds or (3 if args.quick else 7)
    readers = {"ours": lambda data: list(Coder(RawRecords).parse_content(io.BytesIO(data))),
               "json": lambda data: json.loads(gzip.decompress(data))}
    if orjson is not None:
        readers["orjson"] = lambda data: orjson.loads(gzip.decompress(data))
    for name in args.shapes.split(","):
        docs, seed = corpus.shape(name, quick=args.quick)
        data = gzip.compress(json.dumps(docs).encode(), 9)
        del docs
        times = {r: [] for r in readers}
        for _ in range(rounds):
            for r, read in readers.items():
                times[r].append(collection_time(lambda: read(data)))
        print(f"== {name} (seed {seed}): full collection with the documents held, "
              + ", ".join(f"{r} min {min(t) * 1e3:.2f} ms" for r, t in times.items()))
        for peer in readers:
            if peer == "ours":
                continue
            lo = min(times["ours"]) / min(times[peer])
            med = statistics.median(times["ours"]) / statistics.median(times[peer])
            print(f"  ours / {peer:8} min {lo:6.3f}  median {med:6.3f}")


if __name__ == "__main__":
    main()
