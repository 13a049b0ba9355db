"""Coder.encode and Coder.append_content, with the host's json and gzip
modules as the oracle (tests/reference_coder.py is the plain host implementation)."""

import gc
import gzip
import io
import json
import sys
import threading
import time
import zlib

import pytest

from support import BaselineCoder, outcome
from velm_coder.coder import Coder
from velm_engine import Document

# The writer with each compressor: the native deflate and the host's zlib.
pytestmark = pytest.mark.usefixtures("each_compressor")


# ---- helpers -------------------------------------------------------------------

def members(data):
    """Splits file bytes into gzip members (the last may be unfinished)."""
    out = []
    while data:
        d = zlib.decompressobj(31)
        d.decompress(data)
        n = len(data) - len(d.unused_data) if d.eof else len(data)
        out.append(data[:n])
        data = data[n:]
    return out


def masked(data):
    """File bytes with every member's MTIME zeroed."""
    return b"".join(m[:4] + b"\0\0\0\0" + m[8:] if len(m) >= 8 else m for m in members(data))


def segment(data):
    """The decompressed text of a file (all members, finished or not)."""
    out = b""
    for m in members(data):
        d = zlib.decompressobj(31)
        out += d.decompress(m)
    return out.decode()


class FalseDoc(Document):
    """A document that the truth test rejects."""

    def __bool__(self):
        return False


class CallLog(io.BytesIO):
    """A file object that records flush and close calls made on it."""

    def __init__(self):
        super().__init__()
        self.calls = []

    def flush(self):
        self.calls.append("flush")

    def close(self):
        self.calls.append("close")


def make_docs():
    docs = {
        "d1": Document(id=1, title="Tea"),
        "d2": Document(id=2, title="Crème", tags=["a", "b"], score=0.5),
        "d3": Document(id=3, text="line\nfeed", nan=float("nan"), big=10**30, _hidden={"x": [None, True]}),
        "empty": Document(),
        "false": FalseDoc(id=4),
        "long": Document(id=5, blob="é" * 200_000 + "x" * 150_000),
    }
    for d in docs.values():
        d._runtime = {"stale": True}
    return docs


def run_script(coder, script, docs, files):
    results = []
    for op, arg, fkey in script:
        f = files[fkey]
        if op == "append":
            results.append(outcome(coder.append_content, docs[arg], f))
        else:
            items = [docs[a] if isinstance(a, str) else a for a in arg]
            results.append(outcome(coder.encode, items, f))
        results.append(coder.write_io is None)
    return results


SCRIPTS = {
    "empty list": [("encode", [], "f")],
    "empty then docs": [("encode", [], "f"), ("encode", ["d1", "d2"], "f")],
    "None and False skipped": [("encode", [None, "d1", False, "d2"], "f")],
    "false doc skipped by encode": [("encode", ["false", "d1", "false"], "f")],
    "false doc written by append": [("append", "false", "f"), ("encode", [], "f")],
    "True is kept": [("encode", [True], "f")],
    "append, append, encode empty": [("append", "d1", "f"), ("append", "d2", "f"), ("encode", [], "f")],
    "append to f then g": [("append", "d1", "f"), ("append", "d2", "g"), ("encode", ["d3"], "g")],
    "second encode": [("encode", ["d1"], "f"), ("encode", ["d2"], "f"), ("encode", [], "f")],
    "append after finish": [("encode", ["d1"], "f"), ("append", "d2", "f")],
    "three appends, stream dropped open": [("append", "d1", "f"), ("append", "d2", "f"), ("append", "d3", "f")],
    "empty display data": [("encode", ["empty"], "f")],
    "records past the batch size": [("encode", ["d1", "long", "d2", "long", "d3"], "f")],
    "two coders, one file": None,  # built in the test
}


@pytest.mark.parametrize("name", [k for k, v in SCRIPTS.items() if v])
def test_state_table_against_host(name):
    script = SCRIPTS[name]
    ours_files = {"f": io.BytesIO(), "g": io.BytesIO()}
    host_files = {"f": io.BytesIO(), "g": io.BytesIO()}
    ours_docs, host_docs = make_docs(), make_docs()
    ours, host = Coder(Document), BaselineCoder(Document)
    ours_results = run_script(ours, script, ours_docs, ours_files)
    host_results = run_script(host, script, host_docs, host_files)
    assert ours_results == host_results
    for key in ours_docs:
        assert ours_docs[key]._runtime == host_docs[key]._runtime
    # Dropping the coders finishes a stream left open (no "]").
    del ours, host
    gc.collect()
    for key in "fg":
        assert masked(ours_files[key].getvalue()) == masked(host_files[key].getvalue())
        assert not ours_files[key].closed


