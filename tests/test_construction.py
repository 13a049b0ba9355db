"""Coder construction: defaults, validation and the instance attributes,
compared case by case with the same constructor written in Python."""

import pytest

from support import failure, outcome


class Boom(Exception):
    pass


class Falsy:
    def __len__(self):
        return 0

    def __format__(self, format_spec):
        return "falsy"


class BadTruth:
    error = Boom("truth")

    def __bool__(self):
        raise self.error


class BadEq:
    error = Boom("eq")

    def __eq__(self, other):
        raise self.error

    __hash__ = object.__hash__


class AlwaysEq:
    def __eq__(self, other):
        return True

    __hash__ = object.__hash__


class BadFormat:
    error = Boom("format")

    def __format__(self, format_spec):
        raise self.error


class IntFormat:
    def __format__(self, format_spec):
        return 42


class StrSub(str):
    pass


class BadContainer:
    error = Boom("contains")

    def __contains__(self, item):
        raise self.error


def raising(error):
    def fget(self):
        raise error

    return property(fget)


NAME_ERROR = Boom("__name__")
CLASS_ERROR = Boom("__class__")
DEFAULT_ERROR = Boom("default_format")
SUPPORTED_ERROR = Boom("supported_formats")


def subclass(base, case_attrs, meta_attrs=None):
    if meta_attrs:
        meta = type("Meta", (type,), meta_attrs)
        return meta("Sub", (base,), dict(case_attrs))
    return type("Sub", (base,), dict(case_attrs))


# (id, positional args after doc_class, keyword args, subclass attributes, metaclass attributes)
CASES = [
    ("defaults", (), {}, None, None),
    ("none", (None, None), {}, None, None),
    ("empty strings", ("", ""), {}, None, None),
    ("other false values", (0, []), {}, None, None),
    ("false by length", (Falsy(), Falsy()), {}, None, None),
    ("explicit", ("gzip", "record"), {}, None, None),
    ("keywords", (), {"data_format": "record", "data_encode": "gzip"}, None, None),
    ("str subclass kept", (StrSub("gzip"), StrSub("record")), {}, None, None),
    ("equal to anything", (AlwaysEq(), AlwaysEq()), {}, None, None),
    ("unknown encode", ("zip",), {}, None, None),
    ("case-sensitive", ("GZIP",), {}, None, None),
    ("unknown format", ("gzip", "csv"), {}, None, None),
    ("both unknown", ("zip", "csv"), {}, None, None),
    ("number", (5,), {}, None, None),
    ("float format", (None, 2.5), {}, None, None),
    ("bytes", (b"gzip",), {}, None, None),
    ("tuple", (("gzip",),), {}, None, None),
    ("truth error", (BadTruth(),), {}, None, None),
    ("truth error on format", ("gzip", BadTruth()), {}, None, None),
    ("eq error", (BadEq(),), {}, None, None),
    ("format error", (BadFormat(),), {}, None, None),
    ("format not str", (IntFormat(),), {}, None, None),
    ("subclass name", ("zip",), {}, {}, None),
    ("subclass format name", (None, "csv"), {}, {}, None),
    ("subclass defaults", (), {}, {"default_encode": "zip"}, None),
    ("subclass default format", (), {}, {"default_format": "csv"}, None),
    ("subclass supported", ("zip", "csv"), {}, {"supported_encodes": ("gzip", "zip"), "supported_formats": {"csv"}}, None),
    ("subclass refuses gzip", (), {}, {"supported_encodes": []}, None),
    ("supported not a container", (), {}, {"supported_encodes": 5}, None),
    ("contains error", (), {}, {"supported_formats": BadContainer()}, None),
    ("default lookup error", (), {}, {"default_format": raising(DEFAULT_ERROR)}, None),
    ("default not looked up", ("gzip", "record"), {}, {"default_format": raising(DEFAULT_ERROR)}, None),
    ("supported lookup error", (), {}, {"supported_formats": raising(SUPPORTED_ERROR)}, None),
    ("class lookup error", ("zip",), {}, {"__class__": raising(CLASS_ERROR)}, None),
    ("class lookup only on failure", (), {}, {"__class__": raising(CLASS_ERROR)}, None),
    ("name lookup error", ("zip",), {}, {}, {"__name__": raising(NAME_ERROR)}),
    ("name not str", ("zip",), {}, {}, {"__name__": property(lambda cls: 7)}),
    ("too many, unknown keyword", ("gzip", "record", "x"), {"bogus": 1}, None, None),
    ("too many, keyword again", ("gzip", "record", "x"), {"data_format": "record"}, None, None),
    ("keyword of a str subclass", (), {StrSub("data_format"): "record"}, None, None),
]


def init_failure(exc):
    # The exceptions that the class's own settings raise must come through as they are.
    return (*failure(exc), exc if isinstance(exc, Boom) else None)


def run_init(cls, args, kwargs, doc_class):
    """Runs __init__ on a bare instance; returns the outcome and what it set."""
    obj = cls.__new__(cls)
    return outcome(lambda: obj.__init__(doc_class, *args, **kwargs), describe=init_failure), obj


