import sys

import pytest

from _subprocess import RT_TEST_DIR

# The runtime test extension is built beside the package build, never installed (see RT_TEST_DIR).
if RT_TEST_DIR not in sys.path:
    sys.path.insert(0, RT_TEST_DIR)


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
