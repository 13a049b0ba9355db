"""No memory or reference leaks on the writing paths, and on the reading
paths of hostile input: each success and each refusal, thousands of times."""

import gzip
import io
import json
import sys

import pytest

from support import Coder, Rec
from velm_engine import Document

# The writer with each compressor: the native deflate and the host's zlib.
pytestmark = pytest.mark.usefixtures("each_compressor")


class Boom(Exception):
    pass


class RaisingDisplay(Document):
    def get_display_data(self, show_hidden=False):
        raise Boom("no display")


class FailingWriter(io.RawIOBase):
    def writable(self):
        return True

    def write(self, b):
        raise OSError(28, "No space left on device")


def circular():
    d = {"a": 1}
    d["self"] = d
    return Document(loop=d)


def raising_part_way():
    yield Document(id=1)
    raise Boom("the list ran dry")


DOCS = [Document(id=i, title="t" * i, nested={"l": [1.5, None, True, "é"]}) for i in range(30)]

# Each: (a fresh doc_list, the file object, the exception expected or None)
# A circular reference leaves its cycle to the collector; the turnover of the
# objects it holds is worth some 20 KB whatever the number of calls, so that
# case runs more calls against the limit of 4 bytes a call.
WRITES = {
    "records": (lambda: DOCS, io.BytesIO, None),
    "nothing": (lambda: [], io.BytesIO, None),
    "unserialisable value": (lambda: [DOCS[0], Document(x=object())], io.BytesIO, TypeError),
    "key of the wrong type": (lambda: [DOCS[0], Document(x={(1, 2): 1})], io.BytesIO, TypeError),
    "circular reference": (lambda: [circular()], io.BytesIO, ValueError, 8000),
    "lone surrogate first": (lambda: [Document(s="\ud800")], io.BytesIO, UnicodeEncodeError),
    "lone surrogate later": (lambda: [DOCS[1], Document(s="\udfff")], io.BytesIO, UnicodeEncodeError),
    "number past the digit limit": (lambda: [Document(n=10 ** 5000)], io.BytesIO, ValueError),
    "get_display_data raising": (lambda: [DOCS[0], RaisingDisplay(id=2)], io.BytesIO, Boom),
    "doc_list raising part-way": (raising_part_way, io.BytesIO, Boom),
    "write failing": (lambda: DOCS, FailingWriter, OSError),
    "nesting past the recursion limit": (lambda: [DEEP], io.BytesIO, RecursionError),
}


def deep_list(depth):
    value = []
    for _ in range(depth):
        value = [value]
    return value


DEEP = Document(a=deep_list(sys.getrecursionlimit() + 100))


@pytest.mark.parametrize("name", WRITES)
def test_encode_does_not_leak(assert_no_leak, name):
    make_docs, make_file, error, *rounds = WRITES[name]

    def run():
        docs = make_docs()
        try:
            Coder(Document).encode(docs, make_file())
        except Exception as e:  # noqa: BLE001 - checked below
            assert error is not None and isinstance(e, error), repr(e)
        else:
            assert error is None

    assert_no_leak(run, rounds=rounds[0] if rounds else 2000, track=[Document])


def test_finished_stream_and_append_content_do_not_leak(assert_no_leak):
    def run():
        coder = Coder(Document)
        f = io.BytesIO()
        coder.append_content(DOCS[0], f)
        coder.append_content(DOCS[1], f)
        coder.encode([], f)
        try:
            coder.encode(DOCS[:2], f)
        except ValueError:
            pass

    assert_no_leak(run, rounds=2000)


class EndZero(Coder):
    class decoder(json.JSONDecoder):
        def raw_decode(self, s, idx=0):
            return {}, 0

    decoder = decoder()


READS = {
    "nesting past the recursion limit": (Coder, ('[{"a": ' + "[" * 3000 + "]" * 3000 + "}]").encode(), RecursionError),
    "number past the digit limit": (Coder, ('[{"n": ' + "7" * 5000 + "}]").encode(), ValueError),
    "decoder ending at the start": (EndZero, b'[{"a": 1}]', ValueError),
    "record past the buffer": (Coder, ('[{"a": "' + "x" * 70_000 + '"}, {"b": x, "c": 2}]').encode(), None),
}


@pytest.mark.parametrize("name", READS)
def test_hostile_reading_does_not_leak(assert_no_leak, name):
    coder_class, text, error = READS[name]
    data = gzip.compress(text)

    def run():
        try:
            for _ in coder_class(Rec).parse_content(io.BytesIO(data)):
                pass
        except Exception as e:  # noqa: BLE001 - checked below
            assert error is not None and isinstance(e, error), repr(e)
        else:
            assert error is None

    assert_no_leak(run, rounds=1000)


def test_reentered_generator_does_not_leak(assert_no_leak):
    data = gzip.compress(b'[{"a": 1},{"b": 2}]')

    class Reentrant:
        gen = None

        @classmethod
        def from_display(cls, **display):
            return next(cls.gen)

    def run():
        Reentrant.gen = Coder(Reentrant).parse_content(io.BytesIO(data))
        try:
            next(Reentrant.gen)
        except ValueError:
            pass
        Reentrant.gen = None

    # About 20 KB of the interpreter's caches turn over here whatever the
    # number of calls; a leak would grow past the limit of 4 bytes a call.
    assert_no_leak(run, rounds=8000)
