"""Record texts written by Coder.encode, with the host's json.dumps as the
oracle: the segment of one document must be "[" + json.dumps(value,
ensure_ascii=False) + "]" in UTF-8, the returned size its length in
characters, and a value that the host refuses must fail with the host's
exception type and message."""

import enum
import gzip
import io
import json
import random
import sys

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from support import outcome
from velm_coder.coder import Coder


class Doc:
    """A document whose display data is any value."""

    def __init__(self, value):
        self.value = value

    def get_display_data(self, show_hidden=False):
        return self.value

    @classmethod
    def from_display(cls, **display):
        return cls(display)


def host_outcome(value):
    """What the host writes for a one-document list: the segment's bytes and
    the size encode returns, or the exception (json.dumps, then the UTF-8
    encoding of "[" and the record as one piece)."""

    def write():
        content = json.dumps(value, ensure_ascii=False)
        return ("[" + content).encode() + b"]", len(content) + 2

    return outcome(write)


def coder_outcome(value):
    def write():
        f = io.BytesIO()
        n = Coder(Doc).encode([Doc(value)], f)
        return gzip.decompress(f.getvalue()), n

    return outcome(write)


def assert_same(value):
    assert coder_outcome(value) == host_outcome(value)


# ---- values that the host writes ------------------------------------------------


class Colour(enum.IntEnum):
    RED = 1
    DEEP = -70000000000000000000000


class Half(float, enum.Enum):
    HALF = 0.5


class Tag(str, enum.Enum):
    A = "tag\n"


class LoudInt(int):
    def __repr__(self):
        return "LOUD"

    __str__ = __repr__


class LoudFloat(float):
    def __repr__(self):
        return "LOUD"

    __str__ = __repr__


class LoudStr(str):
    def __str__(self):
        return "LOUD"


class SubList(list):
    pass


class SubTuple(tuple):
    pass


class SubDict(dict):
    pass


class ItemsDict(dict):
    """items() is what the encoder reads for a dict that is not exactly dict."""

    def items(self):
        return [("over", 1), (2, [SubTuple((3,))]), (None, {"k": ItemsDict()})]


class GenItemsDict(dict):
    def items(self):
        return (pair for pair in [("g", 1), (1.5, "h")])


class IterList(list):
    def __iter__(self):
        return iter(["from", "iter"])


class ZeroLenList(list):
    def __len__(self):
        return 0


def distinct_keys(*pairs):
    """A dict of the pairs that keeps every key: a dict literal silently
    merges keys that are equal."""
    result = dict(pairs)
    assert len(result) == len(pairs), "equal keys"
    return result


ASCII_LONG = "plain text longer than one vector of sixteen bytes " * 3
LATIN1 = "Crème brûlée, façade, Ærø, ÿ\xa0\xff"
UCS2 = "Ελληνικά, кириллица, 中文, €‚ \u2028\u2029 \ufeff\uffff"
UCS4 = "emoji 😀🎉, \U0010ffff, math 𝔸"
ESCAPES = "\"\\/\x00\x01\x07\x08\t\n\x0b\x0c\r\x0e\x1f\x7f"

WRITTEN = {
    "empty dict": {},
    "worked example": {"id": 2, "title": "Crème", "tags": ["a", "b"], "score": 0.5},
    "key order": {"b": 1, "a": 2, "c": {"z": 0, "y": [], "x": {}}},
    "constants": [None, True, False, [None], {"n": None}],
    "ints": [0, 1, -1, 7, 2**30 - 1, 2**30, -(2**30), 2**60 - 1, 2**60, -(2**60), 2**63, -(2**64), 10**50, -(10**4299)],
    "floats": [0.0, -0.0, 0.5, 1.0, -1.0, 100.0, 0.1, 1 / 3, 1e16, 1e15, 9999999999999998.0, 1e-5, 1e-4, 0.0001234,
               123456789.125, 1e22, 1e100, 1.7976931348623157e308, 5e-324, 2.2250738585072014e-308,
               float("nan"), float("inf"), float("-inf")],
    "subclasses": [Colour.RED, Colour.DEEP, Half.HALF, Tag.A, LoudInt(5), LoudFloat(2.5), LoudStr("s\n"),
                   SubList([1, SubList()]), SubTuple((1, "t")), SubDict(a=SubDict()), ()],
    "items overridden": ItemsDict(ignored=True),
    "items overridden, empty storage": ItemsDict(),
    "items as generator": [GenItemsDict(x=1)],
    "iteration overridden": [IterList([1, 2, 3]), ZeroLenList([1, 2]), IterList()],
    # Keys that are equal (True == 1 == Colour.RED, False == 0 == -0.0) cannot share a dict.
    "keys of every kind": distinct_keys(
        ("s", 1), (LoudStr("sub"), 2), (3, "int"), (-(2**70), "big"), (Colour.DEEP, "enum"), (LoudInt(7), "subint"),
        (2.5, "float"), (LoudFloat(0.25), "subfloat"), (float("nan"), "nan"), (float("inf"), "inf"),
        (float("-inf"), "-inf"), (1e16, "exp"), (True, "t"), (False, "f"),
        (None, "none"), ("", "empty"), (ESCAPES, "escaped"), (UCS4, "astral"),
    ),
    "keys equal to a bool": [{Colour.RED: "enum"}, {1: "one"}, {-0.0: "negzero"}, {0: "zero"}],
    "escapes": [ESCAPES, ESCAPES * 7, "a" * 20 + "\n" + "b" * 20, "\u0080\u009f" + ESCAPES],
    "ascii": ["", "a", ASCII_LONG, ASCII_LONG + '"' + ASCII_LONG],
    "latin-1": [LATIN1, LATIN1 * 5 + "\n", "é" * 100, "\xff" + ESCAPES + "\xe9"],
    "two-byte kind": [UCS2, UCS2 + ESCAPES, "ascii run of more than eight chars \u0100 then more ascii\t",
                      "中" * 300, "\u0100" + "x" * 40 + '"' + "y" * 17],
    "four-byte kind": [UCS4, UCS4 + ESCAPES + LATIN1 + UCS2, "😀" * 200, "x" * 33 + "\U0001f600"],
    "shared, not circular": (lambda shared: [shared, shared, {"k": shared}])([1, {"a": 1}]),
    "top-level str": "just a string\n",
    "top-level str subclass": LoudStr("sub é"),
    "top-level number": 1e-7,
    "top-level list": [1, "two", 3.0],
}


