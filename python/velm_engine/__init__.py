"""Documents for the storage engine."""

from __future__ import annotations

from velm_engine.document import Document

__all__ = ["Document", "__version__"]


def __getattr__(name: str) -> str:
    # Both packages ship in one distribution and share its version, which
    # velm_coder looks up on first use.
    if name != "__version__":
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    import velm_coder

    return velm_coder.__version__
