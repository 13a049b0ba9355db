"""What the coder writes, it reads back: document for document."""

import io
import json
import random

import pytest

import corpus
from velm_coder.coder import Coder
from velm_engine import Document

SEED = 5  # of the long attachments; the corpus has its own seed
ATTACHMENT_CHARS = "abcdé€😀\n\"\\"


@pytest.mark.slow
def test_large_corpus_with_very_long_records_round_trips():
    rng = random.Random(SEED)
    docs = [Document(**d) for d in corpus.documents(3000, seed=11)]
    for i in range(0, 3000, 150):  # records of 100,000 characters and more
        docs[i]["attachment"] = "".join(rng.choices(ATTACHMENT_CHARS, k=rng.randint(100_000, 300_000)))
    f = io.BytesIO()
    coder = Coder(Document)
    written = coder.encode(docs, f)
    assert not f.closed
    f.seek(0)
    reader = Coder(Document)
    back = list(reader.parse_content(f))
    assert back == docs and reader.error_log == [], f"seed {SEED}"
    texts = [json.dumps(d.get_display_data(show_hidden=True), ensure_ascii=False) for d in docs]
    assert written == sum(len(t) + 1 for t in texts) + 1


def test_several_segments_in_one_file_read_the_first():
    f = io.BytesIO()
    Coder(Document).encode([Document(a=1), Document(b=2)], f)
    Coder(Document).encode([Document(c=3)], f)
    f.seek(0)
    assert list(Coder(Document).parse_content(f)) == [Document(a=1), Document(b=2)]


def test_unfinished_segment_reads_back_without_error():
    f = io.BytesIO()
    c = Coder(Document)
    for i in range(3):
        c.append_content(Document(i=i), f)
    del c  # the stream is finished without "]" when dropped
    f.seek(0)
    assert list(Coder(Document).parse_content(f)) == [Document(i=0), Document(i=1), Document(i=2)]