@pytest.mark.parametrize("value", list(WRITTEN.values()), ids=list(WRITTEN))
def test_written_as_host(value):
    assert_same(value)


def test_random_floats_as_host():
    rng = random.Random(20240611)
    bits = [rng.getrandbits(64).to_bytes(8, "little") for _ in range(3000)]
    import struct

    values = [struct.unpack("<d", b)[0] for b in bits]
    values += [float(f"{rng.randrange(10 ** rng.randint(1, 17))}e{rng.randint(-30, 30)}") for _ in range(3000)]
    assert_same(values)


# ---- values that the host refuses -------------------------------------------------


class NoName:
    pass


class ClassRaises:
    @property
    def __class__(self):
        raise KeyError("no class")


class Named:
    __name__ = "custom name"


class ClassIsNamed:
    @property
    def __class__(self):
        return Named()


class PretendsToBeStr:
    @property
    def __class__(self):
        return str


class BadItemsDict(dict):
    def items(self):
        return [("a", 1, 2)]


class NonIterableItemsDict(dict):
    def items(self):
        return 5


class RaisingItemsDict(dict):
    def items(self):
        raise RuntimeError("items failed")


class RaisingIterList(list):
    def __iter__(self):
        raise RuntimeError("iter failed")


class NonIterList(list):
    def __iter__(self):
        return 5


def _self_list():
    a = [1]
    a.append(a)
    return a


def _self_dict():
    d = {"a": 1}
    d["me"] = d
    return d


def _deep_cycle():
    top = cur = {"x": []}
    for _ in range(100):
        nxt = {"x": []}
        cur["x"].append(nxt)
        cur = nxt
    cur["x"].append(top)
    return top


def _subclass_cycle():
    s = SubList([0])
    s.append({"back": s})
    return s


REFUSED = {
    "set": {"a": {1, 2}},
    "bytes": [b"x"],
    "object": [1, NoName()],
    "complex": 1j,
    "top-level set": set(),
    "tuple key": {(1, 2): 3},
    "bytes key": {"ok": 1, b"k": 2},
    "frozenset key": {frozenset(): 1},
    "object key": {NoName(): 1},
    "circular list": _self_list(),
    "circular dict": _self_dict(),
    "deep cycle": _deep_cycle(),
    "cycle through subclass": _subclass_cycle(),
    "items not 2-tuples": [BadItemsDict(a=1)],
    "items not iterable": {"k": NonIterableItemsDict(a=1)},
    "items raises": RaisingItemsDict(a=1),
    "iter raises": [RaisingIterList([1])],
    "iter not iterator": NonIterList([1]),
    "__class__ raises": [ClassRaises()],
    "__class__ named oddly": [ClassIsNamed()],
    "pretends to be str": PretendsToBeStr(),
    "pretender inside": [PretendsToBeStr()],
    "int beyond the digit limit": [10**5000],
    "lone surrogate": {"text": "ok \ud800 not"},
    "lone low surrogate in a key": {"\udfff": 1},
    "surrogate pair as two characters": ["\ud83d\ude00"],
    "surrogate in a four-byte string": ["😀 \udbff"],
    "surrogate in a one-byte-kind neighbour": [{"é": "\ud800é"}],
    "surrogate then a refused value": ["\ud800", {1, 2}],
}


@pytest.mark.parametrize("value", list(REFUSED.values()), ids=list(REFUSED))
def test_refused_as_host(value):
    expected = host_outcome(value)
    assert expected[0] != "ok"
    assert coder_outcome(value) == expected