def test_two_coders_one_file_gives_two_members():
    f, h = io.BytesIO(), io.BytesIO()
    for target, cls in ((f, Coder), (h, BaselineCoder)):
        cls(Document).encode([Document(a=1)], target)
        cls(Document).encode([Document(b=2), Document(c=3)], target)
    assert masked(f.getvalue()) == masked(h.getvalue())
    assert segment(f.getvalue()) == '[{"a": 1}][{"b": 2},{"c": 3}]'
    assert len(members(f.getvalue())) == 2


def test_worked_example_sizes_and_member():
    d1 = Document(id=1, title="Tea")
    d2 = Document(id=2, title="Crème", tags=["a", "b"], score=0.5)
    f = io.BytesIO()
    c = Coder(Document)
    before = int(time.time())
    assert c.append_content(d1, f) == 26
    assert c.append_content(d2, f) == 62
    after = int(time.time())
    assert c.encode([], f) == 1
    data = f.getvalue()
    text = '[{"id": 1, "title": "Tea"},{"id": 2, "title": "Crème", "tags": ["a", "b"], "score": 0.5}]'
    assert gzip.decompress(data).decode() == text
    assert int.from_bytes(data[-4:], "little") == 90
    assert before <= int.from_bytes(data[4:8], "little") <= after
    assert data[:4] == b"\x1f\x8b\x08\x00" and data[8:10] == b"\x02\xff"

    c2 = Coder(Document)
    g = io.BytesIO()
    assert c2.encode([d1, d2], g) == 89
    assert masked(g.getvalue()) == masked(data)


def test_get_display_data_contract():
    calls = []

    class Probe:
        def __init__(self):
            self._runtime = {"old": 1}

        def get_display_data(self, *args, **kwargs):
            calls.append((args, kwargs, dict(self._runtime)))
            return {"b": 1, "a": 2}

    docs = [Probe(), Probe()]
    c = Coder(Document)
    assert c.encode(docs, io.BytesIO()) == len('{"b": 1, "a": 2}') * 2 + 3
    assert calls == [((), {"show_hidden": True}, {})] * 2
    assert docs[0]._runtime == {} and docs[0]._runtime is not docs[1]._runtime


def test_generator_consumed_before_writing():
    written = []

    class Doc(Document):
        def get_display_data(self, show_hidden=False):
            written.append(self["id"])
            return super().get_display_data(show_hidden)

    def gen():
        yield Doc(id=1)
        assert written == []  # nothing written while the list is being built
        yield Doc(id=2)
        raise KeyError("part-way")

    f = io.BytesIO()
    c = Coder(Document)
    with pytest.raises(KeyError):
        c.encode(gen(), f)
    assert f.getvalue() == b"" and c.write_io is None and written == []

    def gen_ok():
        yield Doc(id=1)
        assert written == []
        yield Doc(id=2)

    assert c.encode(gen_ok(), f) == 2 * len('{"id": 1}') + 3
    assert segment(f.getvalue()) == '[{"id": 1},{"id": 2}]'


@pytest.mark.parametrize("bad", [42, None])
def test_encode_refuses_non_iterables_like_host(bad):
    assert outcome(Coder(Document).encode, bad, io.BytesIO()) == outcome(
        BaselineCoder(Document).encode, bad, io.BytesIO())


def test_truth_test_error_touches_nothing():
    class Bad:
        def __bool__(self):
            raise ZeroDivisionError("no truth")

    d1 = Document(id=1)
    d1._runtime = "kept"
    f = io.BytesIO()
    with pytest.raises(ZeroDivisionError, match="no truth"):
        Coder(Document).encode([d1, Bad()], f)
    assert d1._runtime == "kept" and f.getvalue() == b""


def test_file_object_left_open_and_unflushed():
    f = CallLog()
    c = Coder(Document)
    c.encode([Document(a=1), Document(b=2)], f)
    assert f.calls == [] and not f.closed
    assert f.tell() == len(f.getvalue())
    assert c.write_io.closed


# ---- failures ------------------------------------------------------------------

class Circular(Document):
    def get_display_data(self, show_hidden=False):
        d = {}
        d["self"] = d
        return d


class Surrogate(Document):
    def get_display_data(self, show_hidden=False):
        return {"t": "ab\ud800cd", "n": 1}


class Raising(Document):
    def get_display_data(self, show_hidden=False):
        raise LookupError("no display")


