"""Documents for the storage engine."""

from velm_coder import __version__
from velm_engine.document import Document

__all__ = ["Document", "__version__"]
