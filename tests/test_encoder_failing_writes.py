"""A file object whose write fails, against the plain-Python reference.

The coder hands the file object the host's bytes, but not in the host's
pieces: after the header, compressed output is gathered into larger writes,
so a file object that fails at its Nth write fails during another call than
with the host, or not at all. What holds: the write's exception propagates,
unchanged, from the call of the coder that made the write (append_content
or encode), and what reached the file object before it is the beginning of
the host's bytes.
"""

import io
import random

import pytest

from support import BaselineCoder
from velm_coder.coder import Coder
from velm_engine import Document


def make_docs(n=120):
    rng = random.Random(13)
    return [Document(i=i, body=rng.randbytes(rng.randint(10, 3000)).hex(), text="é" * (i % 5)) for i in range(n)]


DOCS = make_docs()


class FailsAt(io.BytesIO):
    """Fails its `fail_at`-th write, noting the call of the coder running
    then (set by the caller in `during`) and what it had received."""

    def __init__(self, fail_at):
        super().__init__()
        self.fail_at, self.calls, self.during = fail_at, 0, None
        self.failed_during = self.received = None

    def write(self, b):
        self.calls += 1
        if self.calls == self.fail_at:
            self.failed_during, self.received = self.during, self.getvalue()
            raise OSError(28, "No space left on device")
        return super().write(b)


def masked(data):
    return data[:4] + data[8:]  # all but MTIME


def appending(coder_class, f):
    """append_content of each document, then encode([]) to finish: the call
    that raised (its index, the last being encode) and its exception."""
    coder = coder_class(Document)
    calls = [lambda d=d: coder.append_content(d, f) for d in DOCS] + [lambda: coder.encode([], f)]
    for k, call in enumerate(calls):
        f.during = k
        try:
            call()
        except OSError as e:
            return k, (type(e), str(e))
    return None, None


def encoding(coder_class, f):
    """One encode of the whole list."""
    f.during = 0
    try:
        coder_class(Document).encode(DOCS, f)
    except OSError as e:
        return 0, (type(e), str(e))
    return None, None


def writes_made(coder_class, run):
    f = FailsAt(0)
    run(coder_class, f)
    return f.calls, masked(f.getvalue())


@pytest.mark.parametrize("run", [appending, encoding])
def test_a_failing_write_raises_from_the_call_that_makes_it(run):
    ours, complete = writes_made(Coder, run)
    _, host_complete = writes_made(BaselineCoder, run)
    assert complete == host_complete  # the same bytes when nothing fails
    for fail_at in range(1, ours + 2):
        f, h = FailsAt(fail_at), FailsAt(fail_at)
        raised_in, error = run(Coder, f)
        host_raised_in, host_error = run(BaselineCoder, h)
        assert host_raised_in == h.failed_during
        if fail_at > ours:
            assert (raised_in, f.failed_during) == (None, None)
            assert masked(f.getvalue()) == complete
            continue
        # The write's own exception, from the call that made the write.
        assert error == host_error == (OSError, "[Errno 28] No space left on device")
        assert raised_in == f.failed_during is not None
        # Nothing written out of order or twice before the failure.
        assert complete.startswith(masked(f.received))
        if fail_at <= 6:  # the header, written in the host's pieces
            assert (raised_in, masked(f.received)) == (host_raised_in, masked(h.received))
