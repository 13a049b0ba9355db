"""Every segment of a file: `read_segments`.

A file holds one gzip member per writer that appended to it, and each member
one segment. ``Coder.parse_content`` reads the first segment only (it stops at
its ``]``); `read_segments` reads them all, one after the other, each through
a new ``Coder(doc_class)``, so that each segment's documents, repairs and
errors are those that ``parse_content`` gives for a file holding that segment
alone. Each member is read once, natively, reading ahead of the parser;
besides its documents a segment tells where its member begins and ends in
the file and whether its CRC-32 and length hold.

With ``salvage=True``, a damaged or unfinished member (or bytes that are not
gzip data) does not end the reading: the next member is searched for (a
gzip header whose data inflate to text that begins with ``[``), and the bytes
passed over are reported with the segment found after them.
"""

from __future__ import annotations

from collections.abc import Iterator
from typing import TYPE_CHECKING, Any, Generic, Optional, Protocol, TypeVar

from velm_coder.coder import Coder, __segments__
from velm_engine import Document

if TYPE_CHECKING:
    from velm_coder.coder import _ErrorLogEntry

__all__ = ["read_segments", "Segment", "Segments"]

D = TypeVar("D")
D_co = TypeVar("D_co", covariant=True)


class DocumentClass(Protocol[D_co]):
    def from_display(self, /, **display_data: Any) -> D_co: ...


class Readable(Protocol):
    def read(self, size: int, /) -> bytes: ...


class Segment(Generic[D]):
    """One segment: iterating gives its documents, lazily, once.

    ``number`` counts from 1 in file order; ``offset`` is where its gzip
    member begins, in bytes from where reading began; ``skipped`` counts the
    bytes passed over just before it that belong to no member (only when
    salvaging); ``error_log`` holds the repairs made in it, as the reading
    coder's ``error_log`` does.

    The rest is known once its member has been read to its end: after its
    last document, when the next segment is asked for, or by `finish`
    (reading one of these attributes finishes the member, dropping the
    documents not taken yet).

    - ``end``: the offset just past the member or, when it is damaged,
      where its data stopped being readable (which may be past the beginning
      of the next member found, as after an unfinished member);
    - ``size``: bytes of text inflated from it;
    - ``intact``: its trailer was read and its CRC-32 and length hold;
    - ``fault``: what is wrong with it, in the host's words (None when
      intact);
    - ``opened`` and ``closed``: its text begins with ``[`` and ends with
      ``]`` (a writer that did not finish leaves no ``]``);
    - ``damaged``: where it ends is unknown (damaged data, cut short);
    - ``headerless``: found by salvaging as compressed data right after the
      member before it, without a gzip header of its own (two writers that
      appended at once leave their headers together, then their data)."""

    def __init__(self, reader: Segments[D], number: int, offset: int, skipped: int, coder: Coder[D]) -> None:
        self.number = number
        self.offset = offset
        self.skipped = skipped
        self.error_log: list[_ErrorLogEntry] = coder.error_log
        self._reader = reader
        self._documents: Optional[Iterator[D]] = reader._native.documents(coder)
        self._status: Optional[tuple[int, bool, int, bool, Optional[str], int, int, bool]] = None

    def __iter__(self) -> Iterator[D]:
        documents, self._documents = self._documents, None
        if documents is None:
            return
        yield from documents
        self.finish()

    def __repr__(self) -> str:
        return f"<Segment {self.number} at offset {self.offset}>"

    def finish(self) -> None:
        """Reads the member to its end; documents not taken are dropped."""
        if self._status is not None:
            return
        if self._reader._current is self:
            self._documents = None
            self._status = self._reader._native.finish()
            self._reader._current = None

    def _get(self) -> tuple[int, bool, int, bool, Optional[str], int, int, bool]:
        self.finish()
        assert self._status is not None
        return self._status

    @property
    def end(self) -> int:
        return self._get()[0]

    @property
    def damaged(self) -> bool:
        return self._get()[1]

    @property
    def size(self) -> int:
        return self._get()[2]

    @property
    def intact(self) -> bool:
        return self._get()[3]

    @property
    def fault(self) -> Optional[str]:
        return self._get()[4]

    @property
    def opened(self) -> bool:
        return self._get()[5] == ord("[")

    @property
    def closed(self) -> bool:
        return self._get()[6] == ord("]")

    @property
    def headerless(self) -> bool:
        return self._get()[7]


class Segments(Generic[D]):
    """The segments of a file, one at a time (what `read_segments` returns).

    After the last: ``trailing`` counts the bytes after the last member that
    begin no member (not gzip data; when salvaging, those passed over at the
    end), ``stopped`` tells that reading stopped at a damaged member whose
    end is unknown (only without salvaging), and ``bytes_read`` counts the
    bytes read from the file object."""

    def __init__(self, file_obj: Readable, doc_class: DocumentClass[D], salvage: bool) -> None:
        self._native = __segments__(file_obj, salvage)
        self._doc_class = doc_class
        self._salvage = salvage
        self._number = 0
        self._current: Optional[Segment[D]] = None
        self._last: Optional[Segment[D]] = None
        self.stopped = False

    def __iter__(self) -> Segments[D]:
        return self

    def __next__(self) -> Segment[D]:
        if self._current is not None:
            self._current.finish()
        last = self._last
        found = self._native.next_member()
        if found is None:
            if last is not None and last.damaged and not self._salvage:
                self.stopped = True
            raise StopIteration
        offset, skipped = found
        self._number += 1
        segment = Segment(self, self._number, offset, skipped, Coder(self._doc_class))
        self._current = self._last = segment
        return segment

    @property
    def trailing(self) -> int:
        return int(self._native.trailing)

    @property
    def bytes_read(self) -> int:
        return int(self._native.bytes_read)


def read_segments(
    file_obj: Readable, doc_class: DocumentClass[D] = Document, *, salvage: bool = False  # type: ignore[assignment]
) -> Segments[D]:
    """The segments of the record content in `file_obj`, a readable binary
    file object positioned at its first member, read a megabyte at a time
    (`read1` where it has one, else `read`; it is left past what was used). Each segment's documents
    are built by ``doc_class.from_display`` as ``parse_content`` builds them.

    A file that does not begin with gzip data raises ``gzip.BadGzipFile`` at
    the first segment, unless `salvage` is true: then members are searched
    for after anything that is not one, and after a damaged member."""
    return Segments(file_obj, doc_class, salvage)
