"""Decoding of record values: each text is stored as the only record of a
content, read back through io_to_record, and compared with what the host's
own decoder, json.JSONDecoder().raw_decode, makes of the same text: the same
value with the same types (int, float, bool, str kinds, -0.0, the decoder's
own NaN and Infinity objects, key order), or the same exception.

Texts that the host decodes as one whole value are compared with
raw_decode directly. Texts it rejects or decodes only in part go through
the record parser's retries, repairs and following records, so their whole
outcome (records, exception type and text, error_log) is compared with the
straightforward implementation over the host's json and gzip modules."""

import gzip
import io
import json
import math
import os
import random
import struct
import sys

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from support import BaselineCoder, Coder, failure, read_outcome

SUITE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data", "jsontestsuite", "test_parsing")
CONSTANTS = json.decoder._CONSTANTS


def same(a, b):
    """Equality that also holds types, float bits, str representation and
    key order to account (1 == 1.0 == True and {"a": 1, "b": 2} ==
    {"b": 2, "a": 1} for ==). Iterative, for deeply nested values."""
    todo = [(a, b)]
    while todo:
        a, b = todo.pop()
        if type(a) is not type(b):
            return False
        if type(a) is float:
            if any(b is c for c in CONSTANTS.values()):
                if a is not b:
                    return False
            elif struct.pack("<d", a) != struct.pack("<d", b):
                return False
        elif type(a) is str:
            # == compares the storage kinds too; isascii() reads the ASCII flag.
            if a != b or a.isascii() != b.isascii():
                return False
        elif type(a) in (list, tuple):
            if len(a) != len(b):
                return False
            todo.extend(zip(a, b))
        elif type(a) is dict:
            if len(a) != len(b):
                return False
            todo.extend(zip(a.keys(), b.keys()))
            todo.extend(zip(a.values(), b.values()))
        elif a != b:
            return False
    return True


def content(raw):
    return gzip.compress(b"[" + raw + b"]")


def read(raw):
    return read_outcome(Coder, content(raw), via="io_to_record")


def expected(raw):
    """The outcome the host's decoder gives for a content holding `raw` as
    its one record."""
    try:
        text = raw.decode("utf-8")
    except UnicodeDecodeError:
        text = None
    if text is not None:
        try:
            value, end = json.JSONDecoder().raw_decode(text + "]", 0)
        except json.JSONDecodeError:
            pass  # retried, perhaps repaired: the parser's rules decide
        except Exception as e:  # noqa: BLE001 - RecursionError, the int digit limit
            return [], failure(e), []
        else:
            if end == len(text):
                return [value], None, []
    return read_outcome(BaselineCoder, content(raw), via="io_to_record")


def recursion_normalized(result):
    # Which bracket meets the recursion limit (the end of the message)
    # depends on how deep the caller's stack already is.
    records, err, log = result
    if err and err[0] is RecursionError:
        err = (RecursionError, err[1].split(" while decoding")[0])
    return records, err, log


def check(raw):
    got, want = recursion_normalized(read(raw)), recursion_normalized(expected(raw))
    assert same(got, want), (raw, got, want)


# -- the JSONTestSuite parsing cases ------------------------------------------

SUITE_FILES = sorted(os.listdir(SUITE))


def test_jsontestsuite_corpus_is_complete():
    # Every parsing case of the suite, of each kind.
    assert len(SUITE_FILES) == 318
    assert {name[:2] for name in SUITE_FILES} == {"y_", "n_", "i_"}


@pytest.mark.parametrize("name", SUITE_FILES)
def test_jsontestsuite_file_as_the_only_record(name):
    with open(os.path.join(SUITE, name), "rb") as f:
        check(f.read())


# -- a table of edge cases ------------------------------------------------------

