"""The document class in plain Python.

The same class as the native ``velm_engine.document.Document``, written out
in Python: it serves where the extension module is not built, and as the
reference that the tests compare the native class with.
"""

from __future__ import annotations

import keyword
import reprlib
from collections.abc import MutableMapping
from typing import Any, Dict, Iterator

_OWN_SLOTS = frozenset({"_fields", "_runtime"})


class Document(MutableMapping[str, Any]):
    """A document made of named fields, given as keyword arguments.

    >>> doc = Document(id=1, title="Tea", _draft=True)
    >>> doc.title, doc["id"]
    ('Tea', 1)
    >>> doc.get_display_data()
    {'id': 1, 'title': 'Tea'}
    >>> doc.get_display_data(show_hidden=True)
    {'id': 1, 'title': 'Tea', '_draft': True}
    >>> Document.from_display(**doc.get_display_data(show_hidden=True)) == doc
    True
    >>> doc
    Document(id=1, title='Tea', _draft=True)

    Fields keep the order in which they were given; that order is the order
    of the display data and so of the stored record. Field names are
    strings; the values should be what JSON can hold (``None``, booleans,
    numbers, strings, lists and dicts with string keys) for the document to be
    stored, and read back equal: tuples come back as lists.

    A document is a mutable mapping of its fields: ``doc[name]``,
    ``doc[name] = value``, ``del doc[name]``, ``name in doc``, ``len(doc)``,
    iteration over the names, ``keys()``, ``items()``, ``update()``, ``get()``
    and the rest. Fields can also be read as attributes, unless a method of
    the class has the same name (``doc.items`` is the method; ``doc["items"]``
    the field). A document is always true, even with no fields, so that a
    coder that skips false entries never skips a document.

    Two documents are equal when they are of the same class and have equal
    fields, whatever their order.

    ``_runtime`` is scratch state owned by whoever is working with the
    document at the moment (the coder resets it to an empty dict whenever it
    stores the document); it is not a field, is not stored and plays no part
    in equality.
    """

    __slots__ = ("_fields", "_runtime")

    def __init__(self, /, **fields: Any) -> None:
        self._fields: Dict[str, Any] = fields
        self._runtime: Dict[str, Any] = {}

    # -- the coder's contract -------------------------------------------------
    def get_display_data(self, show_hidden: bool = False) -> Dict[str, Any]:
        """Returns the fields as a new dict, in field order.

        Hidden fields (names beginning with ``_``) are included only when
        ``show_hidden`` is true. The values themselves are not copied.
        """
        if show_hidden:
            return dict(self._fields)
        return {name: value for name, value in self._fields.items() if not name.startswith("_")}

    @classmethod
    def from_display(cls, /, **display: Any) -> "Document":
        """Builds a document from display data (the inverse of
        ``get_display_data(show_hidden=True)``). Any names are accepted,
        ``cls`` and ``self`` included."""
        return cls(**display)

    # -- hidden fields --------------------------------------------------------
    @staticmethod
    def is_hidden(name: str) -> bool:
        """True for the name of a hidden field (one beginning with ``_``)."""
        return name.startswith("_")

    def hidden_fields(self) -> Dict[str, Any]:
        """The hidden fields, as a new dict in field order."""
        return {name: value for name, value in self._fields.items() if name.startswith("_")}

    # -- mapping of fields ----------------------------------------------------
    def __getitem__(self, name: str) -> Any:
        return self._fields[name]

    def __setitem__(self, name: str, value: Any) -> None:
        if not isinstance(name, str):
            raise TypeError(f"field names must be strings, not {type(name).__name__}")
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
        return True

    def get(self, name: str, default: Any = None) -> Any:
        return self._fields.get(name, default)

    def __getattr__(self, name: str) -> Any:
        # Only reached when normal lookup fails: fields read as attributes.
        # Special names and the object's own slots are never fields here, so
        # that protocols (copy, pickle) and a half-built object behave.
        if not (name.startswith("__") or name in _OWN_SLOTS):
            try:
                return self._fields[name]
            except (KeyError, AttributeError):
                pass
        raise AttributeError(f"{type(self).__name__!r} object has no attribute or field {name!r}")

    def __dir__(self) -> list[str]:
        return sorted(set(super().__dir__()) | {name for name in self._fields if name.isidentifier()})

    # -- value semantics ------------------------------------------------------
    def __eq__(self, other: object) -> bool:
        if not isinstance(other, Document):
            return NotImplemented
        return type(self) is type(other) and self._fields == other._fields

    __hash__ = None  # type: ignore[assignment]  # mutable

    @reprlib.recursive_repr()
    def __repr__(self) -> str:
        name = type(self).__name__
        if all(field.isidentifier() and not keyword.iskeyword(field) for field in self._fields):
            return f"{name}({', '.join(f'{field}={value!r}' for field, value in self._fields.items())})"
        return f"{name}(**{self._fields!r})"

    def copy(self) -> "Document":
        """A shallow copy: a new document of the same class with the same fields."""
        return type(self)(**self._fields)

    __copy__ = copy

    def __getstate__(self) -> Dict[str, Any]:
        return dict(self._fields)

    def __setstate__(self, state: Dict[str, Any]) -> None:
        self._fields = dict(state)
        self._runtime = {}
