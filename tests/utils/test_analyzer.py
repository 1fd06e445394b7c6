from _alias_module import default_filter_stderr, import_report, import_under_error_filter
from _subprocess import run_python

ALIAS = "tavo_core.utils.analyzer"
HOME = "tavo_core.schema.utils.analyzer"
MESSAGE = "Importing from tavo_core.utils.analyzer is deprecated. Use tavo_core.schema.utils.analyzer instead."
NAMES = ["ArgUsages", "MethodSignature", "ParameterInfo", "ParameterKind", "RunAnalyzer", "RunArgumentUsageType",
         "RunProfile", "analyze_method"]


def test_alias_warns_once_and_binds_the_home_objects(tmp_path):
    out = import_report(tmp_path, ALIAS, "RunProfile", home=HOME)
    assert out["warnings"] == [["DeprecationWarning", MESSAGE, out["script"], 5]]
    assert out["names"] == ["warnings", *NAMES]
    assert out["same"] == [True] * 8
    assert out["all"] is None and out["star"] == sorted(["warnings", *NAMES])
    assert "tavo_core.schema.utils.analyzer" in out["doc"] and "deprecated" in out["doc"]


def test_default_filters_show_the_warning_in_main():
    assert default_filter_stderr(ALIAS) == f"<string>:1: DeprecationWarning: {MESSAGE}\n  import {ALIAS}\n"


def test_package_binds_the_home_objects_without_the_alias():
    out = run_python(
        """
        import sys, warnings
        warnings.simplefilter("error")
        import tavo_core.utils as utils, tavo_core.schema.utils.analyzer as home
        assert "tavo_core.utils.analyzer" not in sys.modules
        names = ["RunAnalyzer", "ArgUsages", "MethodSignature", "ParameterInfo", "ParameterKind",
                 "RunArgumentUsageType", "RunProfile", "analyze_method"]
        assert all(getattr(utils, n) is getattr(home, n) for n in names)
        assert set(names) <= set(utils.__all__)
        """
    )
    assert out.stderr == ""


def test_deprecation_as_error_fails_the_import_after_the_home_loaded():
    assert import_under_error_filter(ALIAS, home=HOME) == [MESSAGE, "True False"]
