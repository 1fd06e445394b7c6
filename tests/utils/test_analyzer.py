import pytest

from _alias_module import default_filter_stderr, use_report, use_under_error_filter
from _subprocess import run_python

ALIAS = "tavo_core.utils.analyzer"
HOME = "tavo_core.schema.utils.analyzer"
MESSAGE = "Importing from tavo_core.utils.analyzer is deprecated. Use tavo_core.schema.utils.analyzer instead."
NAMES = ["ArgUsages", "MethodSignature", "ParameterInfo", "ParameterKind", "RunAnalyzer", "RunArgumentUsageType",
         "RunProfile", "analyze_method"]


# The module has no __all__: a star import that comes first is a use too, and still binds every name.
@pytest.mark.parametrize("first_use", [None, f"from {ALIAS} import *"])
def test_alias_warns_at_the_first_use_and_serves_the_home_objects(tmp_path, first_use):
    out = use_report(tmp_path, ALIAS, "RunProfile", home=HOME, first_use=first_use)
    assert out["warnings"] == [["DeprecationWarning", MESSAGE, out["script"], 9]]
    assert out["before"] == ["warnings"] and set(NAMES) <= set(out["listed"])
    assert out["names"] == ["warnings", *NAMES]
    assert out["same"] == [True] * 8
    assert out["all"] is None and out["star"] == sorted(["warnings", *NAMES])
    assert "tavo_core.schema.utils.analyzer" in out["doc"] and "deprecated" in out["doc"]


def test_default_filters_show_the_warning_in_main():
    assert default_filter_stderr(ALIAS, "RunProfile") == (
        f"<string>:2: DeprecationWarning: {MESSAGE}\n  from {ALIAS} import RunProfile\n"
    )


def test_package_binds_the_home_objects_and_loads_the_alias_silently():
    out = run_python(
        """
        import sys, warnings
        warnings.simplefilter("error")
        import tavo_core.utils as utils, tavo_core.schema.utils.analyzer as home
        assert "tavo_core.utils.analyzer" in sys.modules
        names = ["RunAnalyzer", "ArgUsages", "MethodSignature", "ParameterInfo", "ParameterKind",
                 "RunArgumentUsageType", "RunProfile", "analyze_method"]
        assert all(getattr(utils, n) is getattr(home, n) for n in names)
        assert set(names) <= set(utils.__all__)
        """
    )
    assert out.stderr == ""


def test_deprecation_as_error_fails_every_use_and_keeps_the_module():
    assert use_under_error_filter(ALIAS, "RunProfile", home=HOME) == [MESSAGE, MESSAGE, "True True"]
