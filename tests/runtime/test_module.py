"""What a native module body runs: several names bound by one from-import, and __all__."""

import os.path
import types

import _rt_test as rt


def test_module_binds_several_names_and_all_as_the_statements_would():
    target = types.ModuleType("target")
    rt.bind_os_path_names(target)
    assert target.join is os.path.join and target.sep == os.path.sep
    assert target.__all__ == ["sep", "join"]
    first = target.__all__
    rt.bind_os_path_names(target)  # each run binds a new list
    assert target.__all__ == first and target.__all__ is not first
