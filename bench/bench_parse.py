"""Reading benchmark: parse_content against its peers, side by side in one
process, reported as ratios.

    python3 bench/bench_parse.py [--quick] [--rounds R] [--shapes a,b] [--memory-mb 400]

For every shape of bench/corpus.py (seed printed), on the same bytes, the
variants alternate round by round with the garbage collector on, and both
sides keep what they build until their time is taken:
- raw:  list(Coder(cls).parse_content(f)) with cls.from_display = dict,
        against orjson.loads(gzip.decompress(data)) (target <= 0.85);
- docs: list(Coder(Document).parse_content(f)), against
        [Document.from_display(**d) for d in orjson.loads(gzip.decompress(data))]
        (target <= 0.55);
- on the seeded shape, the straightforward reading with the host's json and
  gzip modules (tests/reference_coder.py) too.
Min and median ratios are printed, then a markdown table of the shapes.
The memory check writes a content of --memory-mb megabytes of text to a
temporary file and reads it back in a child process, reporting the peak
resident memory above what the process held before reading.
"""

import argparse
import gzip
import io
import json
import os
import subprocess
import sys
import tempfile

# corpus and timing sit beside this script, on the path of a script run; the
# straightforward coder is the tests' reference.
sys.path.append(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
import corpus
from reference_coder import Coder as BaselineCoder
from timing import alternate, show_ratio
from velm_coder.coder import Coder
from velm_engine import Document

HERE = os.path.dirname(os.path.abspath(__file__))

try:
    import orjson
except ImportError:  # pragma: no cover - optional peer
    orjson = None


class RawRecords:
    """Records as plain dicts: from_display is dict itself."""

    from_display = staticmethod(dict)


def segment_bytes(data):
    f = io.BytesIO()
    Coder(corpus.BenchDoc).encode([corpus.BenchDoc(d) for d in data], f)
    return f.getvalue()


def measure(name, data, rounds, baseline=False):
    """raw and docs ratios of one shape: {"raw": (min, median), "docs": ...}."""
    if orjson is None:
        raise SystemExit("bench_parse needs orjson (pip install '.[bench]')")
    blob = segment_bytes(data)
    text_mb = len(gzip.decompress(blob)) / 1e6

    def ours_raw():
        return list(Coder(RawRecords).parse_content(io.BytesIO(blob)))

    def peer_raw():
        return orjson.loads(gzip.decompress(blob))

    def ours_docs():
        return list(Coder(Document).parse_content(io.BytesIO(blob)))

    def peer_docs():
        return [Document.from_display(**d) for d in orjson.loads(gzip.decompress(blob))]

    def plain():
        return list(BaselineCoder(Document).parse_content(io.BytesIO(blob)))

    # Like for like: both sides build the same values.
    assert ours_raw() == peer_raw() == data
    assert ours_docs() == peer_docs()
    variants = {"ours raw": ours_raw, "orjson raw": peer_raw, "ours docs": ours_docs, "orjson docs": peer_docs}
    if baseline:
        variants["baseline"] = plain
    t = alternate(variants, rounds)
    print(f"\n== {name}: {corpus.SHAPES[name][0]}\n   {len(data)} records, {text_mb:.1f} MB of text, "
          f"{len(blob) / 1e6:.1f} MB compressed; parse_content (docs) min {t.min('ours docs'):.3f} s, "
          f"{text_mb / t.min('ours docs'):.0f} MB/s")
    out = {"raw": show_ratio("raw: ours / orjson", t, "ours raw", "orjson raw", 0.85),
           "docs": show_ratio("docs: ours / orjson + from_display", t, "ours docs", "orjson docs", 0.55)}
    if baseline:
        lo, med = t.ratio("baseline", "ours docs")
        print(f"  {'baseline json+gzip / ours (docs)':34} min {lo:6.3f}  median {med:6.3f}  (target >= 5)")
    return out


CHILD = r"""
import io, sys
sys.path.insert(0, {here!r})
import corpus
from velm_coder.coder import Coder


def high_water_mb():
    # VmHWM: this process's own peak resident memory (ru_maxrss would carry
    # the parent's peak over the fork).
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024


path = {path!r}
before = high_water_mb()
n = 0
with open(path, "rb") as f:
    for _ in Coder(corpus.BenchDoc).parse_content(f):
        n += 1
after = high_water_mb()
print(n, after - before, before, after)
"""


def run_memory(megabytes):
    docs = corpus.documents(5000, seed=7)
    texts = [json.dumps(d, ensure_ascii=False) for d in docs]
    with tempfile.NamedTemporaryFile(suffix=".gz", delete=False) as tmp:
        path = tmp.name
    try:
        written = 0
        count = 0
        with gzip.GzipFile(path, "wb", compresslevel=1) as g:
            sep = b"["
            while written < megabytes * 1e6:
                chunk = (sep.decode() + ",".join(texts)).encode()
                g.write(chunk)
                written += len(chunk)
                count += len(texts)
                sep = b","
            g.write(b"]")
        out = subprocess.run([sys.executable, "-c", CHILD.format(here=HERE, path=path)],
                             capture_output=True, text=True, check=True).stdout.split()
        n, grown, before, after = int(out[0]), float(out[1]), float(out[2]), float(out[3])
        assert n == count, (n, count)
        print(f"\n[memory] {written / 1e6:.0f} MB of content, {n} records: peak RSS {before:.1f} MB before "
              f"reading, {after:.1f} MB after: grew by {grown:.1f} MB (target <= 48 MB)")
    finally:
        os.unlink(path)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true", help="smaller corpora, fewer rounds")
    ap.add_argument("--rounds", type=int, default=None)
    ap.add_argument("--shapes", default=",".join(corpus.SHAPES), help="comma-separated shape names")
    ap.add_argument("--memory-mb", type=int, default=400, help="0 skips the memory check")
    args = ap.parse_args()
    rounds = args.rounds or (3 if args.quick else 5)
    rows = []
    for name in args.shapes.split(","):
        data, seed = corpus.shape(name, args.quick)
        print(f"\n[{name}] seed {seed}")
        rows.append((name, measure(name, data, rounds, baseline=name == "seeded")))
    print("\n| shape | raw (min, median) | docs (min, median) |")
    print("|---|---|---|")
    for name, r in rows:
        print(f"| {name}: {corpus.SHAPES[name][0]} | {r['raw'][0]:.2f}, {r['raw'][1]:.2f} | "
              f"{r['docs'][0]:.2f}, {r['docs'][1]:.2f} |")
    if args.memory_mb:
        run_memory(args.memory_mb // (8 if args.quick else 1))


if __name__ == "__main__":
    main()
