"""Inflate alone: the gzip reader's own inflater against zlib, in the 8 KiB
windows of the host's gzip reader (input topped up to 8 KiB, 8 KiB of room
per call), on the content of every shape of bench/corpus.py as the coder
writes it (a JSON array, deflated at level 9).

    PYTHONPATH=build/dev/site python3 bench/bench_inflate.py [--quick] [--rounds R] [--shapes a,b]

Prints per shape the output rate of each and zlib's time over the
inflater's (target >= 2.5), minimum over alternating rounds (median in
brackets).
"""

import argparse
import json
import zlib

import corpus
from timing import alternate
from velm_coder import _inflate


def content(docs):
    text = ("[" + ",".join(json.dumps(d, ensure_ascii=False) for d in docs) + "]").encode()
    c = zlib.compressobj(9, zlib.DEFLATED, -15)
    return text, c.compress(text) + c.flush()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--rounds", type=int, default=None)
    ap.add_argument("--shapes", default=",".join(corpus.SHAPES))
    args = ap.parse_args()
    rounds = args.rounds or (5 if args.quick else 9)
    print("| shape | text MB | zlib MB/s | own MB/s | zlib / own |")
    print("|---|---|---|---|---|")
    for name in args.shapes.split(","):
        docs, _ = corpus.shape(name, args.quick)
        text, stream = content(docs)
        assert _inflate.inflate_windows(stream, True) == _inflate.inflate_windows(stream, False) == len(text)
        t = alternate({"zlib": lambda: _inflate.inflate_windows(stream, False),
                       "own": lambda: _inflate.inflate_windows(stream, True)}, rounds)
        lo, med = t.ratio("zlib", "own")
        mb = len(text) / 1e6
        print(f"| {name} | {mb:.1f} | {mb / t.min('zlib'):.0f} | {mb / t.min('own'):.0f} | {lo:.2f} ({med:.2f}) |")


if __name__ == "__main__":
    main()
