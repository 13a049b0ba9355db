"""Documents for the storage engine."""

from __future__ import annotations

# True to type checkers only (they take the name for typing's own); the
# package imports nothing for it.
TYPE_CHECKING = False

from velm_engine.document import Document

__all__ = ["Document", "__version__"]

if TYPE_CHECKING:
    # Served by the lookup below; declared so that type checkers know it and
    # reject any other name.
    __version__: str
else:

    def __getattr__(name: str) -> str:
        # Both packages ship in one distribution and share its version, which
        # velm_coder looks up on first use.
        if name != "__version__":
            raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
        import velm_coder

        return velm_coder.__version__
