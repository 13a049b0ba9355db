"""Types of the extension module velm_coder.coder."""

import gzip as gzip
import io as io
import json as json
from collections.abc import Callable, Generator, Iterable
from typing import Any, ClassVar, Generic, List as List, Protocol, TypedDict, TypeVar, final

from velm_engine import Document as Document

def scanstring(string: str, end: int, strict: bool = ..., /) -> tuple[str, int]: ...

_D_co = TypeVar("_D_co", covariant=True)
_D = TypeVar("_D")

class _DocumentClass(Protocol[_D_co]):
    """What reading needs of a document class: documents built from the
    keyword arguments of one record."""

    def from_display(self, /, **display_data: Any) -> _D_co: ...

class _Storable(Protocol):
    """What writing needs of a document (it must also accept a `_runtime`
    attribute)."""

    def get_display_data(self, show_hidden: bool = ...) -> dict[str, Any]: ...

class _Writable(Protocol):
    def write(self, data: bytes, /) -> object: ...

class _Readable(Protocol):
    def read(self, size: int, /) -> bytes: ...

class _Seekable(_Readable, Protocol):
    def seek(self, offset: int, /) -> object: ...

class _ErrorLogEntry(TypedDict):
    """One repair: the record's number in its parse, the decoding error's
    text, the text scanned at the failure, the replacement ("null"), and the
    buffer around it."""

    no: int
    info_1: str
    info_2: str
    info_3: str
    info_4: str

class Coder(Generic[_D]):
    supported_encodes: ClassVar[list[str]]
    supported_formats: ClassVar[list[str]]
    default_encode: ClassVar[str]
    default_format: ClassVar[str]
    decoder: ClassVar[json.JSONDecoder]

    doc_class: _DocumentClass[_D]
    data_encode: str
    data_format: str
    write_io: Any
    error_log: list[_ErrorLogEntry]

    def __init__(
        self, doc_class: _DocumentClass[_D], data_encode: str | None = None, data_format: str | None = None
    ) -> None: ...
    def encode(self, doc_list: Iterable[_Storable | None], file_obj: _Writable) -> int: ...
    def append_content(self, doc: _Storable, file_obj: _Writable) -> int: ...
    def parse_content(self, file_obj: _Readable | None) -> Generator[_D, object, None]: ...
    @classmethod
    def io_to_utf8(cls, file_obj: _Readable) -> Generator[str | None, object, None]: ...
    def io_to_record(self, file_obj: _Seekable) -> Generator[Any, object, None]: ...

@final
class __segments__:
    """The gzip members of a file, one after the other (velm_coder.read_segments)."""

    def __new__(cls, file_obj: _Readable, salvage: bool = ...) -> __segments__: ...
    def next_member(self) -> tuple[int, int] | None: ...
    def documents(self, coder: Coder[_D], /) -> Generator[_D, object, None]: ...
    def finish(self) -> tuple[int, bool, int, bool, str | None, int, int, bool] | None: ...
    @classmethod
    def scan_objects(cls, text: str, pos: int, array: bool, /) -> tuple[list[dict[str, Any]], int]: ...
    @classmethod
    def append_all(
        cls,
        coder: Coder[Any],
        documents: Iterable[_Storable],
        file_obj: _Writable,
        tick: Callable[[int], object] | None = ...,
        /,
    ) -> int: ...
    @classmethod
    def write_lines(
        cls, documents: Iterable[_Storable], write: Callable[[bytes], object], tick: Callable[[int], object] | None = ..., /
    ) -> tuple[int, Exception | None]: ...
    @property
    def trailing(self) -> int: ...
    @property
    def bytes_read(self) -> int: ...
    @property
    def position(self) -> int: ...