@pytest.mark.parametrize("case", CASES, ids=[c[0] for c in CASES])
def test_construction_matches_python(Coder, reference_coder, Document, case):
    _, args, kwargs, attrs, meta = case
    results = []
    for base in (Coder, reference_coder.Coder):
        cls = base if attrs is None else subclass(base, attrs, meta)
        result, obj = run_init(cls, args, kwargs, Document)
        state = [(name, value) for name, value in vars(obj).items()]
        results.append((result, state, obj))
    (ours, our_state, our_obj), (theirs, their_state, _) = results
    assert ours == theirs
    assert [name for name, _ in our_state] == [name for name, _ in their_state]
    for (_, mine), (_, ref) in zip(our_state, their_state):
        assert type(mine) is type(ref) and mine == ref
    if ours == ("ok", None):
        # The arguments themselves are kept, not copies or conversions.
        given = dict(zip(("data_encode", "data_format"), args), **kwargs)
        for name, value in given.items():
            if value:
                assert getattr(our_obj, name) is value
        assert our_obj.doc_class is Document


@pytest.mark.parametrize(
    "args, message",
    [
        (("zip",), "Encode zip is not supported by Coder"),
        (("GZIP",), "Encode GZIP is not supported by Coder"),
        (("gzip", "csv"), "Format csv is not supported by Coder"),
        (("zip", "csv"), "Encode zip is not supported by Coder"),
        ((5,), "Encode 5 is not supported by Coder"),
        ((None, "Record"), "Format Record is not supported by Coder"),
    ],
)
def test_refusal_messages(Coder, Document, args, message):
    with pytest.raises(TypeError) as info:
        Coder(Document, *args)
    assert type(info.value) is TypeError and str(info.value) == message


def test_subclass_name_in_message(Coder, Document):
    class MyCoder(Coder):
        pass

    with pytest.raises(TypeError, match=r"^Format csv is not supported by MyCoder$"):
        MyCoder(Document, data_format="csv")


@pytest.mark.parametrize(
    "args, kwargs",
    [((), {}), ((None, None), {}), (("", ""), {}), (("gzip", "record"), {}), ((), {"data_format": "record"})],
)
def test_defaults_and_attributes(Coder, Document, args, kwargs):
    coder = Coder(Document, *args, **kwargs)
    assert list(vars(coder).items()) == [
        ("doc_class", Document),
        ("data_encode", "gzip"),
        ("data_format", "record"),
        ("write_io", None),
        ("error_log", []),
    ]
    assert Coder(doc_class=Document, data_format="record").data_format == "record"


def test_doc_class_not_validated(Coder):
    assert Coder(None).doc_class is None
    marker = object()
    assert Coder(marker).doc_class is marker


def test_attributes_set_in_order_through_setattr(Coder, Document):
    calls = []

    class Recording(Coder):
        def __setattr__(self, name, value):
            calls.append((name, value))
            super().__setattr__(name, value)

    coder = Recording(Document, "gzip")
    assert [name for name, _ in calls] == ["doc_class", "data_encode", "data_format", "write_io", "error_log"]
    assert calls[0][1] is Document and calls[4][1] is coder.error_log
    calls.clear()
    with pytest.raises(TypeError):
        Recording(Document, "gzip", "csv")
    assert calls == []


def test_nothing_set_on_failure(Coder, Document):
    coder = Coder.__new__(Coder)
    for bad in (("zip",), ("gzip", "csv"), (BadTruth(),)):
        with pytest.raises((TypeError, Boom)):
            coder.__init__(Document, *bad)
        assert vars(coder) == {}


def test_failing_setattr_stops_there(Coder, reference_coder, Document):
    def failing_on(name):
        def __setattr__(self, attr, value):
            if attr == name:
                raise Boom(attr)
            object.__setattr__(self, attr, value)

        return __setattr__

    for base in (Coder, reference_coder.Coder):
        cls = subclass(base, {"__setattr__": failing_on("data_format")})
        obj = cls.__new__(cls)
        with pytest.raises(Boom, match="data_format"):
            obj.__init__(Document)
        assert list(vars(obj)) == ["doc_class", "data_encode"]


def test_settings_read_through_instance_in_order(Coder, reference_coder, Document):
    """Lookups on the instance happen in the same order as in Python."""
    watched = {"default_encode", "default_format", "supported_encodes", "supported_formats", "__class__"}

    def lookups(base, *args):
        seen = []

        def __getattribute__(self, name):
            if name in watched:
                seen.append(name)
            return object.__getattribute__(self, name)

        cls = subclass(base, {"__getattribute__": __getattribute__})
        try:
            cls(Document, *args)
        except TypeError:
            pass
        return seen

    for args in [(), ("gzip",), ("zip",), (None, "csv"), ("gzip", "record")]:
        assert lookups(Coder, *args) == lookups(reference_coder.Coder, *args)
    assert lookups(Coder) == ["default_encode", "default_format", "supported_encodes", "supported_formats"]


def test_instance_settings_override_class(Coder, Document):
    coder = Coder.__new__(Coder)
    coder.supported_encodes = ["zip"]
    coder.default_format = "csv"
    coder.supported_formats = ["csv"]
    coder.__init__(Document, "zip")
    assert (coder.data_encode, coder.data_format) == ("zip", "csv")


def test_reinitialising_resets_state(Coder, Document):
    coder = Coder(Document)
    log = coder.error_log
    log.append({"no": 1})
    coder.write_io = object()
    coder.__init__(None)
    assert coder.doc_class is None and coder.write_io is None
    assert coder.error_log == [] and coder.error_log is not log


def test_instances_share_decoder_not_error_log(Coder, Document):
    class Sub(Coder):
        pass

    first, second, third = Coder(Document), Coder(Document), Sub(Document)
    assert first.decoder is second.decoder is third.decoder is Coder.decoder
    assert first.error_log is not second.error_log
    first.error_log.append("x")
    assert second.error_log == [] and third.error_log == []
    assert "decoder" not in vars(first)