@pytest.mark.parametrize("doc", [
    Document(x=object()),
    Document(x={(1, 2): 3}),
    Circular(),
    Raising(),
], ids=["unserialisable value", "tuple key", "circular", "get_display_data raises"])
@pytest.mark.parametrize("position", ["first", "later"])
def test_failing_record_leaves_segment_intact(doc, position):
    docs = [Document(id=0)] if position == "later" else []
    f, h = io.BytesIO(), io.BytesIO()
    ours, host = Coder(Document), BaselineCoder(Document)
    for c, target in ((ours, f), (host, h)):
        for d in docs:
            c.append_content(d, target)
    assert outcome(ours.append_content, doc, f) == outcome(host.append_content, doc, h)
    assert (ours.write_io is None) == (host.write_io is None)
    assert outcome(ours.encode, [Document(id=9)], f) == outcome(host.encode, [Document(id=9)], h)
    assert masked(f.getvalue()) == masked(h.getvalue())


def host_encode_error(lead, value):
    try:
        (lead + json.dumps(value, ensure_ascii=False)).encode()
    except UnicodeEncodeError as e:
        return e
    raise AssertionError("expected an encoding error")


def same_unicode_error(got, want):
    assert type(got) is UnicodeEncodeError
    assert (got.encoding, got.object, got.start, got.end, got.reason, str(got)) == (
        want.encoding, want.object, want.start, want.end, want.reason, str(want))


def test_surrogate_in_first_record_opens_nothing():
    f = io.BytesIO()
    c = Coder(Document)
    with pytest.raises(UnicodeEncodeError) as info:
        c.append_content(Surrogate(), f)
    same_unicode_error(info.value, host_encode_error("[", Surrogate().get_display_data()))
    assert c.write_io is None and f.getvalue() == b""
    # The next record opens the segment with "[", as on a new coder.
    assert c.encode([Document(id=1), Document(id=2)], f) == 21
    assert segment(f.getvalue()) == '[{"id": 1},{"id": 2}]'
    g = io.BytesIO()
    Coder(Document).encode([Document(id=1), Document(id=2)], g)
    assert masked(f.getvalue()) == masked(g.getvalue())


def test_surrogate_in_later_record_keeps_earlier_ones():
    f, h = io.BytesIO(), io.BytesIO()
    ours, host = Coder(Document), BaselineCoder(Document)
    docs = [Document(id=1), Surrogate(), Document(id=3)]
    assert outcome(ours.encode, docs, f) == outcome(host.encode, docs, h)
    with pytest.raises(UnicodeEncodeError) as info:
        ours.append_content(Surrogate(), f)
    same_unicode_error(info.value, host_encode_error(",", Surrogate().get_display_data()))
    assert ours.encode([Document(id=3)], f) == outcome(host.encode, [Document(id=3)], h)[1]
    assert masked(f.getvalue()) == masked(h.getvalue())
    assert segment(f.getvalue()) == '[{"id": 1},{"id": 3}]'


def test_surrogate_on_finished_segment_is_encoding_error():
    c = Coder(Document)
    c.encode([Document(id=1)], io.BytesIO())
    with pytest.raises(UnicodeEncodeError) as info:
        c.append_content(Surrogate(), io.BytesIO())
    same_unicode_error(info.value, host_encode_error(",", Surrogate().get_display_data()))


@pytest.mark.parametrize("file_obj", [None, object(), io.StringIO()], ids=["None", "no write", "text file"])
def test_stream_that_cannot_open(file_obj):
    ours, host = Coder(Document), BaselineCoder(Document)
    assert outcome(ours.append_content, Document(a=1), file_obj) == outcome(
        host.append_content, Document(a=1), file_obj)
    assert ours.write_io is None


def test_file_write_error_reaches_caller():
    class Failing(io.BytesIO):
        armed = False

        def write(self, b):
            if self.armed:
                raise OSError(28, "No space left on device")
            return super().write(b)

    f = Failing()
    c = Coder(Document)
    c.append_content(Document(a=1), f)
    f.armed = True
    with pytest.raises(OSError, match="No space left"):
        c.encode([], f)
    assert c.write_io.closed


# ---- subclasses and replaced streams -------------------------------------------

def test_subclass_append_content_is_used_and_summed_by_host_addition():
    class Tally:
        """Records the additions made on it, in order."""

        def __init__(self, n):
            self.n = n

        def __radd__(self, other):
            return Tally(("radd", other, self.n))

        def __add__(self, other):
            return Tally(("add", self.n, other.n if isinstance(other, Tally) else other))

        def __eq__(self, other):
            return isinstance(other, Tally) and self.n == other.n

    def subclass(base, seen):
        class Sub(base):
            def append_content(self, doc, file_obj):
                seen.append(doc["id"])
                return Tally(super().append_content(doc, file_obj))
        return Sub

    ours_seen, host_seen = [], []
    f, h = io.BytesIO(), io.BytesIO()
    docs = [Document(id=1), Document(id=2)]
    result = subclass(Coder, ours_seen)(Document).encode(docs, f)
    assert result == subclass(BaselineCoder, host_seen)(Document).encode(docs, h)
    assert result.n == ("add", ("add", ("radd", 0, 10), 10), 1)
    assert ours_seen == host_seen == [1, 2]
    assert masked(f.getvalue()) == masked(h.getvalue())


