import pathlib
import sys

# Lets test modules import the shared helpers as `from _subprocess import run_python`.
_TESTS = str(pathlib.Path(__file__).resolve().parent)
if _TESTS not in sys.path:
    sys.path.insert(0, _TESTS)
