"""Each module object has its own state: a re-import gives methods that read
the new module's namespace, and a sub-interpreter gets a module of its own."""

import gzip
import importlib
import io
import json
import os
import subprocess
import sys
import textwrap

import pytest
from support import Rec

import velm_coder

REPAIRED = gzip.compress(b'[{"a": nope, "b": 1}]')  # a member value that is not JSON
BROKEN = gzip.compress(b'[{"a": 1}, nope]')  # not a member value: no repair


def read(module, data):
    coder = module.Coder(Rec)
    return list(coder.parse_content(io.BytesIO(data))), coder.error_log


@pytest.fixture
def modules():
    """The module as the suite imported it, and a second import of it; the
    first stays registered."""
    old = sys.modules["velm_coder.coder"]
    del sys.modules["velm_coder.coder"]
    try:
        new = importlib.import_module("velm_coder.coder")
    finally:
        sys.modules["velm_coder.coder"] = old
        velm_coder.coder = old
    assert new is not old
    return old, new


def spy_scanstring(module, monkeypatch):
    calls = []
    real = module.scanstring

    def spy(*args):
        calls.append(args[0][:4])
        return real(*args)

    monkeypatch.setattr(module, "scanstring", spy)
    return calls


def test_each_module_has_its_own_namespace_and_types(modules):
    old, new = modules
    for module in modules:
        assert module.Coder.encode.__globals__ is vars(module)
        assert module.Coder.io_to_utf8.__func__.__globals__ is vars(module)
    assert type(old.Coder.encode) is not type(new.Coder.encode)
    assert type(old.Coder(Rec).io_to_record(None)) is not type(new.Coder(Rec).io_to_record(None))


@pytest.mark.parametrize("patched", [0, 1], ids=["old module patched", "new module patched"])
def test_methods_read_their_own_modules_globals(modules, monkeypatch, patched):
    calls = spy_scanstring(modules[patched], monkeypatch)
    for index, module in enumerate(modules):
        before = len(calls)
        records, log = read(module, REPAIRED)
        assert (records, len(log)) == ([{"a": None, "b": 1}], 1)
        assert len(calls) - before == (1 if index == patched else 0), f"module {index}"
    assert calls == ["nope"]


def test_replaced_gzip_is_used_by_its_module_only(modules, monkeypatch):
    old, new = modules
    opened = []

    class TracingGzip:
        class GzipFile(gzip.GzipFile):
            def __init__(self, *args, **kwargs):
                opened.append(kwargs["mode"])
                super().__init__(*args, **kwargs)

    monkeypatch.setattr(new, "gzip", TracingGzip)
    content = gzip.compress(b'[{"a": 1}, {"b": 2}]')
    assert read(old, content) == ([{"a": 1}, {"b": 2}], [])
    assert opened == []
    assert read(new, content) == ([{"a": 1}, {"b": 2}], [])
    assert opened == ["rb"]


def test_written_content_is_the_same_from_either_module(modules):
    from velm_engine import Document

    docs = [Document(id=i, name=f"doc {i}") for i in range(3)]
    written = []
    for module in modules:
        f = io.BytesIO()
        module.Coder(Document).encode(docs, f)
        written.append(json.loads(gzip.decompress(f.getvalue())))
    assert written[0] == written[1]
    assert [r["name"] for r in written[0]] == ["doc 0", "doc 1", "doc 2"]


# Run by the main interpreter and by a sub-interpreter: the outcomes of
# reading REPAIRED and BROKEN, written as JSON to OUT.
OUTCOMES = """
import gzip, io, json, sys
sys.path[:0] = PATHS
import velm_coder.coder as coder

class Rec:
    @classmethod
    def from_display(cls, **display):
        return display

def outcome(data):
    c = coder.Coder(Rec)
    try:
        records = list(c.parse_content(io.BytesIO(data)))
        error = None
    except Exception as exc:
        records, error = None, [type(exc).__module__ + "." + type(exc).__name__, str(exc)]
    log = [[e["no"], e["info_1"], e["info_2"], e["info_3"], e["info_4"]] for e in c.error_log]
    return {"records": records, "error": error, "log": log}

with open(OUT, "w") as f:
    json.dump({"repaired": outcome(REPAIRED), "broken": outcome(BROKEN),
               "scanstring is the host's": coder.scanstring is __import__("_json").scanstring}, f)
"""

# The main interpreter reads, then patches its module's scanstring and has a
# sub-interpreter read the same contents.
SUBINTERP_SCRIPT = textwrap.dedent(
    """
    import _testcapi, json

    def outcomes_code(out):
        code = OUTCOMES
        for name, value in [("PATHS", PATHS), ("OUT", out), ("REPAIRED", REPAIRED), ("BROKEN", BROKEN)]:
            code = code.replace(name, repr(value))
        return code

    exec(outcomes_code(OUT_MAIN), {})
    import velm_coder.coder as coder
    main_calls = []
    real = coder.scanstring
    coder.scanstring = lambda *args: main_calls.append(args) or real(*args)
    status = _testcapi.run_in_subinterp(outcomes_code(OUT_SUB))
    print(json.dumps({"status": status, "main calls": len(main_calls)}))
    """
)


def test_sub_interpreter_has_its_own_module(tmp_path):
    pytest.importorskip("_testcapi")
    outs = {"main": tmp_path / "main.json", "sub": tmp_path / "sub.json"}
    settings = {
        "PATHS": [os.path.dirname(os.path.dirname(velm_coder.__file__))],
        "OUT_MAIN": str(outs["main"]),
        "OUT_SUB": str(outs["sub"]),
        "REPAIRED": REPAIRED,
        "BROKEN": BROKEN,
        "OUTCOMES": OUTCOMES,
    }
    script = "".join(f"{name} = {value!r}\n" for name, value in settings.items()) + SUBINTERP_SCRIPT
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout.strip().splitlines()[-1]) == {"status": 0, "main calls": 0}, done.stderr
    main, sub = (json.loads(outs[k].read_text()) for k in ("main", "sub"))
    assert sub == main
    assert main["repaired"]["records"] == [{"a": None, "b": 1}]
    assert [entry[2:4] for entry in main["repaired"]["log"]] == [["nope, ", "null"]]
    assert main["broken"]["error"][0] == "json.decoder.JSONDecodeError"
    assert main["scanstring is the host's"] is True
