from _alias_module import default_filter_stderr, use_report, use_under_error_filter
from _subprocess import run_python

ALIAS = "tavo_core.utils.retry"
MESSAGE = "tavo_core.utils.retry is deprecated. Import from tavo_core.retry instead."
NAMES = ["BASE_EXPONENTIAL_BACKOFF", "RetryConfig", "_calculate_delay", "_retry_async", "retry"]


def test_alias_warns_at_the_first_use_and_serves_the_canonical_objects(tmp_path):
    out = use_report(tmp_path, ALIAS, "RetryConfig")
    assert out["warnings"] == [["DeprecationWarning", MESSAGE, out["script"], 9]]
    assert out["before"] == ["warnings"] and set(NAMES) <= set(out["listed"])
    assert out["names"] == ["warnings", *NAMES]
    assert out["same"] == [True] * 5
    assert out["all"] == out["star"] == NAMES
    assert out["doc"].startswith("DEPRECATED: Import from tavo_core.retry instead.\n")
    assert "from tavo_core.retry import RetryConfig, retry" in out["doc"]


def test_default_filters_show_the_warning_in_main():
    assert default_filter_stderr(ALIAS, "retry") == f"<string>:2: DeprecationWarning: {MESSAGE}\n  from {ALIAS} import retry\n"


def test_package_binds_the_canonical_objects_and_loads_the_alias_silently():
    out = run_python(
        """
        import sys, warnings
        warnings.simplefilter("error")
        import tavo_core.utils as utils, tavo_core.retry as home
        assert "tavo_core.utils.retry" in sys.modules
        assert utils.retry is home.retry and utils.RetryConfig is home.RetryConfig
        assert {"RetryConfig", "retry"} <= set(utils.__all__)
        """
    )
    assert out.stderr == ""


def test_deprecation_as_error_fails_every_use_and_keeps_the_module():
    assert use_under_error_filter(ALIAS, "retry") == [MESSAGE, MESSAGE, "True True"]