def test_refused_record_leaves_coder_usable():
    f = io.BytesIO()
    c = Coder(Doc)
    with pytest.raises(TypeError):
        c.append_content(Doc({"bad": {1}}), f)
    with pytest.raises(UnicodeEncodeError):
        c.append_content(Doc({"bad": "\udc80"}), f)
    good = {"ok": "é"}
    n = c.encode([Doc(good)], f)
    text = "[" + json.dumps(good, ensure_ascii=False) + "]"
    assert (gzip.decompress(f.getvalue()), n) == (text.encode(), len(text))


# ---- data changed while it is written --------------------------------------------
# The host takes a dict's items when it opens the dict, and reads a list's
# length and elements afresh at every step; Python code run by a subclass's
# items() or __iter__ sees and changes the data in between.


def _mutating_dict_parent():
    parent = {}

    class Clears(dict):
        def items(self):
            parent.clear()
            parent["late"] = "added"
            return super().items()

    parent.update(a={"inner": Clears(x=1), "after": 2}, b=3, c=[4])
    return parent


def _growing_list():
    lst = [1]

    class Grows(dict):
        def items(self):
            lst.append("appended")
            return [("k", 1)]

    lst += [Grows(q=1), 2]
    return lst


def _shrinking_list():
    lst = [1]

    class Shrinks(list):
        def __iter__(self):
            del lst[2:]
            return iter([9])

    lst += [Shrinks([0]), 2, 3]
    return lst


def _items_list_kept():
    kept = []

    class Keeps(dict):
        def items(self):
            kept[:] = [("a", IterExtends()), ("b", 2)]
            return kept

    class IterExtends(list):
        def __iter__(self):
            kept.append(("c", 3))
            return iter([])

    return {"k": Keeps(z=0)}


MUTATING = {
    "dict cleared by a child": _mutating_dict_parent,
    "list grown by a child": _growing_list,
    "list shrunk by a child": _shrinking_list,
    "items list extended by a child": _items_list_kept,
}


@pytest.mark.parametrize("make", list(MUTATING.values()), ids=list(MUTATING))
def test_changes_while_writing_as_host(make):
    assert coder_outcome(make()) == host_outcome(make())


# ---- depth -----------------------------------------------------------------------


def nested(depth, leaf=1):
    value = leaf
    for i in range(depth):
        value = [value] if i % 2 else {"k": value}
    return value


@pytest.mark.parametrize("leaf", [1, {1}], ids=["int leaf", "refused leaf"])
def test_nesting_within_the_recursion_limit(leaf):
    assert_same(nested(sys.getrecursionlimit() - 100, leaf))


@pytest.mark.parametrize("extra", [10, 5000])
def test_nesting_beyond_the_recursion_limit(extra):
    value = nested(sys.getrecursionlimit() + extra)
    expected = host_outcome(value)
    assert expected == (RecursionError, "maximum recursion depth exceeded while encoding a JSON object")
    assert coder_outcome(value) == expected


def test_very_deep_nesting_with_a_raised_limit():
    # Deeper than a C stack could hold one native frame per level.
    depth = 300_000
    old = sys.getrecursionlimit()
    sys.setrecursionlimit(depth + 1000)
    try:
        value = 1
        for _ in range(depth):
            value = [value]
        got = coder_outcome(value)
    finally:
        sys.setrecursionlimit(old)
    text = "[" + "[" * depth + "1" + "]" * depth + "]"
    assert got == ("ok", (text.encode(), len(text)))


# ---- property ------------------------------------------------------------------------

texts = (
    st.text(max_size=30)
    | st.text(alphabet=st.characters(min_codepoint=0, max_codepoint=0x10FFFF), max_size=30)
    | st.text(alphabet=st.sampled_from('ab"\\\n\x00\x1f\x7fé\xff\u0100\u20ac\u2028😀\ud800\udfff'), max_size=40)
)
keys = texts | st.integers() | st.floats() | st.booleans() | st.none()
scalars = (st.none() | st.booleans() | st.integers() | st.integers(-(2**100), 2**100) | st.floats()
           | st.floats(allow_nan=False, allow_infinity=False, width=32) | texts)
json_data = st.recursive(
    scalars,
    lambda children: st.lists(children, max_size=5)
    | st.lists(children, max_size=3).map(tuple)
    | st.dictionaries(keys, children, max_size=5),
    max_leaves=30,
)


@settings(max_examples=400, derandomize=True, deadline=None, database=None,
          suppress_health_check=[HealthCheck.too_slow])
@given(json_data)
def test_property_same_outcome_as_host(value):
    assert_same(value)


def test_several_documents_share_one_segment():
    values = [{"a": "é"}, ["x", 1.5], "😀", {}]
    f = io.BytesIO()
    n = Coder(Doc).encode([Doc(v) for v in values], f)
    text = "[" + ",".join(json.dumps(v, ensure_ascii=False) for v in values) + "]"
    assert (gzip.decompress(f.getvalue()), n) == (text.encode(), len(text))