def test_append_content_replaced_on_instance():
    c = Coder(Document)
    calls = []
    c.append_content = lambda doc, f: calls.append(doc) or 5
    assert c.encode([Document(a=1), Document(b=2)], io.BytesIO()) == 10
    assert len(calls) == 2 and c.write_io is None


def test_write_io_replaced_by_any_writer():
    class Sink:
        def __init__(self):
            self.calls = []

        def write(self, b):
            self.calls.append(("write", type(b), bytes(b)))

        def close(self):
            self.calls.append(("close",))

    c = Coder(Document)
    c.write_io = sink = Sink()
    f = io.BytesIO()
    assert c.append_content(Document(a=1), f) == 9
    assert c.encode([Document(b="é")], f) == 12
    assert sink.calls == [("write", bytes, b',{"a": 1}'), ("write", bytes, ',{"b": "é"}'.encode()),
                          ("write", bytes, b"]"), ("close",)]
    assert f.getvalue() == b""


def test_false_write_io_is_not_finished():
    c = Coder(Document)
    c.write_io = 0  # not None, so records go through its write; false, so encode ends nothing
    with pytest.raises(AttributeError):
        c.append_content(Document(a=1), io.BytesIO())
    assert c.encode([], io.BytesIO()) == 0


class WritesLogged(io.BytesIO):
    """Logs each write: whether the file was closed, and the bytes."""

    def write(self, b):
        self.writes = [*getattr(self, "writes", []), (self.closed, bytes(b))]
        return super().write(b)


def test_destroyed_open_stream_finishes_member(monkeypatch):
    f = io.BytesIO()
    c = Coder(Document)
    c.append_content(Document(a=1), f)
    c.append_content(Document(b="x" * 300_000), f)
    del c
    gc.collect()
    data = f.getvalue()
    assert gzip.decompress(data).decode() == '[{"a": 1},{"b": "' + "x" * 300_000 + '"}'

    reported = []
    monkeypatch.setattr(sys, "unraisablehook", reported.append)
    g = WritesLogged()
    c = Coder(Document)
    c.append_content(Document(a=1), g)
    g.close()
    del c  # the file object is closed: the finishing write fails, and the error is swallowed
    gc.collect()
    finishing = [data for closed, data in g.writes if closed]
    assert len(finishing) == 1 and finishing[0]  # the rest of the member, refused by the file
    assert reported == []


# ---- threads -------------------------------------------------------------------

def test_coders_in_threads_write_correct_members():
    lists = [[Document(id=i, t=t, body="w" * (i % 700)) for i in range(3000)] for t in range(4)]
    files = [io.BytesIO() for _ in lists]
    sizes = [None] * len(lists)

    def work(k):
        sizes[k] = Coder(Document).encode(lists[k], files[k])

    threads = [threading.Thread(target=work, args=(k,)) for k in range(len(lists))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for k, docs in enumerate(lists):
        h = io.BytesIO()
        assert sizes[k] == BaselineCoder(Document).encode(docs, h)
        assert masked(files[k].getvalue()) == masked(h.getvalue())


def test_one_coder_hammered_from_threads_keeps_records_whole():
    f = io.BytesIO()
    c = Coder(Document)
    c.append_content(Document(t=-1, i=0), f)
    n_threads, per_thread = 6, 1500

    def work(t):
        for i in range(per_thread):
            c.append_content(Document(t=t, i=i, pad="p" * ((i * 37) % 2000)), f)

    threads = [threading.Thread(target=work, args=(t,)) for t in range(n_threads)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    c.encode([], f)
    records = json.loads(gzip.decompress(f.getvalue()).decode())
    assert len(records) == 1 + n_threads * per_thread
    for t in range(n_threads):
        mine = [r for r in records if r["t"] == t]
        assert [r["i"] for r in mine] == list(range(per_thread))
        assert all(r["pad"] == "p" * ((r["i"] * 37) % 2000) for r in mine)


def test_real_files_as_host(tmp_path):
    (tmp_path / "ours").mkdir()
    (tmp_path / "host").mkdir()
    docs = [Document(id=i, text="é" * i) for i in range(2000)]
    for cls, sub in ((Coder, "ours"), (BaselineCoder, "host")):
        with open(tmp_path / sub / "records.json.gz", "wb") as f:
            cls(Document).encode(docs, f)
            assert not f.closed
    ours = (tmp_path / "ours" / "records.json.gz").read_bytes()
    host = (tmp_path / "host" / "records.json.gz").read_bytes()
    assert ours[3] == 8 and ours[10:23] == b"records.json\0"
    assert masked(ours) == masked(host)
