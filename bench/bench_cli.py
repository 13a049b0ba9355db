"""The command line against the library, side by side in one process.

On a corpus of API descriptions (about 200 MB of text; --quick: 20 MB),
seeded and kept in --dir between runs:

  check FILE          against  parse_content over the same file
  cat FILE > file     against  parse_content over the same file
  check, cat          against  the same with the members inflated by zlib
  pack JSONL -o FILE  against  encode of the same documents (built beforehand)

Each comparison alternates its variants round by round (garbage collector
on) and prints the minimum and median ratios. Then each command runs alone
in a child process, for its peak memory (maximum resident set) against that
of a child that only imports the package.

    python3 bench/bench_cli.py [--quick] [--rounds N] [--dir DIR]
"""

from __future__ import annotations

import argparse
import gc
import io
import json
import os
import subprocess
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import corpus  # noqa: E402
from timing import alternate, show_ratio  # noqa: E402

from velm_coder import cli  # noqa: E402
from velm_coder.coder import Coder  # noqa: E402
from velm_engine import Document  # noqa: E402

FULL_TEXT, QUICK_TEXT = 200 << 20, 20 << 20


def make_corpus(folder: Path, text_bytes: int, seed: int) -> tuple[Path, Path, int]:
    """JSON Lines of API descriptions adding up to about `text_bytes` of
    record text, and the same documents packed by encode; made once."""
    jsonl, packed = folder / f"api-{text_bytes >> 20}MB-{seed}.jsonl", folder / f"api-{text_bytes >> 20}MB-{seed}.gz"
    if jsonl.exists() and packed.exists():
        with open(jsonl, "rb") as f:
            count = sum(1 for _ in f)
        return jsonl, packed, count
    folder.mkdir(parents=True, exist_ok=True)
    import random

    rng = random.Random(seed)
    count = size = 0
    with open(jsonl, "w", encoding="utf-8") as f:
        while size < text_bytes:
            line = json.dumps(corpus.api_document(rng, count), ensure_ascii=False)
            f.write(line + "\n")
            size += len(line.encode()) + 1
            count += 1
    with open(jsonl, "rb") as f, open(packed, "wb") as out:
        Coder(Document).encode((Document.from_display(**json.loads(line)) for line in f), out)
    return jsonl, packed, count


def run_cli(*argv: str, stdout=None) -> int:
    out = stdout if stdout is not None else io.BytesIO()
    status = cli.main(list(argv), stdout=out, stderr=io.StringIO())
    assert status == 0, (argv, status)
    return status


def parse(path: Path) -> int:
    n = 0
    with open(path, "rb") as f:
        for _ in Coder(Document).parse_content(f):
            n += 1
    return n


def peak_memory(argv: list[str]) -> float:
    """The peak resident memory (VmHWM) of a child running the command
    line, in MB."""
    code = (
        "import sys; from velm_coder.cli import main; status = main(sys.argv[1:]);"
        "hwm = [l for l in open('/proc/self/status') if l.startswith('VmHWM')][0];"
        "sys.stderr.write(hwm); sys.exit(status)"
    )
    done = subprocess.run([sys.executable, "-c", code, *argv], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                          timeout=3600)
    assert done.returncode == 0, (argv, done.stderr)
    return int(done.stderr.split()[-2]) / 1024


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--quick", action="store_true", help="20 MB of text instead of 200 MB")
    ap.add_argument("--rounds", type=int, default=None)
    ap.add_argument("--dir", default=str(HERE.parent / "build" / "bench_cli"), help="where the corpus is kept")
    ap.add_argument("--seed", type=int, default=corpus.SEEDS["api"])
    args = ap.parse_args()
    rounds = args.rounds or (3 if args.quick else 5)
    folder = Path(args.dir)
    t = time.perf_counter()
    jsonl, packed, count = make_corpus(folder, QUICK_TEXT if args.quick else FULL_TEXT, args.seed)
    print(f"corpus: {count:,} API descriptions (seed {args.seed}), {jsonl.stat().st_size / 1e6:,.1f} MB of JSON Lines, "
          f"{packed.stat().st_size / 1e6:,.1f} MB packed ({time.perf_counter() - t:.1f} s to make or find)")
    assert parse(packed) == count
    cat_out = folder / "cat.jsonl"
    pack_out = folder / "pack.gz"
    encode_out = folder / "encode.gz"

    def cat() -> int:
        with open(cat_out, "wb") as out:
            return run_cli("cat", str(packed), stdout=out)

    def on_zlib(fn):
        """fn with the members inflated by zlib, as where the host's zlib is
        not one that the coder's own inflater reproduces."""

        def run():
            os.environ["VELM_CODER_INFLATER"] = "zlib"
            try:
                return fn()
            finally:
                del os.environ["VELM_CODER_INFLATER"]

        return run

    os.environ.pop("VELM_CODER_INFLATER", None)
    reading = alternate(
        {
            "parse_content": lambda: parse(packed),
            "check": lambda: run_cli("check", str(packed)),
            "cat": cat,
            "check on zlib": on_zlib(lambda: run_cli("check", str(packed))),
            "cat on zlib": on_zlib(cat),
        },
        rounds,
    )
    with open(jsonl, "rb") as f:
        assert cat_out.read_bytes() == f.read(), "cat does not give back the JSON Lines"
    print(f"reading {packed.stat().st_size / 1e6:,.1f} MB ({rounds} rounds; parse_content min "
          f"{reading.min('parse_content'):.2f} s)")
    show_ratio("check / parse_content", reading, "check", "parse_content", 1.1)
    show_ratio("cat to a file / parse_content", reading, "cat", "parse_content", 2.0)
    show_ratio("check / check on zlib", reading, "check", "check on zlib")
    show_ratio("cat / cat on zlib", reading, "cat", "cat on zlib")

    with open(jsonl, "rb") as f:
        docs = [Document.from_display(**json.loads(line)) for line in f]
    # The documents that encode is given are held throughout; frozen, so that
    # the collections that pack's own allocations set off do not walk them
    # (a pack process holds nothing of the kind).
    gc.collect()
    gc.freeze()

    def encode() -> int:
        with open(encode_out, "wb") as out:
            return Coder(Document).encode(docs, out)

    writing = alternate(
        {"encode": encode, "pack": lambda: run_cli("pack", str(jsonl), "-o", str(pack_out))},
        rounds,
    )
    gc.unfreeze()
    del docs
    print(f"writing {count:,} documents ({rounds} rounds; encode min {writing.min('encode'):.2f} s)")
    show_ratio("pack / encode of the same documents", writing, "pack", "encode", 1.05)

    base = peak_memory(["check", "/dev/null"])
    print(f"peak memory of a child (VmHWM; {base:.1f} MB checking an empty file):")
    for argv in (["check", str(packed)], ["cat", str(packed)], ["pack", str(jsonl), "-o", str(pack_out)]):
        print(f"  {argv[0]:6} +{peak_memory(argv) - base:6.1f} MB")


if __name__ == "__main__":
    main()
