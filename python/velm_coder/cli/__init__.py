"""The command line: pack JSON documents into record content, read it back,
check a file.

    velm-coder pack INPUT... -o OUTPUT      JSON Lines or JSON arrays -> record content
    velm-coder pack INPUT... --append FILE  one more segment at the end of FILE
    velm-coder cat [--salvage] [FILE...]    record content -> JSON Lines on stdout
    velm-coder check FILE...                read files through and report on them

Also run as ``python3 -m velm_coder``. Exit status: 0 on success (for
``check``: every file clean), 1 for bad or damaged input and failed output,
2 for usage errors, 128 plus the signal's number when interrupted.

The parts, each on its own: ``base`` (streams, one-line failures, wording),
``inputs`` (opening inputs, JSON documents for ``pack``), ``output`` (the
sink and the atomic replace), ``segments`` (every segment through
velm_coder.read_segments, and the wording of what went wrong),
``progress``, one module per command (``pack``, ``cat``, ``check``) and
``main`` (arguments, signals, exit status).
"""

from __future__ import annotations

from velm_coder.cli.main import main, run

__all__ = ["main", "run"]
