"""The tolerant record parser and the content parser, against the
straightforward implementation with the host's json and gzip modules."""

import decimal
import gc
import gzip
import inspect
import io
import json
import random
import sys
import tracemalloc
import weakref

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import velm_coder.coder as coder_module
from support import BaselineCoder, Coder, Rec, both, content, read_outcome
from velm_engine import Document

EDGE_TEXTS = [
    "",
    "[]",
    "[ ]",
    '[{"a": 1},{"b": 2}]',
    '[{"a": 1},{"b": 2}',
    '[{"a": 1},{"b": 2},',
    '[{"a": 1}\n',
    '[{"a": 1}][{"b": 2}]',
    '[ {"a": 1}, {"b": 2} ]',
    '[\r\n{"a": 1},\n{"b": 2}\n]',
    '[{"a": 1} {"b": 2}]',
    '[{"a": 1}{"b": 2}]',
    '[{"a": 1},]',
    '[{"a": 1} , {"b": 2}]',
    '[{"a": 1},\t{"b": 2}]',
    '[{"a": [1]},{"b": 1}{"c": 2}]',
    '[{"a": NaN, "b": Infinity, "c": -Infinity}]',
    '[{"a": x, "b": 1}]',
    '[{"a": 1},{"b": y},{"c": "z"}]',
    '[{"a": x, "b": yy, "c": "q"}]',
    '[{"a": xxxxxxx, "b": "y"}',
    '[{"a": x, "b": "y"},{}',
    '[{"a": x}]',
    '[{"a": x\n, "b": "c"}]',
    '[{"a": "abc',
    '[{"a": 1},x]',
    "[x]",
    '{"a": 1},{"b": 2}]',
    '[{"a": \\u, "b": "\\u00e9"}]',
    '[{"é": x, "b": "ü"}, {"c": "\\ud83d\\ude00"}]',
    '[{"a": 1, "a": 2, "b": 3}]',
    '[{"a": "\x01"}]',
    '[{"a" 1}]',
    '[{"a": 1,}]',
    '[{"a": 1}, ]',
    '[{"a": tru}]',
    '[{"a": 1e5, "b": -0, "c": -0.0, "d": 1E400, "e": 12345678901234567890123}]',
]


@pytest.mark.parametrize("via", ["parse_content", "io_to_record"])
@pytest.mark.parametrize("text", EDGE_TEXTS)
def test_edge_cases_match_baseline(text, via):
    base, mine = both(content(text), via)
    assert mine == base


def test_worked_repair_entries():
    records, err, log = read_outcome(Coder, content('[{"a": x, "b": 1}]'))
    assert records == [{"a": None, "b": 1}] and err is None
    assert log == [{
        "no": 1,
        "info_1": "Expecting value: line 1 column 7 (char 6)",
        "info_2": "x, ",
        "info_3": "null",
        "info_4": '{"a": x, , "b": 1}]',
    }]
    assert [list(e) for e in log] == [["no", "info_1", "info_2", "info_3", "info_4"]]


def test_error_log_gathers_every_parse_of_an_instance():
    c = Coder(Rec)
    for _ in range(2):
        assert list(c.parse_content(io.BytesIO(content('[{"a": x}, {"b": "c"}]')))) == [{"a": None}, {"b": "c"}]
    assert [e["no"] for e in c.error_log] == [1, 1]


# -- random contents and random damage -----------------------------------------

json_values = st.recursive(
    st.none() | st.booleans() | st.integers() | st.floats(allow_nan=False) | st.text(max_size=8),
    lambda children: st.lists(children, max_size=3) | st.dictionaries(st.text(max_size=4), children, max_size=3),
    max_leaves=8,
)
records = st.lists(st.dictionaries(st.text(max_size=5), json_values, max_size=4), min_size=0, max_size=6)
damage = st.lists(
    st.tuples(st.sampled_from(["insert", "delete", "replace"]), st.integers(0, 10**6),
              st.sampled_from(list(' ,:[]{}"\\\n\rxyé0-.eE\t'))),
    max_size=3,
)


