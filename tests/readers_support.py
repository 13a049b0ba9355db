"""Shared helpers of the reading tests: run the native coder and the
straightforward baseline on the same content and capture whole outcomes."""

import gzip
import io
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "bench"))

from baseline import BaselineCoder  # noqa: E402
from velm_coder.coder import Coder  # noqa: E402


class Rec:
    """A document class whose documents are the records themselves."""

    @classmethod
    def from_display(cls, **display):
        return display


class HostGzipCoder(Coder):
    """A Coder whose parse_content opens the host's gzip.GzipFile (its
    io_to_record is a Python method) and runs the native record parser over
    it. Text that does not decode makes it read the rest of the content in
    blocks, as the straightforward block reader does, so that damage found
    there is reported, raised while the decoding error is handled."""

    def io_to_record(self, file_obj):
        try:
            yield from Coder.io_to_record(self, file_obj)
        except UnicodeDecodeError:
            while file_obj.read(4096):
                pass
            raise


def outcome(coder_class, data, via="parse_content"):
    """Records (or documents), the exception (type and text) and error_log."""
    coder = coder_class(Rec)
    out = []
    if via == "parse_content":
        gen = coder.parse_content(io.BytesIO(data))
    else:
        gen = coder.io_to_record(gzip.GzipFile(fileobj=io.BytesIO(data)))
    try:
        for item in gen:
            out.append(item)
        err = None
    except Exception as e:  # noqa: BLE001 - the outcome is compared whole
        err = (type(e), str(e))
    return out, err, coder.error_log


def both(data, via="parse_content"):
    return outcome(BaselineCoder, data, via), outcome(Coder, data, via)


def content(text):
    return gzip.compress(text.encode("utf-8", "surrogatepass") if isinstance(text, str) else text, mtime=0)
