"""Seeded corpora of realistic documents for the benchmarks and the tests.

`documents(n, seed)` gives display-data dictionaries of about 400 characters
of JSON text each: nested objects and lists, ints, floats, booleans, nulls,
and a share of non-ASCII text (accented Latin, Greek, CJK, emoji).
`long_documents(n, seed)` mixes in records of more than 64 KiB.

`SHAPES` names the shapes that the benchmarks compare on, each a function
of (quick, seed) giving a list of display-data dictionaries:
  seeded   the documents above;
  api      API-description documents: operations and their shapes, with long
           keys ("documentation", "shapes", "members"), a few levels deep,
           English prose with HTML-like markup;
  numbers  full-precision floats with big and small exponents, and ints;
  cjk      Chinese, Japanese and Korean text with emoji;
  tiny     three-key documents, 400,000 of them;
  huge     sixteen documents each holding a 1.25 MB string.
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


# ---- API-description documents ---------------------------------------------------

_NOUNS = (
    "Instance Volume Snapshot Bucket Object Policy Role User Group Queue Topic Subscription Table "
    "Stream Function Alias Layer Cluster Service Task Endpoint Certificate Key Secret Parameter "
    "Domain Record Zone Pipeline Job Trigger Workflow Dataset Model Image Repository Tag Vpc Subnet "
    "Gateway Route Listener Target Alarm Metric Dashboard Rule Schedule Backup Vault Replica"
).split()
_VERBS = "Create Delete Describe List Get Put Update Modify Start Stop Attach Detach Tag Untag Enable Disable".split()
_PROSE = (
    "the of to and a in is it you that for on are with as this be by at or from have an they which one "
    "request response resource specified operation returns identifier account region parameter value "
    "values default maximum minimum number results token pagination caller permissions access policy "
    "must can will not when if only after before each all any more information about see following "
    "field fields returned specify unique name names string list structure call calls service request "
    "requests error errors exception limit limits exceeded current state status action actions time "
    "created updated deleted available pending running stopped failed succeeded configuration settings"
).split()
_TYPES = ["string", "integer", "long", "boolean", "timestamp", "double", "blob"]


def _sentence(rng, words):
    w = [rng.choice(_PROSE) for _ in range(words)]
    r = rng.random()
    if r < 0.25:
        k = rng.randrange(words)
        w[k] = f"<code>{rng.choice(_NOUNS)}{rng.choice(['Id', 'Arn', 'Name', 'Status'])}</code>"
    elif r < 0.35:
        k = rng.randrange(words)
        w[k] = f'<a href="https://docs.example.com/{rng.choice(_NOUNS).lower()}/latest/userguide/">{w[k]}</a>'
    elif r < 0.45:
        k = rng.randrange(words)
        w[k] = f"<i>{w[k]}</i>"
    return " ".join(w).capitalize() + "."


def _paragraphs(rng, lo, hi):
    parts = []
    for _ in range(rng.randint(1, 3)):
        parts.append("<p>" + " ".join(_sentence(rng, rng.randint(6, 18)) for _ in range(rng.randint(lo, hi))) + "</p>")
    if rng.random() < 0.2:
        items = "".join(f"<li><p><code>{rng.choice(_NOUNS).lower()}</code> - {_sentence(rng, rng.randint(4, 9))}</p></li>"
                        for _ in range(rng.randint(2, 5)))
        parts.append(f"<ul>{items}</ul>")
    if rng.random() < 0.15:
        parts.append(f"<note><p>{_sentence(rng, rng.randint(8, 14))}</p></note>")
    return "".join(parts)


def _member(rng, noun):
    m = {"shape": rng.choice([f"{noun}{s}" for s in ("Id", "Name", "List", "Status", "Type")] + ["String", "Integer",
                                                                                              "Boolean", "Timestamp"]),
         "documentation": _paragraphs(rng, 1, 2)}
    if rng.random() < 0.3:
        m["locationName"] = rng.choice(_NOUNS).lower() + rng.choice(["Id", "Set", "Name"])
    if rng.random() < 0.1:
        m["deprecated"] = True
        m["deprecatedMessage"] = _sentence(rng, 7)
    return m


def _structure(rng, noun, members):
    names = rng.sample(_NOUNS, members)
    body = {"type": "structure",
            "members": {f"{n}{rng.choice(['Id', 'Ids', 'Name', 'Arn', 'Status', 'Count', ''])}": _member(rng, n)
                        for n in names}}
    if rng.random() < 0.6:
        body["required"] = sorted(body["members"])[:rng.randint(1, max(1, members // 2))]
    if rng.random() < 0.3:
        body["documentation"] = _paragraphs(rng, 1, 2)
    return body


def api_document(rng, i):
    verb, noun = rng.choice(_VERBS), rng.choice(_NOUNS)
    op = f"{verb}{noun}{'s' if verb in ('List', 'Describe') else ''}"
    shapes = {f"{op}Request": _structure(rng, noun, rng.randint(2, 6)),
              f"{op}Result": _structure(rng, noun, rng.randint(1, 5))}
    for _ in range(rng.randint(0, 3)):
        n = rng.choice(_NOUNS)
        kind = rng.random()
        if kind < 0.4:
            shapes[f"{n}List"] = {"type": "list", "member": {"shape": n, "locationName": "item"},
                                  "max": rng.choice([50, 100, 1000])}
        elif kind < 0.7:
            shapes[f"{n}State"] = {"type": "string", "enum": [rng.choice(_PROSE) for _ in range(rng.randint(2, 6))]}
        else:
            shapes[n] = _structure(rng, n, rng.randint(2, 8))
    return {
        "name": op,
        "http": {"method": rng.choice(["POST", "GET", "PUT", "DELETE"]), "requestUri": f"/{noun.lower()}s/{{{noun}Id}}",
                 "responseCode": rng.choice([200, 200, 201, 204])},
        "input": {"shape": f"{op}Request"},
        "output": {"shape": f"{op}Result", "resultWrapper": f"{op}Result"},
        "errors": [{"shape": f"{rng.choice(_NOUNS)}{e}"} for e in
                   rng.sample(["NotFoundException", "LimitExceededException", "InvalidParameterException",
                               "ConflictException", "ThrottlingException", "AccessDeniedException"], rng.randint(0, 3))],
        "documentation": _paragraphs(rng, 1, 4),
        "shapes": shapes,
        "metadata": {"apiVersion": f"20{rng.randint(10, 24)}-{rng.randint(1, 12):02d}-{rng.randint(1, 28):02d}",
                     "endpointPrefix": noun.lower(), "protocol": rng.choice(["query", "json", "rest-json", "rest-xml"]),
                     "serviceFullName": f"Example {noun} Service", "signatureVersion": "v4",
                     "uid": f"{noun.lower()}-{i}"},
    }


# ---- numbers, CJK text, tiny and huge documents --------------------------------------

def _float(rng):
    r = rng.random()
    if r < 0.4:
        return rng.random()
    if r < 0.7:
        return rng.uniform(-1, 1) * 10.0 ** rng.randint(-30, 30)
    if r < 0.85:
        return rng.uniform(-1, 1) * 10.0 ** rng.randint(-308, 307)
    return round(rng.uniform(-1e4, 1e4), rng.randint(0, 4))


def _int(rng):
    # Within 64 bits, which every JSON reader compared here returns as int.
    return rng.randint(-(10 ** rng.randint(1, 18)), 10 ** rng.randint(1, 18)) if rng.random() < 0.95 else \
        rng.getrandbits(63) * rng.choice((-1, 1))


def number_document(rng, i):
    return {
        "id": i,
        "position": [_float(rng) for _ in range(3)],
        "samples": [_float(rng) for _ in range(rng.randint(8, 40))],
        "counts": [_int(rng) for _ in range(rng.randint(2, 12))],
        "stats": {"mean": _float(rng), "stddev": abs(_float(rng)), "min": _float(rng), "max": _float(rng),
                  "n": rng.randint(1, 10**9)},
        "matrix": [[_float(rng) for _ in range(4)] for _ in range(rng.randint(0, 4))],
    }


_HANZI = ("的一是不了人我在有他这中大来上国个到说们为子和你地出道也时年得就那要下以生会自着去之过家学对可里后小么心多天"
          "而能好都然没日于起还发成事只作当想看文无开手十用主行方又如前所本见经头面公同三已老从动两长知民样现分将外但身些与高意"
          "进把法此实回二理美点月明其种声全工己话儿者向情部正名定女问力机给等几很业最间新什打便位因重被走电四第门相次东政海口使"
          "教西再平真听世气信北少关并内加化由却代军产入先山五太水万市眼体别处总才场师书比住员九笑性通目华报立马命张活难神数件安"
          "表原车白应路期叫死常提感金何更反合放做系计或司利受光王果亲界及今京务制解各任至清物台象记边共风战干接它许八特觉望直服"
          "東京駅電車会社仕事時間今日明日学校先生友達")
_KANA = "あいうえおかきくけこさしすせそたちつてとなにぬねのはひふへほまみむめもやゆよらりるれろわをんアイウエオカキクケコサシスセソタチツテト"
_HANGUL = "데이터서울한국어사람시간오늘내일학교선생님친구회사일하다먹다가다오다보다좋다많다작다크다새롭다"
_EMOJI = "😀😂😍🤔👍🎉🔥✨🚀🌸🍣🍜☕🐱🐶🌏💡📚✅❤"


def _cjk_text(rng, n):
    out = []
    while len(out) < n:
        r = rng.random()
        if r < 0.55:
            out.extend(rng.choice(_HANZI) for _ in range(rng.randint(2, 8)))
        elif r < 0.75:
            out.extend(rng.choice(_KANA) for _ in range(rng.randint(2, 6)))
        elif r < 0.9:
            out.extend(rng.choice(_HANGUL) for _ in range(rng.randint(2, 5)))
            out.append(" ")
        elif r < 0.96:
            out.append(rng.choice(_EMOJI))
        else:
            out.append(rng.choice("、。「」！？"))
    return "".join(out)


def cjk_document(rng, i):
    return {
        "id": i,
        "title": _cjk_text(rng, rng.randint(6, 20)),
        "author": {"name": _cjk_text(rng, rng.randint(2, 4)), "city": rng.choice(["東京", "大阪", "서울", "北京", "上海"])},
        "tags": [_cjk_text(rng, rng.randint(2, 4)) for _ in range(rng.randint(0, 4))],
        "body": _cjk_text(rng, rng.randint(60, 300)),
        "comments": [{"by": _cjk_text(rng, 3), "text": _cjk_text(rng, rng.randint(10, 60)), "likes": rng.randint(0, 999)}
                     for _ in range(rng.randint(0, 3))],
    }


def tiny_document(rng, i):
    return {"id": i, "name": rng.choice(_WORDS), "ok": rng.random() < 0.5}


def huge_document(rng, i, size):
    words = []
    n = 0
    while n < size:
        w = rng.choice(_PROSE)
        words.append(w)
        n += len(w) + 1
    return {"id": i, "name": f"blob-{i}", "content": " ".join(words)[:size]}


def _many(make, n, seed):
    rng = random.Random(seed)
    return [make(rng, i) for i in range(n)]


SEEDS = {"seeded": 20261214, "api": 20261216, "numbers": 20261217, "cjk": 20261218, "tiny": 20261219,
         "huge": 20261220}

# name: (description, full size, quick size, maker of n documents with a seed)
SHAPES = {
    "seeded": ("~400-character nested documents, some non-ASCII", 50_000, 10_000,
               lambda n, seed: documents(n, seed)),
    "api": ("API descriptions: operations with shapes and members, HTML prose, ~5.7 KB each", 5_000, 1_000,
            lambda n, seed: _many(api_document, n, seed)),
    "numbers": ("full-precision floats (exponents to ±308) and 64-bit ints, ~1 KB each", 20_000, 4_000,
                lambda n, seed: _many(number_document, n, seed)),
    "cjk": ("Chinese, Japanese, Korean text and emoji, ~440 characters each", 30_000, 6_000,
            lambda n, seed: _many(cjk_document, n, seed)),
    "tiny": ("three-key documents of ~44 characters", 400_000, 80_000,
             lambda n, seed: _many(tiny_document, n, seed)),
    "huge": ("one 1.25 MB string per document", 16, 4,
             lambda n, seed: _many(lambda rng, i: huge_document(rng, i, 1_250_000), n, seed)),
}


def shape(name, quick=False, seed=None):
    """The display data of the named shape, with its seed (the default one
    unless `seed` is given)."""
    _, full, small, make = SHAPES[name]
    seed = SEEDS[name] if seed is None else seed
    return make(small if quick else full, seed), seed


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
