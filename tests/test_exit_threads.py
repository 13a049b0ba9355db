"""The interpreter ends while daemon threads are inside the coder.

On 3.11 a daemon thread that wants the GIL back after finalisation has begun
leaves through pthread_exit, unwinding whatever C++ frames it is in. The
process must exit as the straightforward json+gzip program does: status 0,
nothing on stderr. Each scenario runs in its own child process, several
times, the main thread ending at different moments of the daemon threads'
work.
"""

import os
import subprocess
import sys

import pytest

CHILD = r"""
import io, os, sys, threading, time
from velm_coder.coder import Coder
from velm_engine import Document

scenario, delay = sys.argv[1], float(sys.argv[2])
# Hex text compresses to about half: well over the input that the read-ahead
# wants, and full batches for the encode's compressing thread.
docs = [Document(id=i, title=os.urandom(24).hex(), tags=[i, i / 3, None], meta={"k": os.urandom(8).hex()})
        for i in range(6000)]
buf = io.BytesIO()
Coder(Document).encode(docs, buf)
data = buf.getvalue()
inside = threading.Event()


def busy():
    inside.set()
    sum(range(300))


class SlowDocument(Document):
    @classmethod
    def from_display(cls, **display):
        busy()
        return super().from_display(**display)


class Reader:
    def __init__(self, data):
        self.b = io.BytesIO(data)

    def read(self, n=-1):
        busy()
        return self.b.read(n)


class Writer:
    def write(self, b):
        busy()
        return len(b)


class Plain:
    def __init__(self, display):
        self.display = display

    @classmethod
    def from_display(cls, **display):
        return cls(display)

    def get_display_data(self, show_hidden=False):
        busy()
        return self.display


plain = [Plain(d.get_display_data(show_hidden=True)) for d in docs]


def run():
    while True:
        if scenario == "read_ahead":
            inside.set()
            for _ in Coder(Document).parse_content(io.BytesIO(data)):
                pass
        elif scenario == "in_step":
            for _ in Coder(Document).parse_content(Reader(data)):
                pass
        elif scenario == "from_display":
            for _ in Coder(SlowDocument).parse_content(io.BytesIO(data)):
                pass
        elif scenario == "encode":
            inside.set()
            Coder(Document).encode(docs, io.BytesIO())
        elif scenario == "write":
            Coder(Document).encode(docs, Writer())
        elif scenario == "get_display_data":
            Coder(Plain).encode(plain, io.BytesIO())


for _ in range(3):
    threading.Thread(target=run, daemon=True).start()
inside.wait()
time.sleep(delay)
"""

SCENARIOS = ["read_ahead", "in_step", "from_display", "encode", "write", "get_display_data"]


@pytest.mark.parametrize("scenario", SCENARIOS)
def test_exit_with_daemon_threads_inside(scenario):
    for delay in (0.0, 0.01, 0.05, 0.12, 0.25):
        child = subprocess.run([sys.executable, "-c", CHILD, scenario, str(delay)],
                               capture_output=True, env=dict(os.environ), timeout=120)
        assert (child.returncode, child.stderr.decode(errors="replace")[-2000:]) == (0, ""), (scenario, delay)
