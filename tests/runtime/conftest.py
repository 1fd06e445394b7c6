import os
import pathlib
import sys

import pytest

# The runtime test extension is built beside the package build, never installed; TAVO_RT_TEST_DIR
# picks another build of it (the AddressSanitizer one, say).
_EXT_DIR = os.environ.get("TAVO_RT_TEST_DIR") or pathlib.Path(__file__).resolve().parents[2] / "build" / "rt-test"
if str(_EXT_DIR) not in sys.path:
    sys.path.insert(0, str(_EXT_DIR))


@pytest.fixture
def unallocatable():
    """Makes three items behind a length (`how`: `__len__` or `__length_hint__`) no allocator can give room for."""

    def make(how):
        class Huge:
            def __iter__(self):
                return iter("abc")

        setattr(Huge, how, lambda self: 2**40)
        return Huge()

    return make
