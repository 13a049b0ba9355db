"""Seeded corpora of realistic documents for the benchmarks and the tests.

`documents(n, seed)` gives display-data dictionaries of about 400 characters
of JSON text each: nested objects and lists, ints, floats, booleans, nulls,
and a share of non-ASCII text (accented Latin, Greek, CJK, emoji).
`long_documents(n, seed)` mixes in records of more than 64 KiB.
"""

import random

_WORDS = (
    "tea coffee river stone garden window paper light north market winter "
    "signal harbor copper violet engine meadow silver orbit canvas lantern "
    "thunder pixel fabric summit planet cedar falcon marble velvet quartz"
).split()
_NON_ASCII = ["Crème", "naïve", "Ångström", "façade", "Ελλάδα", "東京", "데이터", "Straße", "😀 ok", "mañana"]


def _text(rng, words):
    out = []
    for _ in range(words):
        if rng.random() < 0.08:
            out.append(rng.choice(_NON_ASCII))
        else:
            out.append(rng.choice(_WORDS))
    return " ".join(out)


def document(rng, i):
    return {
        "id": i,
        "title": _text(rng, rng.randint(2, 6)).title(),
        "author": {"name": _text(rng, 2), "email": f"user{rng.randint(1, 99999)}@example.org",
                   "verified": rng.random() < 0.5},
        "tags": [rng.choice(_WORDS) for _ in range(rng.randint(0, 5))],
        "score": round(rng.uniform(0, 100), rng.randint(0, 6)),
        "ratio": rng.random(),
        "views": rng.randint(0, 10**rng.randint(1, 12)),
        "published": rng.random() < 0.8,
        "parent": None if rng.random() < 0.7 else rng.randint(1, i + 1),
        "body": _text(rng, rng.randint(4, 16)),
        "history": [{"at": 1700000000 + rng.randint(0, 10**7), "by": rng.choice(_WORDS),
                     "delta": rng.randint(-50, 50)} for _ in range(rng.randint(0, 3))],
        "_internal": {"shard": rng.randint(0, 63), "rev": f"{rng.getrandbits(32):08x}"},
    }


def documents(n, seed=20261214):
    rng = random.Random(seed)
    return [document(rng, i) for i in range(n)]


def long_documents(n, seed=20261215, every=50, size=70_000):
    """Like documents(), with every `every`-th record carrying `size`+ chars."""
    rng = random.Random(seed)
    out = []
    for i in range(n):
        d = document(rng, i)
        if i % every == every - 1:
            d["attachment"] = _text(rng, size // 6)
            d["matrix"] = [[rng.random() for _ in range(20)] for _ in range(rng.randint(5, 30))]
        out.append(d)
    return out


class BenchDoc:
    """A lean document class with the coder's contract."""

    __slots__ = ("data", "_runtime")

    def __init__(self, data):
        self.data = data
        self._runtime = None

    def get_display_data(self, show_hidden=False):
        return self.data

    @classmethod
    def from_display(cls, **display):
        return display
