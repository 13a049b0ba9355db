"""The native deflate against the host's zlib, byte for byte.

The native compressor is driven through the writer type's private hook
``_deflate9(steps)``: a bytes-like step is ``compress(step)``, an int is
``flush(step)``, as on ``zlib.compressobj(9, DEFLATED, -15, 8, 0)``, which
the host's gzip writer uses.
"""

import io
import json
import os
import random
import subprocess
import sys
import threading
import zlib

import pytest

import corpus
from velm_coder.coder import Coder
from velm_engine import Document


def writer_type():
    c = Coder(Document)
    f = io.BytesIO()
    c.append_content(Document(), f)
    t = type(c.write_io)
    c.encode([], f)
    return t


WRITER = writer_type()
NATIVE = WRITER._native_deflate()
needs_native = pytest.mark.skipif(not NATIVE, reason="the native deflate is not used with this zlib")
FINISH = zlib.Z_FINISH


def host(steps):
    c = zlib.compressobj(9, zlib.DEFLATED, -15, 8, 0)
    return b"".join(c.flush(s) if isinstance(s, int) else c.compress(s) for s in steps)


def ours(steps):
    return WRITER._deflate9(steps)


def assert_same(steps):
    a, b = ours(steps), host(steps)
    if a != b:
        at = next((i for i in range(min(len(a), len(b))) if a[i] != b[i]), min(len(a), len(b)))
        pytest.fail(f"native deflate differs from zlib at byte {at} of {len(b)} (native made {len(a)})")


def json_text(name, limit=400_000):
    docs, _ = corpus.shape(name, quick=True)
    text = ("[" + ",".join(json.dumps(d, ensure_ascii=False) for d in docs) + "]").encode()
    return text[:limit]


def no_repeats(n, seed):
    """n bytes without a three-byte string that occurs twice: all literals."""
    rng = random.Random(seed)
    seen, out = set(), bytearray(rng.randbytes(2))
    while len(out) < n:
        b = rng.randrange(256)
        key = (out[-2], out[-1], b)
        if key not in seen:
            seen.add(key)
            out.append(b)
    return bytes(out)


def test_the_guard_chose_the_native_deflate_for_the_reproduced_version():
    assert NATIVE == (zlib.ZLIB_RUNTIME_VERSION == "1.2.13")


@needs_native
@pytest.mark.parametrize("name", sorted(corpus.SHAPES))
def test_corpus_shapes(name):
    assert_same([json_text(name), FINISH])


def edge_texts():
    rng = random.Random(16)
    noise = rng.randbytes(300_000)
    low = bytes(rng.choice(b"ab\n") for _ in range(200_000))
    cases = {
        "empty": b"",
        "1 byte": b"x",
        "2 bytes": b"xy",
        "3 bytes": b"xyz",
        "3 same": b"aaa",
        "run 258": b"q" * 259,
        "run 259": b"q" * 260,
        "run 258 runs": (b"r" * 258 + b"s") * 300,
        "run 1 MB": b"z" * 1_000_000,
        "incompressible": noise,
        "short incompressible": noise[:5000],
        # 3 letters: long chains everywhere, the window slides many times.
        "low entropy": low,
        "stored between coded": noise[:40_000] + b"abc" * 30_000 + noise[40_000:80_000],
        "crosses 32 KiB": b"k" * 32_767 + noise[:3] + b"k" * 10,
        "crosses 64 KiB": noise[:65_530] + noise[:300],
    }
    # Lengths-3 matches around the distance past which zlib drops them.
    for d in (4094, 4095, 4096, 4097, 4098):
        filler = no_repeats(d + 10, d)
        cases[f"length 3 at distance {d}"] = b"\x01\x02\x03" + filler[: d - 3] + b"\x01\x02\x03\xfe" + filler[-6:]
    return cases


@needs_native
@pytest.mark.parametrize("name,text", list(edge_texts().items()), ids=list(edge_texts()))
def test_edge_texts(name, text):
    assert_same([text, FINISH])


