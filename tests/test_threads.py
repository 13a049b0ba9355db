"""Threads: coders of their own give each thread the right output; one coder
misused by many threads at once never crashes, and what it wrote stays one
valid JSON array of whole records."""

import gzip
import io
import json
import threading

from support import BaselineCoder, Coder, Rec
from velm_engine import Document

THREADS = 8


def run_threads(work):
    errors = []

    def guarded(k):
        try:
            work(k)
        except BaseException as e:  # noqa: BLE001 - reported by the caller
            errors.append(e)

    threads = [threading.Thread(target=guarded, args=(k,)) for k in range(THREADS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return errors


def docs_of(k, n=800):
    return [Document(t=k, i=i, body="é" * ((i * 7 + k) % 300), _h=[i, 1.5]) for i in range(n)]


def test_coders_of_their_own_write_and_read_correctly():
    lists = [docs_of(k) for k in range(THREADS)]
    written, read = [None] * THREADS, [None] * THREADS

    def work(k):
        f = io.BytesIO()
        size = Coder(Document).encode(lists[k], f)
        written[k] = (size, gzip.decompress(f.getvalue()))
        read[k] = list(Coder(Rec).parse_content(io.BytesIO(f.getvalue())))

    assert run_threads(work) == []
    for k, docs in enumerate(lists):
        h = io.BytesIO()
        size = BaselineCoder(Document).encode(docs, h)
        assert written[k] == (size, gzip.decompress(h.getvalue()))
        assert read[k] == [d.get_display_data(show_hidden=True) for d in docs]


def test_one_coder_misused_by_many_threads_keeps_records_whole():
    coder = Coder(Document)
    f = io.BytesIO()
    lists = [docs_of(k, 300) for k in range(THREADS)]

    def work(k):
        for i, doc in enumerate(lists[k]):
            try:
                if i % 50 == 49:
                    coder.encode(lists[k][i - 3:i], f)  # finishes the member for everyone
                else:
                    coder.append_content(doc, f)
            except ValueError as e:  # writing after the member was finished
                assert str(e) == "I/O operation on closed file"

    assert run_threads(work) == []
    records = json.loads(gzip.decompress(f.getvalue()).decode())
    expected = {json.dumps(d.get_display_data(show_hidden=True)) for docs in lists for d in docs}
    assert records and all(json.dumps(r) in expected for r in records)


def test_one_reader_misused_by_many_threads_never_crashes():
    docs = [d.get_display_data(show_hidden=True) for d in docs_of(0, 3000)]
    data = gzip.compress(json.dumps(docs).encode())
    coder = Coder(Rec)
    gen = coder.parse_content(io.BytesIO(data))
    got = [[] for _ in range(THREADS)]

    def work(k):
        while True:
            try:
                got[k].append(next(gen))
            except StopIteration:
                return
            except ValueError as e:
                assert str(e) == "generator already executing"

    assert run_threads(work) == []
    records = [r for part in got for r in part]
    assert sorted(records, key=lambda r: r["i"]) == docs
