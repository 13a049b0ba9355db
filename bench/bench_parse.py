"""Reading benchmark: parse_content against its peers, side by side in one
process, reported as ratios.

    python3 bench/bench_parse.py [--docs 50000] [--repeat 5] [--memory-mb 400]

Peers on the same bytes:
- orjson.loads(gzip.decompress(data)): the fastest library that reads the
  whole array at once (not streaming);
- the straightforward implementation with the host's json and gzip modules
  (bench/baseline.py).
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

# baseline, corpus and timing sit beside this script, on the path of a script run.
import corpus
from baseline import Coder as BaselineCoder
from timing import best
from velm_coder.coder import Coder

HERE = os.path.dirname(os.path.abspath(__file__))

try:
    import orjson
except ImportError:  # pragma: no cover - optional peer
    orjson = None


def segment_bytes(docs):
    f = io.BytesIO()
    BaselineCoder(corpus.BenchDoc).encode([corpus.BenchDoc(d) for d in docs], f)
    return f.getvalue()



def run_speed(name, docs, repeat):
    data = segment_bytes(docs)
    text_mb = len(gzip.decompress(data)) / 1e6

    def native():
        n = 0
        for _ in Coder(corpus.BenchDoc).parse_content(io.BytesIO(data)):
            n += 1
        assert n == len(docs)

    def base():
        n = 0
        for _ in BaselineCoder(corpus.BenchDoc).parse_content(io.BytesIO(data)):
            n += 1
        assert n == len(docs)

    def peer():
        assert len(orjson.loads(gzip.decompress(data))) == len(docs)

    def inflate():
        gzip.decompress(data)

    assert list(Coder(corpus.BenchDoc).parse_content(io.BytesIO(data))) == docs
    t_native = best(native, repeat)
    try:
        t_base = best(base, max(1, repeat // 2))
    except json.JSONDecodeError:
        t_base = None  # the straightforward reader stops at a record longer than its buffer
    t_inflate = best(inflate, repeat)
    print(f"\n[{name}] {len(docs)} records, {text_mb:.1f} MB of text, {len(data) / 1e6:.1f} MB compressed")
    print(f"  parse_content                 {t_native:8.3f} s  {text_mb / t_native:7.1f} MB/s")
    print(f"  inflate alone (gzip.decompress){t_inflate:7.3f} s")
    if t_base is None:
        print("  baseline (host json + gzip)   fails: it cannot read records longer than its 64 Ki buffer")
    else:
        print(f"  baseline (host json + gzip)   {t_base:8.3f} s   baseline/native = {t_base / t_native:5.2f}x"
              "  (target >= 5)")
    if orjson is not None:
        t_peer = best(peer, repeat)
        print(f"  orjson.loads(gzip.decompress) {t_peer:8.3f} s   orjson/native   = {t_peer / t_native:5.2f}x  (target >= 1.0)")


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
    ap.add_argument("--docs", type=int, default=50_000)
    ap.add_argument("--repeat", type=int, default=5)
    ap.add_argument("--memory-mb", type=int, default=400)
    args = ap.parse_args()
    run_speed("documents", corpus.documents(args.docs), args.repeat)
    run_speed("with records over 64 KiB", corpus.long_documents(max(1000, args.docs // 10)), args.repeat)
    if args.memory_mb:
        run_memory(args.memory_mb)


if __name__ == "__main__":
    main()
