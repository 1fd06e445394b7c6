import sys

from _subprocess import RT_TEST_DIR

# The runtime test extension is built beside the package build, never installed (see RT_TEST_DIR).
if RT_TEST_DIR not in sys.path:
    sys.path.insert(0, RT_TEST_DIR)
