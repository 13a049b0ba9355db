"""The module and the class as callers and tools see them, compared with the
same module written in Python (tests/reference_coder.py)."""

import inspect
import json
import pydoc
import typing

import pytest

METHODS = ["__init__", "encode", "append_content", "parse_content", "io_to_utf8", "io_to_record"]
READERS = ["parse_content", "io_to_utf8", "io_to_record"]


def public_names(module):
    return [name for name in vars(module) if not name.startswith("__")]


def test_module_namespace(coder_module, reference_coder, Document):
    import _json
    import gzip
    import io

    assert public_names(coder_module) == ["io", "gzip", "json", "scanstring", "List", "Document", "Coder"]
    assert public_names(coder_module) == public_names(reference_coder)
    assert coder_module.io is io and coder_module.gzip is gzip and coder_module.json is json
    assert coder_module.scanstring is _json.scanstring
    assert coder_module.List is typing.List
    assert coder_module.Document is Document
    assert coder_module.__doc__ is None
    assert not [n for n, v in vars(coder_module).items() if inspect.isroutine(v) and n != "scanstring"]


def test_class_object(Coder, reference_coder, coder_module):
    Ref = reference_coder.Coder
    assert type(Coder) is type
    assert Coder.__bases__ == (object,)
    assert Coder.__qualname__ == Coder.__name__ == "Coder"
    assert Coder.__module__ == coder_module.__name__ == "velm_coder.coder"
    assert Coder.__doc__ == Ref.__doc__
    assert Coder.__doc__.endswith("\n    ")
    assert list(vars(Coder)) == list(vars(Ref))
    assert "__slots__" not in vars(Coder)
    assert Coder.__dictoffset__ == Ref.__dictoffset__ and Coder.__weakrefoffset__ == Ref.__weakrefoffset__
    assert Coder.__basicsize__ == Ref.__basicsize__
    # The attribute cache's version-tag bit comes and goes with lookups.
    valid_version_tag = 1 << 19
    assert Coder.__flags__ & ~valid_version_tag == Ref.__flags__ & ~valid_version_tag


def test_class_settings(Coder):
    assert (Coder.supported_encodes, Coder.supported_formats) == (["gzip"], ["record"])
    assert (Coder.default_encode, Coder.default_format) == ("gzip", "record")
    assert type(Coder.decoder) is json.JSONDecoder
    # Built with no arguments: the host's defaults.
    defaults, got = vars(json.JSONDecoder()), vars(Coder.decoder)
    assert got.keys() == defaults.keys()
    for key in defaults:
        if key == "scan_once":
            assert type(got[key]) is type(defaults[key])
        else:
            assert got[key] == defaults[key], key
    assert Coder.decoder.decode('{"a": [1, 2.5, null]}') == {"a": [1, 2.5, None]}
    with pytest.raises(json.JSONDecodeError, match="Invalid control character"):
        Coder.decoder.decode('"a\nb"')


def method_facts(cls, name):
    """Everything the interpreter tells about one method of a class."""
    raw = vars(cls)[name]
    func = raw.__func__ if isinstance(raw, classmethod) else raw
    bound_to_class = getattr(cls, name)
    bound_to_instance = getattr(cls.__new__(cls), name)
    facts = {
        "wrapper": type(raw) if isinstance(raw, classmethod) else "function",
        "name": func.__name__,
        "qualname": func.__qualname__,
        "doc": func.__doc__,
        "defaults": func.__defaults__,
        "kwdefaults": func.__kwdefaults__,
        "annotations": list(func.__annotations__.items()),
        "get_annotations": inspect.get_annotations(func),
        "type_hints": typing.get_type_hints(func),
        "signature": inspect.signature(func),
        "signature on class": inspect.signature(bound_to_class),
        "signature on instance": inspect.signature(bound_to_instance),
        "getdoc": inspect.getdoc(bound_to_class),
        "getdoc on instance": inspect.getdoc(bound_to_instance),
        "generator function": inspect.isgeneratorfunction(bound_to_class),
        "generator function (raw)": inspect.isgeneratorfunction(func),
        "coroutine function": inspect.iscoroutinefunction(bound_to_class),
        "routine": inspect.isroutine(bound_to_class),
        "instance method binds self": inspect.ismethod(bound_to_instance),
        "code": (func.__code__.co_argcount, func.__code__.co_posonlyargcount, func.__code__.co_kwonlyargcount,
                 func.__code__.co_varnames[: func.__code__.co_argcount]),
        "attribute dict": dict(vars(func)),
    }
    if isinstance(raw, classmethod):
        facts["classmethod binds"] = bound_to_class.__self__ is cls and bound_to_instance.__self__ is cls
        facts["classmethod attrs"] = {
            attr: getattr(raw, attr, "<missing>") for attr in ("__name__", "__qualname__", "__doc__", "__annotations__")
        }
        facts["classmethod wrapped"] = raw.__wrapped__ is func
    return facts