@needs_native
def test_blocks_that_end_at_the_symbol_limit():
    # All literals: a block ends after 16,383 of them; around that length
    # the last block is full, empty or holds a few symbols.
    text = no_repeats(16_383 * 2 + 4, 7)
    for n in list(range(16_380, 16_387)) + list(range(32_764, 32_770)):
        assert_same([text[:n], FINISH])
    # With matches in between: the symbol count, not the byte count, ends a block.
    rng = random.Random(5)
    mixed = b"".join(rng.choice([no_repeats(40, i), b"abcabcabc"]) for i in range(3000))
    for n in range(60_000, 60_040, 3):
        assert_same([mixed[:n], FINISH])


@needs_native
@pytest.mark.parametrize("seed", range(6))
def test_random_texts_in_random_pieces(seed):
    rng = random.Random(seed)
    words = [rng.randbytes(rng.randint(1, 9)) for _ in range(rng.choice([3, 40, 400]))]
    text = b"".join(rng.choice(words) for _ in range(rng.randint(1, 60_000)))
    whole = host([text, FINISH])
    cuts = sorted(rng.sample(range(len(text) + 1), min(len(text) + 1, rng.choice([1, 5, 200]))))
    pieces = [text[a:b] for a, b in zip([0] + cuts, cuts + [len(text)])]
    assert ours(pieces + [FINISH]) == whole == host(pieces + [FINISH])


@needs_native
def test_one_byte_pieces_across_a_slide():
    text = json_text("seeded", 140_000)
    pieces = [text[i:i + 1] for i in range(65_000, 66_000)]
    steps = [text[:65_000]] + pieces + [text[66_000:], FINISH]
    assert ours(steps) == host([text, FINISH]) == host(steps)


@needs_native
@pytest.mark.parametrize("seed", range(8))
def test_flushes_of_every_mode(seed):
    rng = random.Random(100 + seed)
    text = json_text("seeded", 300_000) if seed % 2 else rng.randbytes(200_000)
    steps, at = [], 0
    while at < len(text):
        n = rng.choice([0, 1, 2, 3, 100, 5000, 70_000])
        steps.append(text[at:at + n])
        at += n
        for _ in range(rng.choice([0, 0, 1, 2])):
            steps.append(rng.choice([zlib.Z_NO_FLUSH, zlib.Z_PARTIAL_FLUSH, zlib.Z_SYNC_FLUSH,
                                     zlib.Z_FULL_FLUSH, zlib.Z_BLOCK]))
    assert_same(steps + [FINISH])


@needs_native
def test_flushes_before_any_input_and_repeated():
    for modes in ([zlib.Z_SYNC_FLUSH], [zlib.Z_FULL_FLUSH, zlib.Z_FULL_FLUSH], [zlib.Z_BLOCK, zlib.Z_PARTIAL_FLUSH],
                  [zlib.Z_PARTIAL_FLUSH, zlib.Z_PARTIAL_FLUSH, zlib.Z_SYNC_FLUSH]):
        assert_same(modes + [b"ab", *modes, b"", *modes, FINISH])


@needs_native
@pytest.mark.parametrize("threads", [1, 2, 3, 8])
@pytest.mark.parametrize("name", ["seeded", "tiny", "api"])
def test_searches_made_ahead_by_workers(name, threads):
    # Workers parse chunks of the text from a guessed state; the compressor
    # takes their searches where its own parse meets theirs.
    text = json_text(name, 700_000)
    assert_same_with(threads, [text, FINISH])


