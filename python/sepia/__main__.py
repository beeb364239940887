"""python3 -m sepia: the `sepia` command line, run by the tool's own code in
this process, with its options, messages and exit status."""

import os
import sys

from . import _convert

if __name__ == "__main__":
    sys.exit(_convert.main([b"sepia", *(os.fsencode(arg) for arg in sys.argv[1:])]))
