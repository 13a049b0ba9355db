"""Gzip-compressed JSON record content for documents.

The codec itself is the extension module :mod:`velm_coder.coder` and its class
``Coder``; import it from there::

    from velm_coder.coder import Coder
"""
