import os
import pathlib
import sys

# The runtime test extension is built beside the package build, never installed; TAVO_RT_TEST_DIR
# picks another build of it (the AddressSanitizer one, say).
_EXT_DIR = os.environ.get("TAVO_RT_TEST_DIR") or pathlib.Path(__file__).resolve().parents[2] / "build" / "rt-test"
if str(_EXT_DIR) not in sys.path:
    sys.path.insert(0, str(_EXT_DIR))
