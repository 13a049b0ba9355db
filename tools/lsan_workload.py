"""A short workload through every path of the coder, for LeakSanitizer:
writing (records, refusals, a failing stream), reading (records, repairs,
each kind of damage, a replaced decoder), and generators left unfinished.
Run by tools/sanitize.sh; it reports leaks at exit."""

import gzip
import io
import json
import os
import sys

for sub in ("tests", "bench"):
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", sub))

import velm_coder  # noqa: E402
from support import Coder, Rec  # noqa: E402
from velm_engine import Document  # noqa: E402

GOOD = gzip.compress(("[" + ",".join(json.dumps({"i": i, "s": "é" * i, "l": [1.5, None, True, {"k": i}]})
                                     for i in range(300)) + "]").encode())
LONG = gzip.compress(('[{"a": "' + "x" * 200_000 + '"},{"b": [' + "1," * 50_000 + '2]}]').encode())
DAMAGED = [
    gzip.compress(b'[{"a": x, "b": yy, "c": "q"},{"d": 1}]'),
    gzip.compress(b'[{"a": 1},{"b" 2}]'),
    b"not gzip at all",
    GOOD[:-20],
    GOOD[:-8] + b"\0\0\0\0" + GOOD[-4:],
    gzip.compress(b'[{"a": "\xff"}]'),
    gzip.compress(('[{"a": ' + "[" * 5000 + "]" * 5000 + "}]").encode()),
    gzip.compress(('[{"n": ' + "7" * 5000 + "}]").encode()),
]


class Failing(io.RawIOBase):
    def writable(self):
        return True

    def write(self, b):
        raise OSError("disk full")


class OtherDecoder(Coder):
    decoder = json.JSONDecoder(parse_float=str)


def drain(gen, limit=None):
    try:
        for n, _ in enumerate(gen):
            if limit is not None and n >= limit:
                break
    except Exception:  # noqa: BLE001 - each path's own exception is the point
        pass


docs = [Document(id=i, title="t" * i, _hidden=[i, {"x": 1.5}]) for i in range(200)]
bad = [Document(id=1, x=object()), Document(id=2, s="\ud800"), Document(id=3, n=10 ** 5000)]
for _ in range(20):
    Coder(Document).encode(docs, io.BytesIO())
    for doc in bad:
        try:
            Coder(Document).encode([docs[0], doc], io.BytesIO())
        except (TypeError, ValueError, UnicodeEncodeError):
            pass
    try:
        Coder(Document).encode(docs, Failing())
    except OSError:
        pass
    for data in [GOOD, LONG, *DAMAGED]:
        drain(Coder(Rec).parse_content(io.BytesIO(data)))
        drain(OtherDecoder(Rec).parse_content(io.BytesIO(data)))
        drain(Coder(Rec).io_to_record(gzip.GzipFile(fileobj=io.BytesIO(data))))
    drain(Coder(Rec).parse_content(io.BytesIO(GOOD)), limit=3)
    drain(Coder.io_to_utf8(io.BytesIO(b"a" * 9000)))
    # Every segment, salvaging after damage, one dropped half read.
    for salvage in (False, True):
        try:
            for segment in velm_coder.read_segments(io.BytesIO(b"".join([GOOD, LONG, *DAMAGED, b"junk", GOOD])), Rec,
                                                    salvage=salvage):
                drain(segment, limit=2)
        except OSError:
            pass
print("workload done")