NUMBERS = [
    "0", "-0", "-0.0", "0.0", "01", "-01", "1.", "1.e5", "1e", "1e+", "1e-", "1E+2", "-", "--1", "-a", "+1", ".5",
    "0x10", "1.5e-7", "123456789012345678", "1234567890123456789", "-123456789012345678", "-1234567890123456789",
    "9223372036854775808", "-9223372036854775809", "1e400", "-1e400", "1e-400", "4.9e-324", "2.4703282292062327e-324",
    "2.4703282292062328e-324", "1.7976931348623157e308", "1.7976931348623159e308", "2.2250738585072011e-308",
    "0.30000000000000004", "9007199254740993", "9007199254740993.0", "9007199254740993e-3",
    "100000000000000000000000000000000000000001e-40", "1e0", "0e0", "0E+", "0.0e-0", "1e-22", "1e22", "1e23",
    "123456789012345678901e-5", "1" * 400 + ".5", "0." + "0" * 400 + "1", "1e" + "9" * 30, "1e-" + "9" * 30,
    "1_000", "NaN", "-NaN", "nan", "Infinity", "-Infinity", "infinity", "-Inf", "Infinit", "true", "false", "null",
    "tru", "nul", "fals", "True", "nulll",
]
STRINGS = [
    '""', '"\\""', '"\\\\"', '"\\/"', '"\\b\\f\\n\\r\\t"', '"\\a"', '"\\u0041"', '"\\u00e9"', '"\\u0000"', '"\\uffff"',
    '"\\ud800"', '"\\udc00"', '"\\ud800\\udc00"', '"\\uD83D\\uDE00"', '"\\ud800\\ud800"', '"\\ud800\\u0041"',
    '"\\ud800\\uZZZZ"', '"\\ud800\\\\"', '"\\udbff\\udfff"', '"\\udc00\\ud800"', '"\\u12"', '"\\u123"', '"\\u1234',
    '"\\U0041"', '"\\u00G1"', '"\\\'"', '"\\x41"', '"\\0"', '"\\ "', '"\\\u00e9"', '"a\tb"', '"a\nb"', '"a\x1fb"', '"a\x7fb"', '"é"', '"ÿ"', '"Ā"', '"€"', '"😀"',
    '"aé€😀"', '"\\u00ff"', '"\\u0100"', '"é\\u0041"', '"\\u00e9é"', '"\\ud800é"', '"\\ud800\\udc00é"',
    '"\u2028\u2029"', '"x"y', '"abc',
]
STRUCTURES = [
    "[]", "[ ]", "[\t]", "[\n1\r,\t2 ]", "[1,]", "[,1]", "[1 2]", "[1,,2]", "{}", "{ }", '{"a" : 1 , "b" : [ ] }',
    '{"a":1,}', "{,}", '{"a"}', '{"a":}', '{"a" 1}', "{a:1}", '{"a":1,"a":2}', '{"a":1,"b":2,"a":3}', '{"":0}',
    '{"\\u00e9":1,"é":2}', '{"a\\"b":1}', '[\x0b1]', "[\xa01]", "[\u30001]", '{\x0c"a":1}', "[1\x0c]",
    "[NaN,NaN,Infinity,-Infinity]", "[truefalse]", "[nulls]", " 1", "\t1", "[1]]", '{"a":1}}',
    '{"' + "k" * 64 + '":1,"' + "k" * 65 + '":2}', "{" + ",".join('"k%d":%d' % (i % 7, i) for i in range(30)) + "}",
    "[" * 150 + "]" * 150, '{"a":' * 150 + "1" + "}" * 150, "[" * 250 + "]" * 250, "[" * 1100 + "]" * 1100,
]


@pytest.mark.parametrize("text", NUMBERS + STRINGS + STRUCTURES)
def test_edge_table(text):
    check(text.encode("utf-8"))


@pytest.mark.parametrize("special", ['"', "\\n", "\\u00e9", "é", "東", "😀", "\x01", "\\ud83d\\ude00", "\\"])
def test_special_character_at_every_offset_of_a_string(special):
    # The ASCII run before and after the special character crosses the
    # 16-byte steps that strings are searched in.
    for before in range(0, 40):
        for after in (0, 1, 15, 16, 17):
            check(('{"k":"' + "a" * before + special + "b" * after + '"}').encode())
            check(('{"' + "a" * before + special + "b" * after + '":1}').encode())


def test_truncated_values():
    text = json.dumps({"a": [1, 2.5, -0.0, "é😀\\n\"", {"b": None, "c": True}], "\u00e9": "x" * 20, "n": 1e300},
                      ensure_ascii=False)
    for cut in range(len(text)):
        check(text[:cut].encode())


