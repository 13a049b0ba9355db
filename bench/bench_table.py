"""The README's speed table: every shape of bench/corpus.py through the
writing and the reading benchmarks in one process, printed as markdown.

    PYTHONPATH=build/dev/site python3 bench/bench_table.py [--quick] [--rounds R] [--shapes a,b]

Each cell is the minimum ratio over alternating rounds, with the median in
brackets: encode / deflate-9 floor (target <= 1.04), raw and docs reading
against orjson (targets <= 0.85 and <= 0.55; see bench_parse.py).
"""

import argparse

# The other benchmarks sit beside this script, on the path of a script run.
import bench_encode
import bench_parse
import corpus


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true", help="smaller corpora, fewer rounds")
    ap.add_argument("--rounds", type=int, default=None)
    ap.add_argument("--shapes", default=",".join(corpus.SHAPES), help="comma-separated shape names")
    args = ap.parse_args()
    rounds = args.rounds or (3 if args.quick else 5)
    bench_encode.DOC_CLASS = bench_encode.engine_document
    rows = []
    for name in args.shapes.split(","):
        data, seed = corpus.shape(name, args.quick)
        print(f"\n[{name}] seed {seed}")
        enc = bench_encode.measure(name, data, rounds, threads=False, baseline=False)
        par = bench_parse.measure(name, data, rounds)
        rows.append((name, seed, len(data), enc["encode"], par["raw"], par["docs"]))

    print(f"\n{'Quick corpora' if args.quick else 'Full corpora'}, {rounds} alternating rounds; "
          "minimum ratio (median in brackets).\n")
    print("| shape | documents | encode / deflate-9 floor | raw / orjson | docs / orjson + from_display |")
    print("|---|---|---|---|---|")
    for name, seed, n, e, r, d in rows:
        cells = " | ".join(f"{lo:.2f} ({med:.2f})" for lo, med in (e, r, d))
        print(f"| {name}: {corpus.SHAPES[name][0]} (seed {seed}) | {n:,} | {cells} |")


if __name__ == "__main__":
    main()