@needs_native
@pytest.mark.parametrize("seed", range(4))
def test_searches_made_ahead_across_pieces_and_flushes(seed):
    rng = random.Random(300 + seed)
    text = json_text("seeded", 600_000) if seed % 2 else (rng.randbytes(3000) + b"abc" * 500) * 60
    steps, at = [], 0
    while at < len(text):
        n = rng.choice([1, 700, 40_000, 150_000])
        steps.append(text[at:at + n])
        at += n
        if rng.random() < 0.3:
            steps.append(rng.choice([zlib.Z_SYNC_FLUSH, zlib.Z_FULL_FLUSH, zlib.Z_PARTIAL_FLUSH, zlib.Z_BLOCK]))
    assert_same_with(rng.choice([1, 2, 5]), steps + [FINISH])


@needs_native
@pytest.mark.parametrize("threads", [1, 3])
@pytest.mark.parametrize("size", [3000, 40_000])
def test_searches_made_ahead_never_match_the_first_byte(size, threads):
    # The window's first byte ends every chain until the window slides: the
    # longer match there is not taken, the shorter one after it is.
    filler = no_repeats(size, 9).replace(b"\xff", b"")
    text = b"\xff\xfe\xfd\xfc" + filler + b"\xff\xfe\xfd!" + filler[:500] + b"\xff\xfe\xfd\xfc" + filler[600:900]
    assert_same_with(threads, [text, FINISH])


@needs_native
def test_streams_searched_ahead_at_once_share_the_workers():
    # The workers take the chunks of every open stream in turn; each stream
    # gets its own bytes, with flushes and pieces of its own.
    texts = [json_text("seeded", 300_000), json_text("cjk", 300_000), json_text("numbers", 250_000),
             no_repeats(60_000, 5) + json_text("tiny", 200_000)]
    steps = [[t[:100_000], t[100_000:110_000], zlib.Z_SYNC_FLUSH, t[110_000:], FINISH] for t in texts]
    results = [None] * len(steps)

    def run(k):
        results[k] = WRITER._deflate9(steps[k], 1 + k)

    for _ in range(2):
        threads = [threading.Thread(target=run, args=(k,)) for k in range(len(steps))]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        for k, s in enumerate(steps):
            assert results[k] == host(s), f"stream {k} differs from zlib"


def assert_same_with(threads, steps):
    a, b = WRITER._deflate9(steps, threads), host(steps)
    assert a == b, f"native deflate with {threads} workers differs from zlib"


def test_hook_refuses_unknown_flush_modes():
    with pytest.raises(ValueError):
        WRITER._deflate9([b"a", 9])
    with pytest.raises(TypeError):
        WRITER._deflate9([1.5])


def run_python(code, **env):
    full = dict(os.environ, **env)
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=full, timeout=120)
    assert r.returncode == 0, r.stderr
    return r.stdout.strip()


WRITE_AND_COMPARE = """
import gzip, io, zlib
{prelude}
from velm_coder.coder import Coder
from velm_engine import Document
f = io.BytesIO()
c = Coder(Document)
c.append_content(Document(), f)
t = type(c.write_io)
c.encode([Document(id=i, text="word %d " % (i % 97) * 5) for i in range(3000)], f)
data = gzip.decompress(f.getvalue())
h = io.BytesIO()
with gzip.GzipFile(mode="wb", fileobj=h, mtime=0) as g:
    g.write(data)
print(t._native_deflate(), f.getvalue()[10:] == h.getvalue()[10:])
"""


@needs_native
@pytest.mark.parametrize("threads", ["1", "2", "8"])
def test_writer_bytes_do_not_depend_on_its_threads(threads):
    out = run_python(WRITE_AND_COMPARE.format(prelude=""), VELM_CODER_THREADS=threads)
    assert out == "True True"


@pytest.mark.parametrize("env,prelude,native", [
    ({"VELM_CODER_DEFLATE": "zlib"}, "", "False"),
    ({}, "zlib.ZLIB_RUNTIME_VERSION = '1.2.11'", "False"),
    ({}, "", str(NATIVE)),
], ids=["environment", "other zlib version", "default"])
def test_guard_falls_back_to_zlib(env, prelude, native):
    out = run_python(WRITE_AND_COMPARE.format(prelude=prelude), **env)
    assert out == f"{native} True"
