"""Gzip-compressed JSON record content for documents.

The codec itself is the extension module :mod:`velm_coder.coder` and its class
``Coder``; import it from there::

    from velm_coder.coder import Coder

The command line is :mod:`velm_coder.cli` (``python3 -m velm_coder``, or the
``velm-coder`` command once installed).
"""

from importlib import metadata as _metadata


def _installed_version() -> str:
    # The version of the installed distribution; a source tree that was
    # never installed or laid out by tools/devbuild.sh has none.
    try:
        return _metadata.version("velm-coder")
    except _metadata.PackageNotFoundError:
        return "0+unknown"


__version__: str = _installed_version()
