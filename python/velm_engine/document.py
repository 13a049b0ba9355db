"""The document class: an ordered set of named fields.

A field whose name begins with an underscore is *hidden*: it is stored and
restored with the document, but left out of its display data unless the
caller asks for hidden fields (``get_display_data(show_hidden=True)``, which
is what the coder does when it stores documents).
"""

from __future__ import annotations

from typing import Any, Dict, Iterator


class Document:
    """A document made of named fields, given as keyword arguments.

    >>> doc = Document(id=1, title="Tea", _draft=True)
    >>> doc.title
    'Tea'
    >>> doc.get_display_data()
    {'id': 1, 'title': 'Tea'}
    >>> doc.get_display_data(show_hidden=True)
    {'id': 1, 'title': 'Tea', '_draft': True}
    >>> Document.from_display(**doc.get_display_data(show_hidden=True)) == doc
    True

    Fields are read as attributes or items, and changed with item
    assignment. ``_runtime`` is scratch state owned by whoever is working
    with the document at the moment (the coder resets it to an empty dict
    whenever it stores the document); it is not a field.
    """

    __slots__ = ("_fields", "_runtime")

    def __init__(self, **fields: Any) -> None:
        self._fields: Dict[str, Any] = fields
        self._runtime: Dict[str, Any] = {}

    # -- the coder's contract -------------------------------------------------
    def get_display_data(self, show_hidden: bool = False) -> Dict[str, Any]:
        """Returns the fields as a new dict, in field order.

        Hidden fields (names beginning with ``_``) are included only when
        ``show_hidden`` is true.
        """
        if show_hidden:
            return dict(self._fields)
        return {k: v for k, v in self._fields.items() if not k.startswith("_")}

    @classmethod
    def from_display(cls, **display: Any) -> "Document":
        """Builds a document from display data (the inverse of
        ``get_display_data(show_hidden=True)``)."""
        return cls(**display)

    # -- fields ---------------------------------------------------------------
    @staticmethod
    def is_hidden(name: str) -> bool:
        return name.startswith("_")

    def __getattr__(self, name: str) -> Any:
        # Only called when normal lookup fails: fields are attributes.
        try:
            return self._fields[name]
        except KeyError:
            raise AttributeError(
                f"{type(self).__name__!r} object has no attribute or field {name!r}"
            ) from None

    def __getitem__(self, name: str) -> Any:
        return self._fields[name]

    def __setitem__(self, name: str, value: Any) -> None:
        self._fields[name] = value

    def __delitem__(self, name: str) -> None:
        del self._fields[name]

    def __contains__(self, name: object) -> bool:
        return name in self._fields

    def __iter__(self) -> Iterator[str]:
        return iter(self._fields)

    def __len__(self) -> int:
        return len(self._fields)

    def __bool__(self) -> bool:
        # An empty document is still a document.
        return True

    def get(self, name: str, default: Any = None) -> Any:
        return self._fields.get(name, default)

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, Document):
            return NotImplemented
        return type(self) is type(other) and self._fields == other._fields

    __hash__ = None  # mutable

    def __repr__(self) -> str:
        inner = ", ".join(f"{k}={v!r}" for k, v in self._fields.items())
        return f"{type(self).__name__}({inner})"

    def __getstate__(self):
        return self._fields

    def __setstate__(self, state):
        self._fields = state
        self._runtime = {}