@settings(max_examples=400, derandomize=True, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(records, st.sampled_from(["", " ", "\n", "\r\n "]), st.booleans(), damage)
def test_random_damage_matches_baseline(recs, spacing, closed, edits):
    text = "[" + spacing + ("," + spacing).join(json.dumps(r, ensure_ascii=False) for r in recs)
    text += spacing + "]" if closed else ""
    chars = list(text)
    for kind, pos, ch in edits:
        if not chars:
            break
        i = pos % len(chars)
        if kind == "insert":
            chars.insert(i, ch)
        elif kind == "delete":
            del chars[i]
        else:
            chars[i] = ch
    base, mine = both(content("".join(chars)))
    assert mine == base


# -- block and buffer boundaries ---------------------------------------------------

def _record(n, fill="a"):
    """A record text of exactly n characters."""
    return '{"k": "' + fill * (n - 9) + '"}'


@pytest.mark.parametrize("shift", [0, 1, 2, 3])
def test_multibyte_characters_across_block_and_buffer_boundaries(shift):
    # Records of mixed widths whose characters land on 4096-byte block edges
    # and around the 65536-character refill threshold.
    recs = []
    for i in range(60):
        fill = ["a", "é", "€", "😀"][(i + shift) % 4]
        recs.append(_record(700 + 97 * i + shift, fill))
    text = "[" + ",".join(recs) + "]"
    base, mine = both(content(text))
    assert mine == base and mine[1] is None and len(mine[0]) == 60


def test_three_byte_character_cut_by_a_block_edge():
    # Stream offset 4095 (after the "[" the reader skips) starts a 3-byte character.
    head = '{"k": "' + "a" * (4095 - 1 - 7) + "€" + '"}'
    text = "[" + head + "," + _record(5000) + "]"
    assert text.encode().index("€".encode()) == 4095
    base, mine = both(content(text))
    assert mine == base and len(mine[0]) == 2


def test_record_of_exactly_the_threshold_between_others():
    text = "[" + ",".join([_record(100), _record(65536), _record(100), _record(65536)] * 3) + "]"
    base, mine = both(content(text))
    assert mine == base and len(mine[0]) == 12


# -- deliberate differences from the straightforward reading ---------------------

@pytest.mark.parametrize("size,fill", [(65537 + 4096, "a"), (100_000, "a"), (300_000, "é"), (1_000_000, "😀")])
def test_records_longer_than_the_buffer_are_read(size, fill):
    recs = [_record(10), _record(size, fill), _record(20), _record(size, "b"), _record(30)]
    records, err, log = read_outcome(Coder, content("[" + ",".join(recs) + "]"))
    assert err is None and log == []
    assert records == [json.loads(r) for r in recs]


def test_long_record_with_a_repair_and_no_retry_storm():
    text = '[{"a": 1},{"a": x, "k": "' + "z" * 100_000 + '"},{"b": 2}]'
    records, err, log = read_outcome(Coder, content(text))
    assert err is None
    assert records == [{"a": 1}, {"a": None, "k": "z" * 100_000}, {"b": 2}]
    assert [(e["no"], e["info_1"]) for e in log] == [(2, "Expecting value: line 1 column 7 (char 6)")]


def test_damaged_long_record_still_fails_with_the_hosts_error():
    text = '[{"a": 1},{"k": "' + "z" * 100_000 + '", "b": [1 2]},{"b": 2}]'
    records, err, _ = read_outcome(Coder, content(text))
    assert records == [{"a": 1}]
    with pytest.raises(json.JSONDecodeError) as host:
        json.JSONDecoder().raw_decode(text[10:])
    assert err == (json.JSONDecodeError, str(host.value))


def test_record_ending_exactly_at_the_end_of_the_buffer():
    # The first read fills 17 blocks after the skipped "["; the record ends there.
    first = _record(17 * 4096)
    text = "[" + first + "," + _record(50) + "," + _record(60) + "]"
    records, err, _ = read_outcome(Coder, content(text))
    assert err is None and [len(json.dumps(r)) for r in records] == [17 * 4096, 50, 60]
    base_records, base_err, _ = read_outcome(BaselineCoder, content(text))
    assert len(base_records) == 1 and base_err is not None  # the plain reading stops there


@pytest.mark.parametrize("tail", [b"\xff", b"\xe2\x82", b"\xed\xa0\x80", b"\xc0\xaf"])
def test_undecodable_bytes_raise_the_hosts_error(tail):
    raw = b'[{"a": 1},' + b'{"b": "' + b"x" * 5000 + tail
    with pytest.raises(UnicodeDecodeError) as host:
        (b'{"a": 1},' + b'{"b": "' + b"x" * 5000 + tail)[4096:].decode()  # the second block of the stream
    records, err, _ = read_outcome(Coder, gzip.compress(raw))
    assert records == [] and err[0] is UnicodeDecodeError
    assert err[1] == str(host.value)


def test_invalid_bytes_raise_without_reading_the_rest():
    payload = b"[" + b"\xff" + b"a" * 10_000_000

    class Counting(io.BytesIO):
        reads = 0

        def read(self, n=-1):
            Counting.reads += 1
            return super().read(n)

    src = Counting(payload)
    with pytest.raises(UnicodeDecodeError):
        next(Coder(Rec).io_to_record(src))
    assert Counting.reads <= 2


# -- records longer than the buffer, read as a whole -------------------------------

class WholeText(BaselineCoder):
    """The plain reading with a buffer that takes the whole content at once:
    what reading records of any length means, error texts and error_log
    included."""

    @classmethod
    def io_to_utf8(cls, file_obj):
        data = file_obj.read()
        if data:
            yield data.decode()
        yield None


LONG = 150_000


@pytest.mark.parametrize("ending", [
    "", "1,", "1, ", '"x"', '"x" ', "true", "[", "[ ", "{", '{"k"', '{"k" ', '{"k":', '{"k": ', '{"k": 1',
    '{"k": 1,', '"abc', '"ab\\"c', '"ab\\', '"ab\\u12', '"ab\\ud800', "1", "1.", "1e", "-", "tru", "-Inf", "nul",
    '"\\u00e9\\n"', "[" * 30, "9" * 700 + ",", '"é😀', "{\n\"k\"\n:\n",
])
def test_record_that_never_ends_fails_as_a_whole_reading_does(ending):
    # The content ends inside a record longer than the buffer, at every kind
    # of place a text can end.
    text = '[{"a": 1},{"big": [' + "1, " * (LONG // 3) + ending
    mine, whole = read_outcome(Coder, content(text)), read_outcome(WholeText, content(text))
    assert mine == whole and mine[1][0] is json.JSONDecodeError


@pytest.mark.parametrize("closed", [True, False])
def test_long_record_through_a_decoder_of_the_callers(closed):
    # A decoder other than the default one decodes the record itself; the
    # record is read on in the same way.
    class Mine(Coder):
        decoder = json.JSONDecoder(parse_float=decimal.Decimal)

    class WholeMine(WholeText):
        decoder = Mine.decoder

    text = '[{"a": 1.5},{"big": [' + "2.25, " * (LONG // 6) + "1]" + ("}]" if closed else "")
    mine, whole = read_outcome(Mine, content(text)), read_outcome(WholeMine, content(text))
    assert mine == whole and (mine[1] is None) == closed
    assert mine[0][0] == {"a": decimal.Decimal("1.5")}


BAD_VALUES = ["x", "-x", "-Infinit", "-Infinityy", "nul", "nulx", "tru", "fals", "NaX", "Infinit", ".5", "+1",
              "]", "}", ":", "'s'", "\\u0041", "x\\\"y", "é", "😀 x"]


REPAIRABLE = [b for b in BAD_VALUES if b not in ("-Infinityy", "]", "}")]  # the others end the parse


def _many_bad_values(n, width=0):
    members = []
    for i in range(n):
        bad = REPAIRABLE[i % len(REPAIRABLE)]
        good = json.dumps("é" * (i % 3) + "v" * width)
        sep = "\n" if i % 7 == 0 else " "
        members.append(f'"k{i}":{sep}{bad}, "g{i}": {good}')
    return "{" + ", ".join(members) + "}"


def _check_against_whole_text(text):
    mine, whole = read_outcome(Coder, content(text)), read_outcome(WholeText, content(text))
    assert mine[:2] == whole[:2]
    assert len(mine[2]) == len(whole[2])
    for got, want in zip(mine[2], whole[2]):
        # Within the buffer an entry holds the buffer before the failure (and
        # no more after it than the buffer holds); once the record has been
        # read on past the buffer, at most the 65536 characters before it.
        assert {k: v for k, v in got.items() if k != "info_4"} == {k: v for k, v in want.items() if k != "info_4"}
        assert got["info_4"] in want["info_4"]
        assert want["info_4"].startswith(got["info_4"]) or len(got["info_4"]) <= 65536 + len(got["info_2"]) + 64
    return mine, whole


def test_many_repairs_in_a_record_longer_than_the_buffer():
    record = _many_bad_values(1500, width=120)
    assert len(record) > 3 * 65536
    text = '[{"a": 1},' + record + ',{"b": x},{"c": 3}]'
    (records, err, log), whole = _check_against_whole_text(text)
    assert err is None and len(records) == 4 and len(log) == 1501
    # The entries far into the long record are bounded.
    assert all(len(e["info_4"]) <= 65536 + len(e["info_2"]) + 64 for e in log[1000:1500])
    assert len(whole[2][1499]["info_4"]) > 3 * 65536
    assert log[-1]["no"] == 3 and log[0]["info_4"].startswith('{"a": 1},{"k0":\nx, ')


def test_repairs_within_the_buffer_keep_whole_entries():
    # Many bad values, line breaks and wide characters before them, within
    # the buffer: every entry as the plain reading writes it.
    text = "[" + _many_bad_values(600) + ",\n" + _many_bad_values(50) + "]"
    assert len(text) < 65536
    base, mine = both(content(text))
    assert mine == base and len(mine[2]) == 650


@pytest.mark.parametrize("bad", BAD_VALUES)
def test_each_kind_of_bad_value_in_a_long_record(bad):
    text = '[{"k": "' + "v" * LONG + '", "a":\n ' + bad + ', "b": "c"},{"d": 1}]'
    _check_against_whole_text(text)


def test_random_damage_in_long_records_matches_a_whole_reading():
    # Records longer than the buffer, damaged at random and perhaps cut
    # short: the same records, error and entries as reading the whole
    # content at once (entries bounded as above).
    rng = random.Random(11)
    pieces = ['"k": "' + "v" * 200 + '"', '"n": [1, 2.5, -3e-7, true, null]', '"é😀": {"x": "ü"}', '"s":\n"t"']
    for _ in range(150):
        members = ", ".join(rng.choice(pieces) for _ in range(rng.randint(300, 700)))
        chars = list('[{"a": 1},{' + members + '},{"b": 2}]')
        for _ in range(rng.randint(1, 4)):
            i = rng.randrange(len(chars))
            op = rng.randrange(3)
            if op == 0:
                chars.insert(i, rng.choice(list(' ,:[]{}"\\\nxé0-.eE\t') + ["nul", "tru", "-I"]))
            elif op == 1:
                del chars[i]
            else:
                chars[i] = rng.choice(list(',:x}"'))
        if rng.random() < 0.3:
            del chars[rng.randrange(len(chars) // 2, len(chars)):]
        _check_against_whole_text("".join(chars))


def test_large_containers_decode_as_the_host_does():
    items = list(range(20_000))
    members = {f"m{i}": i for i in range(20_000)}
    # A repeated key keeps its first place and takes its last value, across
    # the chunks that a large object is made in.
    repeated = "{" + ", ".join(f'"k{i % 9000}": {i}' for i in range(30_000)) + "}"
    texts = [json.dumps({"items": items, "members": members}), json.dumps(members), repeated,
             json.dumps({"l": [members, items]}), repeated.replace('"k0"', '"k0x"', 1)]
    text = "[" + ",".join(texts) + "]"
    records, err, log = read_outcome(Coder, content(text))
    assert err is None and log == []
    want = [json.loads(t) for t in texts]
    assert records == want
    assert [list(r) if isinstance(r, dict) else None for r in records] == \
        [list(r) if isinstance(r, dict) else None for r in want]


def test_record_that_never_ends_holds_little_beyond_its_text():
    # Python objects made while reading a record that the content ends
    # inside, 8 MB of an array of small items: no list of its items, no
    # more than one copy of its text.
    size = 8_000_000
    data = content('[{"a": [' + "1," * (size // 2))
    tracemalloc.start()
    try:
        records, err, _ = read_outcome(Coder, data)
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert records == [] and err[0] is json.JSONDecodeError and "(char %d)" % (size + 7) in err[1]
    assert peak < 1.5 * size


# -- the recursion limit ---------------------------------------------------------------

def _alternating_nesting(depth):
    """A content whose one record nests objects and arrays in turn."""
    opening = "".join('{"a": ' if i % 2 == 0 else "[" for i in range(depth))
    closing = "".join("}" if i % 2 == 0 else "]" for i in reversed(range(depth)))
    return content("[" + opening + "1" + closing + "]")


@pytest.mark.parametrize("limit", [150, 400, 1000])
@pytest.mark.parametrize("via", ["parse_content", "io_to_record"])
def test_nesting_at_the_recursion_limit_fails_as_the_plain_reading_does(limit, via):
    # Around the depth where the limit is met, both readings decode or fail
    # alike, and a failure names the same container.
    old = sys.getrecursionlimit()
    frames = len(inspect.stack(0))
    sys.setrecursionlimit(limit)
    try:
        outcomes = [both(_alternating_nesting(d), via) for d in range(limit - frames - 40, limit - frames + 6)]
    finally:
        sys.setrecursionlimit(old)
    for base, mine in outcomes:
        assert mine == base
    errors = {base[1] for base, _ in outcomes}
    assert None in errors and len(errors) == 2  # decoded, then failing at the level of the limit


# -- lookups through self and the module --------------------------------------------

def test_subclass_decoder_is_used():
    class DecimalCoder(Coder):
        decoder = json.JSONDecoder(parse_float=decimal.Decimal)

    data = content('[{"a": 1.10, "b": [2.5]}]')
    assert list(DecimalCoder(Rec).parse_content(io.BytesIO(data))) == [
        {"a": decimal.Decimal("1.10"), "b": [decimal.Decimal("2.5")]}
    ]


def test_decoder_replaced_on_the_instance_between_records():
    c = Coder(Rec)
    gen = c.parse_content(io.BytesIO(content('[{"a": 1.5},{"a": 2.5}]')))
    assert next(gen) == {"a": 1.5}
    c.decoder = json.JSONDecoder(parse_float=str)
    assert next(gen) == {"a": "2.5"}


def test_replaced_block_reader_is_taken_at_every_refill():
    calls = []

    class Tracing(Coder):
        @classmethod
        def io_to_utf8(cls, file_obj):
            calls.append(1)
            return super().io_to_utf8(file_obj)

    text = "[" + ",".join(_record(300, "aé"[i % 2]) for i in range(400)) + "]"
    mine = read_outcome(Tracing, content(text))
    calls_mine = len(calls)
    calls.clear()

    class TracingBase(BaselineCoder):
        @classmethod
        def io_to_utf8(cls, file_obj):
            calls.append(1)
            return super().io_to_utf8(file_obj)

    assert mine == read_outcome(TracingBase, content(text))
    assert calls_mine == len(calls) > 17


def test_repairs_use_the_module_scanstring_and_the_instance_error_log(monkeypatch):
    seen = []
    real = coder_module.scanstring

    def tracing_scanstring(*args):
        seen.append(args[1:])
        return real(*args)

    monkeypatch.setattr(coder_module, "scanstring", tracing_scanstring)
    c = Coder(Rec)
    c.error_log = log = []
    assert list(c.parse_content(io.BytesIO(content('[{"a": x, "b": 1}]')))) == [{"a": None, "b": 1}]
    assert seen == [(0, True)] and len(log) == 1


def test_from_display_is_looked_up_for_every_record():
    class Other:
        @classmethod
        def from_display(cls, **kw):
            return ("other", kw)

    c = Coder(Rec)
    gen = c.parse_content(io.BytesIO(content('[{"a": 1},{"b": 2}]')))
    assert next(gen) == {"a": 1}
    c.doc_class = Other
    assert next(gen) == ("other", {"b": 2})


def _tagged(tag):
    class Tagged:
        from_display = staticmethod(lambda **kw: (tag, kw))
    return Tagged


class _Getter:
    """A descriptor of the reading's attributes that a case may turn into a
    data descriptor (by giving its class __set__) while records are read."""

    def __init__(self, value):
        self.value = value

    def __get__(self, obj, objtype=None):
        return self.value


def _set_on_class(attr, value):
    def mutate(coder, cls):
        setattr(cls, attr, value)
    return mutate


def _swap_class(coder, cls):
    class Other(cls):
        doc_class = _tagged("swapped class")
        decoder = json.JSONDecoder(parse_int=str)
    coder.__class__ = Other


def _new_instance_dict(coder, cls):
    coder.__dict__ = dict(vars(coder), doc_class=_tagged("new dict"))


def _base(coder):
    return coder.doc_class.__bases__[0]


def _base_from_display(coder, cls):
    _base(coder).from_display = classmethod(lambda c, **kw: ("base", c.__name__, kw))


def _metaclass_data_descriptor(coder, cls):
    type(coder.doc_class).from_display = property(lambda c: lambda **kw: ("meta", kw))


def _staticmethod_reinitialised(coder, cls):
    vars(_base(coder))["from_display"].__init__(lambda **kw: ("reinitialised", kw))


def _getter_becomes_data_descriptor(coder, cls):
    type(vars(cls)["doc_class"]).__set__ = lambda self, obj, value: None


# What each lookup of a record (self.decoder, self.doc_class and its
# from_display) finds changes between two records: the next record sees it.
LOOKUP_CHANGES = {
    "decoder on the class": _set_on_class("decoder", json.JSONDecoder(parse_float=str)),
    "decoder on the instance": lambda coder, cls: setattr(coder, "decoder", json.JSONDecoder(parse_int=str)),
    "doc_class on the instance": lambda coder, cls: setattr(coder, "doc_class", _tagged("instance")),
    "doc_class deleted from the instance": lambda coder, cls: delattr(coder, "doc_class"),
    "doc_class as a property": _set_on_class("doc_class", property(lambda self: _tagged("property"))),
    "instance class swapped": _swap_class,
    "instance dict replaced": _new_instance_dict,
    "from_display on the class": lambda coder, cls: setattr(coder.doc_class, "from_display", dict),
    "from_display deleted, the metaclass's found": lambda coder, cls: delattr(_base(coder), "from_display"),
    "from_display on the base": _base_from_display,
    "from_display as a data descriptor of the metaclass": _metaclass_data_descriptor,
    "staticmethod given another function": _staticmethod_reinitialised,
    "descriptor class given __set__": _getter_becomes_data_descriptor,
}


@pytest.mark.parametrize("change", LOOKUP_CHANGES.values(), ids=list(LOOKUP_CHANGES))
def test_record_lookups_see_changes_between_records(change):
    text = '[{"a": 1.5, "n": 1},{"a": 2.5, "n": 2},{"a": 3.5, "n": 3}]'

    def read(base, change):
        class Getter(_Getter):
            pass

        class Meta(type):
            def from_display(cls, **kw):
                return ("metaclass", kw)

        class Base(metaclass=Meta):
            from_display = staticmethod(lambda **kw: ("plain", kw))

        class Doc(Base):
            pass

        class Sub(base):
            doc_class = Getter(_tagged("class"))

        coder = Sub(Doc)
        gen = coder.parse_content(io.BytesIO(content(text)))
        seen = [next(gen), next(gen)]
        if change:
            change(coder, Sub)
        seen += list(gen)
        return seen

    mine = read(Coder, change)
    assert mine == read(BaselineCoder, change)
    assert mine != read(Coder, None)


class _Plain:
    from_display = staticmethod(dict)


def test_dict_as_from_display_makes_what_dict_makes():
    # Shapes met again and again, with values that do and do not make the
    # dict tracked by the cycle collector, and sizes around the table's growth.
    wide = ", ".join(f'"k{i}": {i}' for i in range(12))
    records = []
    for i in range(6):
        records += ['{"a": 1, "b": "x"}', '{"a": [1], "b": {"c": 2}}', '{"a": {}, "b": 1.5}', '{"n": null}',
                    '{"z": 1, "a": 2, "m": 3, "q": 4, "r": 5, "s": [6]}', "{" + wide + "}",
                    '{"a": %d, "b": "y"}' % i]
    text = "[" + ",".join(records) + "]"
    mine = list(Coder(_Plain).parse_content(io.BytesIO(content(text))))
    base = list(BaselineCoder(_Plain).parse_content(io.BytesIO(content(text))))
    assert mine == base and len(mine) == len(records)

    def looks(docs):
        return [(type(d), list(d), gc.is_tracked(d), sys.getsizeof(d)) for d in docs]

    assert looks(mine) == looks(base)
    assert [gc.is_tracked(d) for d in mine[:7]] == [False, True, True, False, True, False, False]


class _Kept:
    """A document that keeps its values as they came."""

    def __init__(self, values):
        self.values = values

    @classmethod
    def from_display(cls, **values):
        return cls(values)


@pytest.mark.parametrize("doc_class", [_Plain, _Kept, Document], ids=["dict", "python class", "Document"])
def test_a_read_document_comes_before_its_containers_for_the_collector(doc_class):
    # The cycle collector walks its list in order and does best when every
    # container comes after what refers to it. Tracking itself is unchanged:
    # a dict of atomic values stays untracked.
    text = '[{"a": [[1, 2], {"x": [3]}], "b": {"n": 1}, "c": "s"}, {"a": [], "b": {"n": [2]}, "c": "t"}]'
    gc.collect()
    gc.disable()
    try:
        docs = list(Coder(doc_class).parse_content(io.BytesIO(content(text))))
        young = gc.get_objects(generation=0)
    finally:
        gc.enable()
    order = {id(o): i for i, o in enumerate(young)}

    def display(doc):
        return doc.values if isinstance(doc, _Kept) else dict(doc)

    first, second = (display(d) for d in docs)
    assert first == {"a": [[1, 2], {"x": [3]}], "b": {"n": 1}, "c": "s"}
    assert not gc.is_tracked(first["b"]) and gc.is_tracked(second["b"])
    for doc, values in ((docs[0], first), (docs[1], second)):
        chain = [doc, values["a"]] + [v for v in values["a"]]
        if values["a"]:
            chain.append(values["a"][1]["x"])
        positions = [order[id(o)] for o in chain]
        assert positions == sorted(positions), positions
    assert order[id(docs[0])] < order[id(docs[1])]


def test_records_read_through_io_to_record_come_before_their_containers():
    text = '[{"a": [[1], {"b": [2]}]}, [[3], [4]]]'
    gc.collect()
    gc.disable()
    try:
        records = list(Coder(Rec).io_to_record(gzip.GzipFile(fileobj=io.BytesIO(content(text)))))
        order = {id(o): i for i, o in enumerate(gc.get_objects(generation=0))}
    finally:
        gc.enable()
    first, second = records
    chain = [first, first["a"], first["a"][0], first["a"][1], first["a"][1]["b"], second, second[0], second[1]]
    positions = [order[id(o)] for o in chain]
    assert positions == sorted(positions), positions


class _SharingDecoder(json.JSONDecoder):
    """Every record holds the same long-lived table."""

    table = {"rows": [[i] for i in range(50)]}

    def raw_decode(self, s, idx=0):
        value, end = super().raw_decode(s, idx)
        if isinstance(value, dict):
            value["table"] = self.table
        return value, end


@pytest.mark.parametrize("via", ["parse_content", "io_to_record"])
def test_what_a_callers_decoder_returns_is_left_where_it_is(via):
    # Only records made by a default decoder are known to be new: what
    # another decoder returns may be shared and old, and is not walked.
    gc.collect()
    assert gc.is_tracked(_SharingDecoder.table) and _in_oldest(_SharingDecoder.table)
    coder = Coder(Rec)
    coder.decoder = _SharingDecoder()
    data = io.BytesIO(content('[{"a": [1]}, {"b": [2]}]'))
    if via == "parse_content":
        records = list(coder.parse_content(data))
    else:
        records = list(coder.io_to_record(gzip.GzipFile(fileobj=data)))
    assert [r["table"] is _SharingDecoder.table for r in records] == [True, True]
    assert _in_oldest(_SharingDecoder.table) and _in_oldest(_SharingDecoder.table["rows"][7])


def _in_oldest(obj):
    return any(o is obj for o in gc.get_objects(generation=2))


class _Probe:
    """A value whose freeing can be seen (through a weak reference)."""


class _Meddling:
    """from_display changes the values it is given and collects garbage;
    `probes` has a weak reference to a value held by each record's cycle."""

    probes = []

    @classmethod
    def from_display(cls, **values):
        kept = values["a"]
        inner = kept[0] if kept else None
        kept.clear()
        if isinstance(inner, dict):
            inner.clear()
        values["b"]["loop"] = values  # a cycle through a scanned dict
        probe = values["b"]["probe"] = _Probe()
        cls.probes.append(weakref.ref(probe))
        del probe
        gc.collect()
        if values.get("boom"):
            raise KeyError("boom")
        return (kept, inner, values)


def test_containers_changed_or_dropped_by_from_display_stay_sound():
    text = '[{"a": [{"x": [1, [2]]}, [3]], "b": {"c": [4]}}, {"a": [[5]], "b": {}, "boom": 1}]'
    _Meddling.probes.clear()
    docs = Coder(_Meddling).parse_content(io.BytesIO(content(text)))
    kept, inner, values = next(docs)
    assert kept == [] and inner == {} and values["b"]["loop"] is values
    assert gc.is_tracked(values) and gc.is_tracked(values["b"])
    with pytest.raises(KeyError, match="boom"):
        next(docs)
    del kept, inner, values
    # Both records' cycles are garbage now, and the collector frees them.
    gc.collect()
    assert len(_Meddling.probes) == 2
    assert [probe() for probe in _Meddling.probes] == [None, None]


# -- laziness, errors, generator state ------------------------------------------------

class Exploding(io.BytesIO):
    def read(self, *a):
        raise OSError("disk on fire")


def test_nothing_is_read_before_the_first_request():
    gen = Coder(Rec).parse_content(Exploding(b"x"))
    with pytest.raises(OSError, match="disk on fire"):
        next(gen)
    with pytest.raises(StopIteration):
        next(gen)


@pytest.mark.parametrize("data", [
    b"plain json, not gzip",
    b"\x1f",
    gzip.compress(b'[{"a": 1}]', mtime=0)[:-3],
    gzip.compress(b'[{"a": 1}]', mtime=0)[:15],
    gzip.compress(b'[{"a": 1}]', mtime=0)[:-8] + b"\0\0\0\0" + gzip.compress(b'[{"a": 1}]', mtime=0)[-4:],
    gzip.compress(b'[{"a": 1}]', mtime=0) + b"garbage",
    gzip.compress(b'[{"a": 1}]', mtime=0) + b"\0\0\0" + gzip.compress(b'[{"b": 2}]', mtime=0),
    b"",
])
def test_gzip_errors_reach_the_caller_unchanged(data):
    base, mine = both(data)
    assert mine == base


@pytest.mark.parametrize("text", ['[1, "x", [2]]', '[{"a": 1}, [1, 2]]', '[{"1": 1}, {"a b": 2}]'])
def test_records_that_are_not_keyword_mappings(text):
    base, mine = both(content(text))
    assert mine == base


def test_false_file_object_yields_nothing():
    assert list(Coder(Rec).parse_content(None)) == []
    assert list(Coder(Rec).parse_content(b"")) == []


def test_caller_file_object_stays_open():
    f = io.BytesIO(content('[{"a": 1}]'))
    assert list(Coder(Rec).parse_content(f)) == [{"a": 1}]
    assert not f.closed


def test_reentering_a_running_generator_is_refused():
    c = Coder(Rec)

    class Reentrant(io.BytesIO):
        def read(self, n=-1):
            return next(gen)

    gen = c.io_to_record(Reentrant(b"[{}]"))
    with pytest.raises(ValueError, match="generator already executing"):
        next(gen)


# -- the block reader -----------------------------------------------------------------

def _values(gen):
    out = []
    for v in gen:
        out.append(v if v is None else len(v))
    return out


@pytest.mark.parametrize("raw,expected", [
    (b"", [None]),
    (b"a" * 10000, [4096, 4096, 1808, None]),
    (b"a" * 4095 + "€".encode() + b"a" * (8192 - 4098), [8190, None]),
])
def test_block_reader_values(raw, expected):
    assert _values(Coder.io_to_utf8(io.BytesIO(raw))) == expected
    assert _values(Coder(Rec).io_to_utf8(io.BytesIO(raw))) == expected
    assert _values(BaselineCoder.io_to_utf8(io.BytesIO(raw))) == expected


def test_block_reader_short_reads_and_fresh_readers_per_value():
    class Short(io.BytesIO):
        def read(self, n=-1):
            return super().read(min(n, 700))

    raw = ("é" * 3000).encode()
    f = Short(raw)
    texts = []
    while True:
        v = next(Coder.io_to_utf8(f))
        if v is None:
            break
        texts.append(v)
    assert "".join(texts) == "é" * 3000 and all(texts)
    assert next(Coder.io_to_utf8(f)) is None


@pytest.mark.parametrize("chunk,exc_text", [("text", "can't concat str to bytes"), (None, "can't concat NoneType to bytes")])
def test_block_reader_refuses_what_bytes_cannot_join(chunk, exc_text):
    class Bad:
        def read(self, n):
            return chunk

    with pytest.raises(TypeError) as e:
        next(Coder.io_to_utf8(Bad()))
    assert str(e.value) == exc_text


def test_block_reader_replaced_on_the_instance_during_a_parse():
    recs = [{"i": i, "s": "x" * 500} for i in range(300)]
    data = content("[" + ",".join(json.dumps(r) for r in recs) + "]")
    c = Coder(Rec)
    gen = c.parse_content(io.BytesIO(data))
    got = [next(gen) for _ in range(10)]
    seen = []

    def reader(file_obj):
        seen.append(file_obj)
        return Coder.io_to_utf8(file_obj)

    c.io_to_utf8 = reader
    got += list(gen)
    assert got == recs and seen


class _Defaults:
    """from_display puts long-lived objects into the record it is given."""

    DEFAULTS = {"tags": [["x"], {"y": [1]}], "limits": {"n": [2]}}

    @classmethod
    def from_display(cls, **values):
        values["meta"]["defaults"] = cls.DEFAULTS
        values["items"].append(cls.DEFAULTS["tags"])
        return values


def _long_lived():
    d = _Defaults.DEFAULTS
    return [d, d["tags"], d["tags"][0], d["tags"][1], d["tags"][1]["y"], d["limits"], d["limits"]["n"]]


DEFAULTS_TEXT = '[' + ','.join(['{"meta": {"a": [1]}, "items": [[2], {"b": 3}]}'] * 5) + ']'


def test_only_the_records_own_containers_are_re_tracked_after_a_freeze():
    # gc.freeze() moves everything to the permanent generation: a long-lived
    # object that from_display puts into a record stays there.
    gc.collect()
    gc.freeze()
    try:
        frozen = gc.get_freeze_count()
        docs = list(Coder(_Defaults).parse_content(io.BytesIO(content(DEFAULTS_TEXT))))
        assert gc.get_freeze_count() == frozen
        young = gc.get_objects(generation=0)
    finally:
        gc.unfreeze()
    assert [d["meta"]["defaults"] is _Defaults.DEFAULTS for d in docs] == [True] * 5
    assert not [o for o in _long_lived() if any(o is y for y in young)]


def test_only_the_records_own_containers_are_re_tracked_out_of_older_generations():
    gc.collect()
    assert all(_in_oldest(o) for o in _long_lived())
    gc.disable()  # no collection moves anything meanwhile
    try:
        docs = list(Coder(_Defaults).parse_content(io.BytesIO(content(DEFAULTS_TEXT))))
        assert all(_in_oldest(o) for o in _long_lived())
        # The record's own containers still come behind their documents.
        order = {id(o): i for i, o in enumerate(gc.get_objects(generation=0))}
    finally:
        gc.enable()
    for d in docs:
        for chain in ([d, d["meta"], d["meta"]["a"]], [d, d["items"], d["items"][0]]):
            positions = [order[id(o)] for o in chain]
            assert positions == sorted(positions)


class _LoggedFile:
    """A file object that notes every call made on it."""

    def __init__(self, data, log):
        self._f, self.log = io.BytesIO(data), log
        self.name = "logged.gz"

    def read(self, size=-1):
        self.log.append(("read", size))
        return self._f.read(size)

    def seek(self, *args):
        self.log.append(("seek", args))
        return self._f.seek(*args)

    def tell(self):
        self.log.append(("tell",))
        return self._f.tell()


def _probing_reader(probes):
    """A block reader that goes through what a GzipFile offers, noting what
    each call gives, and hands on what it read as the next text."""

    def reader(stream):
        got = []

        def note(name, value):
            probes.append((name, value))
            if isinstance(value, bytes) and name != "peek":
                got.append(value)
            return value

        note("surface", (isinstance(stream, gzip.GzipFile), stream.name, stream.mode, stream.closed,
                         stream.readable(), stream.seekable(), stream.mtime))
        note("tell", stream.tell())
        note("read", stream.read(size=700))
        note("read1", stream.read1(300))
        note("peek", stream.peek(5))
        buf = bytearray(250)
        probes.append(("readinto", stream.readinto(buf)))
        got.append(bytes(buf))
        note("readline", stream.readline(2000))
        note("next line", next(iter(stream), b""))
        note("read1 default", stream.read1())
        note("tell", stream.tell())
        text = b"".join(got)
        yield text.decode() if text else None

    return reader


@pytest.mark.parametrize("via", ["BytesIO", "logged file"])
def test_replaced_block_reader_gets_the_hosts_gzip_file(via):
    # Over 128 KiB of compressed input: a BytesIO is read ahead of the parser.
    text = "[" + ",\n".join(json.dumps({"i": i, "s": random.Random(i).randbytes(i % 97).hex()}) for i in range(2500)) + "]"
    data = gzip.compress(text.encode(), mtime=1234567)
    outcomes = []
    for coder_class in (BaselineCoder, Coder):
        log, probes = [], []
        f = io.BytesIO(data) if via == "BytesIO" else _LoggedFile(data, log)
        coder = coder_class(Rec)
        gen = coder.parse_content(f)
        records = [next(gen) for _ in range(700)]
        coder.io_to_utf8 = _probing_reader(probes)
        records += list(gen)
        outcomes.append((records, probes, log, f.tell() if via == "BytesIO" else None))
    assert outcomes[1][0] == outcomes[0][0] == [json.loads(line.rstrip(",")) for line in text[1:-1].split("\n")]
    assert outcomes[1][1:] == outcomes[0][1:]
    assert outcomes[0][1][0] == ("surface", (True, "" if via == "BytesIO" else "logged.gz", 1, False, True, True, 1234567))