@pytest.mark.parametrize("name", METHODS)
def test_method_matches_python(Coder, reference_coder, name):
    ours, theirs = method_facts(Coder, name), method_facts(reference_coder.Coder, name)
    assert ours == theirs
    raw = vars(Coder)[name]
    func = raw.__func__ if isinstance(raw, classmethod) else raw
    assert func.__module__ == Coder.__module__


def test_method_details(Coder, Document):
    # The facts above, spelled out once, so that a wrong reference cannot hide a fault.
    sig = inspect.signature(Coder.__init__)
    assert str(sig) == "(self, doc_class, data_encode: str = None, data_format: str = None)"
    assert all(p.kind is p.POSITIONAL_OR_KEYWORD for p in sig.parameters.values())
    assert Coder.__init__.__annotations__ == {"data_encode": str, "data_format": str}
    assert Coder.encode.__annotations__ == {"doc_list": typing.List[Document], "return": int}
    assert list(Coder.append_content.__annotations__) == ["doc", "return"]
    assert Coder.append_content.__annotations__["doc"] is Document
    assert str(inspect.signature(Coder.io_to_utf8)) == "(file_obj)"
    assert isinstance(vars(Coder)["io_to_utf8"], classmethod)
    assert [inspect.isgeneratorfunction(getattr(Coder, n)) for n in METHODS] == [False, False, False, True, True, True]
    assert Coder.encode.__doc__ == (
        "Encode the list of document into bytes\n\n        Args:\n            doc_list: document list\n"
        "            file_obj: file-like object to write with\n\n        Returns:\n            Encoded data size\n        "
    )
    assert Coder.io_to_record.__doc__ == (
        "A very special json parser as each segment is in the form of list of dictionary"
    )
    assert Coder.parse_content.__doc__ is None and Coder.__init__.__doc__ is None


def test_help_text_matches_python(Coder, reference_coder):
    def text(cls):
        return pydoc.render_doc(cls, renderer=pydoc.plaintext).replace(reference_coder.__name__, "velm_coder.coder")

    assert text(Coder) == text(reference_coder.Coder)
    assert "parse_content(self, file_obj)" in text(Coder)
    assert "io_to_utf8(file_obj) from builtins.type" in text(Coder)
    sub = type("Sub", (Coder,), {})
    ref_sub = type("Sub", (reference_coder.Coder,), {"__module__": sub.__module__})
    assert text(sub) == text(ref_sub)


def test_arguments_bind_like_python(Coder, reference_coder):
    """Calls with wrong arguments fail with the interpreter's messages."""
    calls = [
        lambda C: C(),
        lambda C: C(1, 2, 3, 4),
        lambda C: C(1, doc_class=2),
        lambda C: C(1, colour=2),
        lambda C: C(data_encode="gzip"),
        lambda C: C.__new__(C).encode(),
        lambda C: C.__new__(C).encode([]),
        lambda C: C.__new__(C).append_content(doc=1),
        lambda C: C.__new__(C).parse_content(),
        lambda C: C.__new__(C).parse_content(1, 2),
        lambda C: C.io_to_utf8(),
        lambda C: C.io_to_utf8(1, 2),
        lambda C: C.__new__(C).io_to_record(file_obj=1, x=2),
        lambda C: C.__init__(),
    ]
    for call in calls:
        outcomes = []
        for cls in (Coder, reference_coder.Coder):
            with pytest.raises(TypeError) as info:
                call(cls)
            outcomes.append(str(info.value))
        assert outcomes[0] == outcomes[1]


def test_class_is_ordinary(Coder, Document):
    class Sub(Coder):
        extra = 1

        def __init__(self, doc_class, tag="t"):
            super().__init__(doc_class)
            self.tag = tag

    sub = Sub(Document)
    assert (sub.tag, sub.data_encode, sub.extra) == ("t", "gzip", 1)
    assert Sub.io_to_utf8.__self__ is Sub
    sub.anything = 5
    assert vars(sub)["anything"] == 5
    # Settings and attributes are plain attributes that callers may replace.
    coder = Coder(Document)
    coder.decoder = json.JSONDecoder(strict=False)
    coder.error_log = ["kept"]
    assert coder.decoder is not Coder.decoder and coder.error_log == ["kept"]
    assert Coder.decoder is Sub.decoder
    import weakref

    assert weakref.ref(coder)() is coder
