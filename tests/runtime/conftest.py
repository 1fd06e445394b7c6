import pathlib
import sys

# The runtime test extension is built beside the package build, never installed.
_EXT_DIR = pathlib.Path(__file__).resolve().parents[2] / "build" / "rt-test"
if str(_EXT_DIR) not in sys.path:
    sys.path.insert(0, str(_EXT_DIR))