def test_long_integers_and_the_hosts_digit_limit():
    check(b"1" * 4300)
    check(b"-" + b"1" * 4300)
    check(b"1" * 4301)  # the host raises ValueError, which passes through
    check(b"[2, " + b"9" * 5000 + b"]")
    old = sys.get_int_max_str_digits()
    sys.set_int_max_str_digits(6000)
    try:
        check(b"1" * 5000)
        records, err, _ = read(b"1" * 5000)
        assert err is None and records == [int("1" * 5000)]
    finally:
        sys.set_int_max_str_digits(old)


def test_nesting_beyond_the_recursion_limit_raises_the_hosts_error():
    records, err, log = read(b"[" * 1100 + b"]" * 1100)
    assert records == [] and log == []
    assert err == (RecursionError, "maximum recursion depth exceeded while decoding a JSON array from a unicode string")
    records, err, log = read(b'{"a":' * 1100 + b"1" + b"}" * 1100)
    assert records == [] and log == []
    assert err == (RecursionError, "maximum recursion depth exceeded while decoding a JSON object from a unicode string")


def test_nesting_under_a_lowered_recursion_limit_is_not_decoded():
    # 150 levels are within what the native decoder takes on, but not within
    # a recursion limit of 120, where the host raises RecursionError.
    old = sys.getrecursionlimit()
    sys.setrecursionlimit(120)
    try:
        records, err, _ = read(b'{"a":' * 150 + b"1" + b"}" * 150)
    finally:
        sys.setrecursionlimit(old)
    assert records == [] and err is not None and err[0] is RecursionError


def test_constants_are_the_decoders_own_objects():
    records, err, _ = read(b'{"a": NaN, "b": Infinity, "c": -Infinity, "d": [NaN]}')
    assert err is None
    (r,) = records
    assert r["a"] is CONSTANTS["NaN"] and r["d"][0] is CONSTANTS["NaN"]
    assert r["b"] is CONSTANTS["Infinity"] and r["c"] is CONSTANTS["-Infinity"]


def test_keys_repeated_across_records_in_changing_orders():
    rng = random.Random(5)
    keys = ["id", "title", "naïve", "東京", "😀", "k" * 64, "k" * 65, "a\\u00e9", "", "title2", "tit"]
    recs = []
    for _ in range(300):
        ks = rng.sample(keys, rng.randint(0, len(keys)))
        if ks and rng.random() < 0.2:
            ks.append(rng.choice(ks))  # a repeated key: first position, last value
        members = ", ".join('"%s": %s' % (k, rng.choice(['1', '"v"', '{"id": 2, "tit": []}', '[1.5, null]']))
                            for k in ks)
        recs.append("{" + members + "}")
    data = gzip.compress(("[" + ",".join(recs) + "]").encode())
    got = read_outcome(Coder, data, via="io_to_record")
    want = ([json.loads(r) for r in recs], None, [])
    assert same(got, want)


# -- generated texts -------------------------------------------------------------

WS = [" ", "\t", "\n", "\r"]
ODD = list('"\\u0d8Dc.eE-+,:[]{} \t\n') + ["\x00", "\x1f", "\x0b", "\xa0", "é", "😀", "\\ud800", "\\udc00", "NaN", "1e"]


def dump(v, rng):
    """JSON text of v with random white space, escapes and number forms."""
    def ws():
        return "".join(rng.choice(WS) for _ in range(rng.choice([0, 0, 0, 1, 2])))

    def string(s):
        ascii_only = rng.random() < 0.3
        escape_more = rng.random() < 0.3
        return '"' + "".join(
            "\\u%04x" % ord(c) if escape_more and ord(c) < 0x10000 and rng.random() < 0.3
            else json.dumps(c, ensure_ascii=ascii_only)[1:-1] for c in s) + '"'

    if isinstance(v, list):
        return "[" + ws() + ("," + ws()).join(dump(x, rng) + ws() for x in v) + "]"
    if isinstance(v, dict):
        return "{" + ws() + ("," + ws()).join(
            string(k) + ws() + ":" + ws() + dump(x, rng) + ws() for k, x in v.items()) + "}"
    if isinstance(v, str):
        return string(v)
    if isinstance(v, float) and math.isfinite(v) and rng.random() < 0.3:
        return rng.choice(["%e", "%E", "%.17g", "%.3f", "%.25e"]) % v
    return json.dumps(v)


