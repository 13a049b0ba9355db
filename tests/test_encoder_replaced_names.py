"""The writer with json.dumps or gzip.GzipFile replaced, on the host modules
or in the module's own namespace: the replacements are called as the plain
method calls them, and the native writer comes back once they are restored."""

import contextlib
import gzip
import io
import json
import types
from unittest import mock

import pytest

import velm_coder.coder as coder_module
from velm_coder.coder import Coder
from velm_engine import Document

import reference_coder
from support import BaselineCoder

REAL_DUMPS = json.dumps


def sorted_dumps(obj, **kw):
    return REAL_DUMPS(obj, sort_keys=True, separators=(",", ":"), **kw)


class Compact(json.JSONEncoder):
    """What json.dumps builds when JSONEncoder is replaced."""

    def __init__(self, **kw):
        kw["separators"] = (",", ":")
        super().__init__(**kw)


class FastGzip(gzip.GzipFile):
    """Level 1 and a fixed time: bytes that the native stream never writes."""

    def __init__(self, **kw):
        super().__init__(compresslevel=1, mtime=0, **kw)


def patches(name):
    """The replacement `name`, applied alike to the coder and to the plain one."""
    if name == "json.dumps":
        return mock.patch.object(json, "dumps", sorted_dumps)
    if name == "json.JSONEncoder":
        return mock.patch.object(json, "JSONEncoder", Compact)
    if name == "gzip.GzipFile":
        return mock.patch.object(gzip, "GzipFile", FastGzip)
    stack = contextlib.ExitStack()
    if name == "module json":
        fake = types.SimpleNamespace(dumps=lambda obj, **kw: "<" + REAL_DUMPS(obj, **kw) + ">")
        for mod in (coder_module, reference_coder):
            stack.enter_context(mock.patch.object(mod, "json", fake))
    elif name == "module gzip":
        fake = types.SimpleNamespace(GzipFile=FastGzip)
        for mod in (coder_module, reference_coder):
            stack.enter_context(mock.patch.object(mod, "gzip", fake))
    return stack


NAMES = ["json.dumps", "json.JSONEncoder", "gzip.GzipFile", "module json", "module gzip"]


def docs():
    return [Document(b=i, a="é" * i, n=None, l=[1.5, True]) for i in range(4)] + [Document()]


def write(cls, how):
    f = io.BytesIO()
    c = cls(Document)
    if how == "encode":
        size = c.encode(docs(), f)
    else:
        size = [c.append_content(d, f) for d in docs()] + [c.encode([], f)]
    return size, f.getvalue()


def unzip(data):
    return gzip.decompress(data)


@pytest.mark.parametrize("how", ["encode", "append"])
@pytest.mark.parametrize("name", NAMES)
def test_replaced_names_are_called_as_plain(name, how):
    with patches(name):
        ours = write(Coder, how)
        plain = write(BaselineCoder, how)
    assert ours[0] == plain[0]
    assert unzip(ours[1]) == unzip(plain[1])
    if "gzip" in name:
        assert ours[1] == plain[1]  # the replacement wrote the member: level 1, time 0
        assert ours[1][8] == 4
    else:
        assert unzip(ours[1]) != unzip(write(BaselineCoder, how)[1])


def test_native_writer_comes_back_after_restore():
    for name in NAMES:
        with patches(name):
            c = Coder(Document)
            c.append_content(Document(a=1), io.BytesIO())
            assert type(c.write_io) is FastGzip or "gzip" not in name
        c = Coder(Document)
        c.append_content(Document(a=1), io.BytesIO())
        assert type(c.write_io).__name__ == "GzipWriter"
        ours, plain = write(Coder, "encode"), write(BaselineCoder, "encode")
        assert ours[0] == plain[0] and unzip(ours[1]) == unzip(plain[1])


class Patching(Document):
    """Replaces json.dumps while its display data is taken."""

    def get_display_data(self, show_hidden=False):
        json.dumps = sorted_dumps
        return super().get_display_data(show_hidden=show_hidden)


def test_replacement_made_while_encoding_takes_effect_from_the_next_record():
    items = [Document(b=1, a=2), Patching(b=3, a=4), Document(b=5, a=6)]
    out = {}
    for cls in (Coder, BaselineCoder):
        f = io.BytesIO()
        try:
            size = cls(Document).encode(items, f)
        finally:
            json.dumps = REAL_DUMPS
        out[cls] = (size, unzip(f.getvalue()))
    assert out[Coder] == out[BaselineCoder]
    assert out[Coder][1] == b'[{"b": 1, "a": 2},{"b": 3, "a": 4},{"a":6,"b":5}]'


@pytest.mark.parametrize("result", ["", "not json", b"bytes", 12])
def test_whatever_a_replaced_dumps_returns_is_used_as_plain(result):
    outcomes = []
    for cls in (Coder, BaselineCoder):
        f = io.BytesIO()
        with mock.patch.object(json, "dumps", lambda obj, **kw: result):
            try:
                outcomes.append(("ok", cls(Document).encode(docs(), f), unzip(f.getvalue())))
            except Exception as e:  # noqa: BLE001 - the outcome is compared whole
                outcomes.append((type(e), str(e)))
    assert outcomes[0] == outcomes[1]


def test_missing_module_name_raises_name_error_as_plain():
    with mock.patch.dict(coder_module.__dict__):
        del coder_module.__dict__["json"]
        with pytest.raises(NameError, match="name 'json' is not defined"):
            Coder(Document).encode(docs(), io.BytesIO())


def test_no_leak_through_replaced_names(assert_no_leak):
    def run():
        write(Coder, "encode")
        write(Coder, "append")

    for name in ("json.dumps", "gzip.GzipFile"):
        with patches(name):
            assert_no_leak(run, rounds=1000)
