"""The coder written in plain Python, with the host's own json and gzip
modules: the reference of the native module ``velm_coder.coder``.

The module has the native module's namespace (the same imports in the same
order, then the class ``Coder``) and the class has its surface: settings,
signatures, annotations and docstrings. The tests compare the extension with
it (module and class surface, construction, what is written and read), and
the benchmarks and the fuzz targets use it as the straightforward peer
(``from reference_coder import Coder as BaselineCoder``, with ``tests`` on
the path).

Every step is the plain Python form of what the native coder does, without
its optimisations. Where the native coder deliberately differs (a record too
long for the buffer, a record ending exactly at the end of the buffer, input
that ends inside undecodable bytes, a first record that cannot be written),
this module keeps the plain behaviour, and the tests say so where they
compare.

No comment stands right above a method without a docstring: help() would
show it as the method's documentation, which the extension's does not have.
"""

import io  # noqa: F401 - part of the module's namespace, as in the extension
import gzip
import json
from _json import scanstring
from typing import List

from velm_engine import Document


class Coder:
    """Default data coder

    Using display data:
        * gzip compressed
        * record format (list of dictionary)
    """
    supported_encodes = ["gzip"]
    supported_formats = ["record"]
    default_encode = "gzip"
    default_format = "record"
    decoder = json.JSONDecoder()

    def __init__(self, doc_class, data_encode: str = None, data_format: str = None):
        if not data_encode:
            data_encode = self.default_encode
        if not data_format:
            data_format = self.default_format
        if data_encode not in self.supported_encodes:
            raise TypeError(f"Encode {data_encode} is not supported by {self.__class__.__name__}")
        if data_format not in self.supported_formats:
            raise TypeError(f"Format {data_format} is not supported by {self.__class__.__name__}")
        self.doc_class = doc_class
        self.data_encode = data_encode
        self.data_format = data_format
        self.write_io = None
        self.error_log = []

    def encode(self, doc_list: List[Document], file_obj) -> int:
        """Encode the list of document into bytes

        Args:
            doc_list: document list
            file_obj: file-like object to write with

        Returns:
            Encoded data size
        """
        size_counter = 0
        for doc in [item for item in doc_list if item]:
            size_counter += self.append_content(doc, file_obj)
        if self.write_io:
            self.write_io.write(b"]")
            self.write_io.close()
            size_counter += 1
        return size_counter

    def append_content(self, doc: Document, file_obj) -> int:
        """Append document to content

        Returns:
            Appended data size
        """
        doc._runtime = {}
        content = json.dumps(doc.get_display_data(show_hidden=True), ensure_ascii=False)
        if self.write_io is None:
            self.write_io = gzip.GzipFile(mode="wb", fileobj=file_obj)
            self.write_io.write(("[" + content).encode())
        else:
            self.write_io.write(("," + content).encode())
        return len(content) + 1

    def parse_content(self, file_obj):
        if not file_obj:
            return
        read_io = gzip.GzipFile(fileobj=file_obj, mode="rb")
        for record in self.io_to_record(read_io):
            yield self.doc_class.from_display(**record)

    @classmethod
    def io_to_utf8(cls, file_obj):
        """Read block by block until it is possible to be parsed as a valid

        Args:
            file_obj: python file-like object
        """
        raw_line = b""
        while True:
            block = file_obj.read(4096)
            raw_line += block
            if not raw_line:
                break
            try:
                decode_line = raw_line.decode()
            except UnicodeDecodeError:
                if not block:
                    # The input ended inside bytes that do not decode.
                    raise
                continue
            yield decode_line
            raw_line = b""
        yield None

    def io_to_record(self, file_obj):
        """A very special json parser as each segment is in the form of list of dictionary"""
        file_obj.seek(1)
        remain = ""
        idx = 0
        limit = 0
        eof = False
        err_pos = 0
        cnt = 0
        while True:
            while not eof and limit - idx <= 65536:
                line = next(self.io_to_utf8(file_obj))
                if not line:
                    eof = True
                else:
                    remain = remain[idx:] + line
                    idx = 0
                    err_pos = 0
                    limit = len(remain)
            if idx >= limit or remain[idx] == "]":
                return
            if remain[idx] in " \n\r":
                idx += 1
                continue
            try:
                record, offset = self.decoder.raw_decode(remain[idx:], 0)
            except json.JSONDecodeError as e:
                p = idx + e.pos
                if err_pos != p:
                    err_pos = p
                    continue
                before = remain[:p].strip()
                if not before or before[-1] != ":":
                    raise
                err_seg, err_offset = scanstring(remain[p:], 0, True)
                err_seg_o = err_seg.rstrip(",]}{ ")
                correction = "null"
                prefix = remain[:p]
                suffix = remain[p + err_offset - len(err_seg) + len(err_seg_o) - 1:]
                remain = prefix + correction + suffix
                limit = len(remain)
                self.error_log.append({
                    "no": cnt + 1,
                    "info_1": str(e),
                    "info_2": err_seg,
                    "info_3": correction,
                    "info_4": prefix + err_seg + suffix[:64],
                })
                continue
            idx += offset
            if idx >= limit:
                remain = ""
                limit = 0
                idx = 0
            elif remain[idx] == ",":
                idx += 1
            elif remain[idx] == "]":
                yield record
                return
            yield record
            cnt += 1
            err_pos = idx