keys_st = st.text(st.characters(blacklist_categories=("Cs",)), max_size=12) | st.sampled_from(["id", "a", "é"])
leaves = (st.none() | st.booleans() | st.integers() | st.integers(-10**40, 10**40) | st.floats()
          | st.floats(allow_nan=False, allow_infinity=False).map(lambda x: x * 1e-300)
          | st.text(st.characters(blacklist_categories=("Cs",)), max_size=40))
values = st.recursive(leaves, lambda c: st.lists(c, max_size=5) | st.dictionaries(keys_st, c, max_size=5),
                      max_leaves=30)


@settings(max_examples=300, derandomize=True, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(values, st.randoms(use_true_random=False))
def test_generated_values(v, rng):
    text = dump(v, rng)
    records, err, log = read(text.encode())
    assert err is None and log == []
    assert same(records, [json.loads(text)])


@settings(max_examples=300, derandomize=True, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(values, st.randoms(use_true_random=False), st.lists(st.tuples(st.integers(0, 3), st.integers(0, 10**6),
                                                                    st.sampled_from(ODD)), min_size=1, max_size=4))
def test_mutated_texts(v, rng, edits):
    text = dump(v, rng)
    for op, at, piece in edits:
        i = at % (len(text) + 1)
        if op == 0:
            text = text[:i] + text[i + 1:]
        elif op == 1:
            text = text[:i] + piece + text[i:]
        elif op == 2:
            text = text[:i] + text[i:i + 3] * 2 + text[i + 3:]
        else:
            text = text[:i]
    check(text.encode())


# -- numbers and strings against the host, many at once --------------------------

def _float_texts(rng):
    """Texts of floats of every magnitude and form the grammar allows."""
    out = []
    for _ in range(3000):
        bits = rng.getrandbits(64)
        x = struct.unpack("<d", struct.pack("<Q", bits))[0]
        if math.isfinite(x):
            out.append(repr(x))  # every magnitude, subnormals included
    for _ in range(3000):
        x = rng.random() * 10.0 ** rng.randint(-30, 30)
        out.append(rng.choice(["%r", "%.17g", "%.19g", "%.20e", "%.6f", "%.1e", "%.25g"]) % x)
    for _ in range(2000):
        digits = "".join(rng.choice("0123456789") for _ in range(rng.randint(1, 24)))
        cut = rng.randint(0, len(digits))
        out.append((digits[:cut].lstrip("0") or "0") + "." + (digits[cut:] or "0")
                   + rng.choice(["", "e%d" % rng.randint(-25, 25), "E+%d" % rng.randint(0, 3)]))
    for _ in range(1000):
        # Exactly halfway between two doubles, and one unit either side.
        m = rng.getrandbits(53) | (1 << 52)
        shift = rng.randint(1, 11)
        half = (m << shift) + (1 << (shift - 1))
        for v in (half - 1, half, half + 1):
            out.append(rng.choice(["%d.0", "%de0", "%d0e-1", "%d.000"]) % v)
    def near_halfway(e):
        # Digits w of 19 places such that w / 10^e lies within one part in
        # 2^64 of a halfway point between two doubles (above it, or on it);
        # None where the construction leaves 19 digits.
        d = 10 ** e
        k = d.bit_length() - 1
        q = rng.randrange(2 ** 63, 10 ** 19) * 2 ** k // d
        drop = q.bit_length() - 53
        q = (q >> drop << drop) | (1 << (drop - 1))
        w = (d * q + (-d * q) % 2 ** k) >> k
        return w if 2 ** 63 <= w < 10 ** 19 else None

    for _ in range(2000):
        e = rng.randint(1, 19)
        w = near_halfway(e)
        if w is not None:
            digits = str(w)
            out.append(digits[:-e].lstrip("0") + "." + digits[-e:] if len(digits) > e else "0." + digits.zfill(e))
    for _ in range(2000):
        # The same near a halfway point for powers of ten from 10^20 to 10^54,
        # written with leading zeros or with an exponent.
        e = rng.randint(20, 54)
        w = near_halfway(e)
        if w is not None:
            out.append(rng.choice(["0." + str(w).zfill(e), "%de-%d" % (w, e), "%d.%de-%d" % (w // 10, w % 10, e - 1)]))
    for _ in range(2000):
        # 15 to 20 significant digits times 10^-60 to 10^30, around the
        # exponents where exact arithmetic gives way to the general path.
        w = rng.randrange(10 ** 14, 10 ** rng.randint(15, 20))
        e = rng.randint(-60, 30)
        out.append(rng.choice(["%de%d" % (w, e), "0.%s%de%d" % ("0" * rng.randint(0, 12), w, e)]))
    out += ["-0.0", "-0e0", "0.0e-5", "4.9e-324", "2.4703282292062327e-324", "2.4703282292062328e-324",
            "1.7976931348623157e308", "1.7976931348623158e308", "1e-400", "-1e400", "9999999999999999999.5",
            "0.1", "0.2", "0.30000000000000004", "123456789012345678e-19", "18446744073709551615.0",
            "18446744073709551616e-20", "1e-19", "9e19", "10000000000000000000e-19"]
    return out


def test_floats_of_every_magnitude_match_the_host():
    rng = random.Random(20261214)
    texts = _float_texts(rng)
    negated = [t[1:] if t.startswith("-") else "-" + t for t in texts]
    for batch in (texts, negated):
        doc = "[" + ", ".join(batch) + "]"
        records, err, log = read(doc.encode())
        assert err is None and log == []
        assert same(records, [json.loads(doc)])


def _string_texts(rng):
    pools = [
        [chr(c) for c in range(0x20, 0x7F) if chr(c) not in '"\\'],
        [chr(c) for c in range(0xA0, 0x100)],
        ["東", "京", "한", "語", "\u0800", "\uffff", "\ufffd", "\u2028", "€"],
        ["😀", "🎉", "\U00010000", "\U0010ffff"],
        ["\\n", "\\\"", "\\\\", "\\u00e9", "\\u6771", "\\ud83d\\ude00", "\\ud800", "\\udfff", "\\u0000", "\\/"],
    ]
    out = []
    for _ in range(3000):
        # Runs from one pool at a time, of lengths around the steps of 16.
        chosen = rng.sample(range(len(pools)), rng.randint(1, len(pools)))
        body = []
        for _ in range(rng.choice([0, 1, 2, 3, 6])):
            pool = pools[rng.choice(chosen)]
            body += [rng.choice(pool) for _ in range(rng.choice([1, 2, 7, 15, 16, 17, 31, 33, 64]))]
        out.append('"' + "".join(body) + '"')
    return out


def test_strings_of_every_width_match_the_host():
    # Runs of ASCII, Latin-1, CJK and astral characters, raw or escaped, of
    # lengths around the sixteen-byte steps, as values and as keys.
    rng = random.Random(7)
    texts = _string_texts(rng)
    doc = "[" + ", ".join(texts) + "]"
    records, err, _ = read(doc.encode("utf-8", "surrogatepass"))
    assert err is None and same(records, [json.loads(doc)])
    doc = "{" + ", ".join("%s: %d" % (t, i) for i, t in enumerate(texts)) + "}"
    records, err, _ = read(doc.encode("utf-8", "surrogatepass"))
    assert err is None and same(records, [json.loads(doc)])


def test_integers_at_the_edges_of_64_bits_match_the_host():
    edges = [10 ** 18, 10 ** 19, 2 ** 63, 2 ** 64]
    texts = []
    for edge in edges:
        for v in range(edge - 3, edge + 4):
            texts += [str(v), "-" + str(v)]
    texts += ["0", "-0", "9" * 18, "9" * 19, "9" * 20, "1" + "0" * 19, "-" + "9" * 19, "-" + "9" * 20]
    for text in texts:
        check(text.encode())
    doc = "[" + ", ".join(texts) + "]"
    records, err, _ = read(doc.encode())
    assert err is None and same(records, [json.loads(doc)])


def test_keys_differing_in_one_byte_at_every_position():
    # Keys of every length up to past the cached length, each next to
    # copies of it with one byte changed at each position, read over many
    # records in changing orders so that they meet in the key cache.
    rng = random.Random(11)
    keys = []
    for n in list(range(1, 20)) + [23, 24, 25, 31, 32, 33, 63, 64, 65]:
        base = "".join(rng.choice("abcdefgh") for _ in range(n))
        keys.append(base)
        for i in range(n):
            keys.append(base[:i] + rng.choice(["z", "é", "\\n"]) + base[i + 1:])
    recs = []
    for _ in range(200):
        ks = rng.sample(keys, rng.randint(1, 12))
        recs.append("{" + ", ".join('"%s": %d' % (k, i) for i, k in enumerate(ks)) + "}")
    data = gzip.compress(("[" + ",".join(recs) + "]").encode())
    got = read_outcome(Coder, data, via="io_to_record")
    assert same(got, ([json.loads(r) for r in recs], None, []))


def test_more_different_keys_than_the_key_cache_first_holds():
    # Thousands of different keys, short and long, ASCII or not, met again
    # in other orders and nestings after the cache has had to make room.
    rng = random.Random(12)
    keys = ["%s%d%s" % (rng.choice(["k", "member", "é", "東京", "x" * 20]), i, "y" * rng.choice([0, 5, 14, 30, 60]))
            for i in range(3000)]
    recs = []
    for r in range(24):
        ks = rng.sample(keys, 400) if r % 3 else keys[r * 100:r * 100 + 1500]
        members = []
        for i, k in enumerate(ks):
            inner = rng.sample(keys[:50], 3)
            members.append('"%s": %s' % (k, rng.choice([str(i), '{"%s": 1, "%s": [2], "%s": {}}' % tuple(inner)])))
        recs.append("{" + ", ".join(members) + "}")
    data = gzip.compress(("[" + ",".join(recs) + "]").encode())
    got = read_outcome(Coder, data, via="io_to_record")
    assert same(got, ([json.loads(r) for r in recs], None, []))


@pytest.mark.parametrize("limit", [640, 4300, 0])
def test_integers_at_the_hosts_digit_limit(limit):
    old = sys.get_int_max_str_digits()
    sys.set_int_max_str_digits(limit)
    try:
        for n in (639, 640, 641, 4300, 4301):
            for text in ("1" * n, "-" + "9" * n, "[0, " + "7" * n + "]", '{"a": ' + "5" * n + ".5}"):
                check(text.encode())
    finally:
        sys.set_int_max_str_digits(old)


class PatchingRec:
    """Records as plain dicts; the record with "patch" replaces NaN in the
    host's constants for the records after it."""

    @classmethod
    def from_display(cls, **display):
        if "patch" in display:
            CONSTANTS["NaN"] = display["patch"]
        return display


@pytest.mark.parametrize("patch", ["before", "during"])
def test_patched_constants_are_read_as_the_host_reads_them(monkeypatch, patch):
    """json.decoder._CONSTANTS is what the host's decoder looks NaN,
    Infinity and -Infinity up in, call by call: patched before the reading
    or between records, the records read with the patched values."""
    text = '[{"a": NaN, "b": [Infinity, -Infinity]},{"patch": "nan"},{"a": NaN, "c": {"d": -Infinity}}]'
    data = gzip.compress(text.encode(), mtime=0)
    monkeypatch.setitem(CONSTANTS, "NaN", CONSTANTS["NaN"])  # restored afterwards
    monkeypatch.setitem(CONSTANTS, "-Infinity", CONSTANTS["-Infinity"])
    if patch == "before":
        CONSTANTS["-Infinity"] = "-inf"
    outcomes = []
    for coder_class in (BaselineCoder, Coder):
        saved = dict(CONSTANTS)
        gen = coder_class(PatchingRec).parse_content(io.BytesIO(data))
        outcomes.append(repr(list(gen)))
        CONSTANTS.update(saved)
    assert outcomes[1] == outcomes[0]
    assert "'nan'" in outcomes[0] and ("'-inf'" in outcomes[0]) == (patch == "before")
