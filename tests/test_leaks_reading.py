"""No memory or reference leaks on the reading paths: records, repairs,
decoding errors, gzip errors, the block reader and the replaced-method paths."""

import gzip
import io
import json

import pytest

from support import Coder, Rec
from velm_engine import Document

GOOD = gzip.compress(("[" + ",".join(json.dumps({"i": i, "s": "é" * i, "l": [1.5, None, True]})
                                     for i in range(50)) + "]").encode())
REPAIRED = gzip.compress(b'[{"a": x, "b": yy, "c": "q"},{"d": 1}]')
BROKEN = gzip.compress(b'[{"a": 1},{"b" 2}]')
NOT_GZIP = b"not gzip at all"
TRUNCATED = GOOD[:-20]
UNDECODABLE = gzip.compress(b'[{"a": "\xff"}]')
# Past the buffer: repairs, a large array, and a record the content ends inside.
LONG_REPAIRED = gzip.compress(('[{"s": "' + "v" * 70_000 + '", "a": x, "b": [' + "1, " * 9000 + '1], "c": yy}]').encode())
LONG_OPEN = gzip.compress(('[{"a": [' + "1, " * 30_000).encode())


def drain(gen):
    try:
        for _ in gen:
            pass
    except Exception:  # noqa: BLE001 - each path's own exception is the point
        pass


CONTENTS = {"good": GOOD, "repaired": REPAIRED, "broken": BROKEN, "not gzip": NOT_GZIP,
            "truncated": TRUNCATED, "undecodable": UNDECODABLE}
# Each parse of these takes longer; the caches they fill take more rounds to settle.
LONG_CONTENTS = {"long repaired": LONG_REPAIRED, "long open": LONG_OPEN}


@pytest.mark.parametrize("data,rounds,warmup",
                         [(c, 3000, None) for c in CONTENTS.values()] + [(c, 800, 800) for c in LONG_CONTENTS.values()],
                         ids=list(CONTENTS) + list(LONG_CONTENTS))
def test_parse_content_does_not_leak(assert_no_leak, data, rounds, warmup):
    def run():
        c = Coder(Rec)
        drain(c.parse_content(io.BytesIO(data)))

    assert_no_leak(run, rounds=rounds, warmup=warmup)


class PlainRecords:
    from_display = staticmethod(dict)


def test_records_made_by_dict_do_not_leak(assert_no_leak):
    # dict as from_display: the records are made from copies of a template.
    def run():
        drain(Coder(PlainRecords).parse_content(io.BytesIO(GOOD)))

    assert_no_leak(run, rounds=3000)


def test_documents_of_repeated_keys_do_not_leak(assert_no_leak):
    # Their fields are made from copies of a template too.
    def run():
        drain(Coder(Document).parse_content(io.BytesIO(GOOD)))

    assert_no_leak(run, rounds=3000)


def test_abandoned_generators_do_not_leak(assert_no_leak):
    def run():
        gen = Coder(Rec).parse_content(io.BytesIO(GOOD))
        next(gen)
        gen.close()
        gen2 = Coder(Rec).io_to_record(gzip.GzipFile(fileobj=io.BytesIO(GOOD)))
        next(gen2)
        del gen2

    assert_no_leak(run, rounds=3000)


def test_python_paths_do_not_leak(assert_no_leak):
    class Replaced(Coder):
        decoder = json.JSONDecoder(parse_float=str)

        @classmethod
        def io_to_utf8(cls, file_obj):
            return super().io_to_utf8(file_obj)

    def run():
        drain(Replaced(Rec).parse_content(io.BytesIO(REPAIRED)))
        drain(Replaced(Rec).parse_content(io.BytesIO(GOOD)))
        drain(Coder.io_to_utf8(io.BytesIO(b"a" * 9000)))

    assert_no_leak(run, rounds=2000)
