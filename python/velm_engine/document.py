"""The document class: an ordered set of named fields.

A field whose name begins with an underscore is *hidden*: it is stored and
restored with the document, but left out of its display data unless the
caller asks for hidden fields (``get_display_data(show_hidden=True)``, which
is what the coder does when it stores documents).

``Document`` is implemented in C++ (``velm_engine._document``); where that
extension module is not built, the same class written in Python
(``velm_engine._pydocument``) takes its place.
"""

from velm_engine import _pydocument

try:
    from velm_engine._document import Document
except ModuleNotFoundError as exc:  # only a missing build, not a broken one
    if exc.name != "velm_engine._document":
        raise
    Document = _pydocument.Document  # type: ignore[misc]  # the same interface, in Python
else:
    # One docstring, with its examples, for both classes.
    Document.__doc__ = _pydocument.Document.__doc__

__all__ = ["Document"]
