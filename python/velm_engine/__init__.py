"""Documents for the storage engine."""

from velm_engine.document import Document

__all__ = ["Document"]
