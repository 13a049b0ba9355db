"""``python3 -m velm_coder``: the command line (see :mod:`velm_coder.cli`)."""

import sys

from velm_coder.cli import main

sys.exit(main(prog="python3 -m velm_coder"))
