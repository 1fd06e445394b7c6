from _alias_module import default_filter_stderr, use_report, use_under_error_filter
from _subprocess import run_python

ALIAS = "tavo_core.utils.concurrency"
MESSAGE = "tavo_core.utils.concurrency is deprecated. Import from tavo_core.concurrency instead."
NAMES = ["asyncify", "get_default_portal", "syncify"]


def test_alias_warns_at_the_first_use_and_serves_the_canonical_objects(tmp_path):
    out = use_report(tmp_path, ALIAS, "syncify")
    assert out["warnings"] == [["DeprecationWarning", MESSAGE, out["script"], 9]]
    assert out["before"] == ["warnings"] and set(NAMES) <= set(out["listed"])
    assert out["names"] == ["warnings", *NAMES]
    assert out["same"] == [True, True, True]
    assert out["all"] == out["star"] == NAMES
    assert out["doc"].startswith("DEPRECATED: Import from tavo_core.concurrency instead.\n")
    assert "from tavo_core.concurrency import asyncify, get_default_portal, syncify" in out["doc"]


def test_default_filters_show_the_warning_in_main():
    assert default_filter_stderr(ALIAS, "syncify") == (
        f"<string>:2: DeprecationWarning: {MESSAGE}\n  from {ALIAS} import syncify\n"
    )


def test_package_binds_the_canonical_objects_and_loads_the_alias_silently():
    out = run_python(
        """
        import sys, warnings
        warnings.simplefilter("error")
        import tavo_core.utils as utils, tavo_core.concurrency as home
        assert "tavo_core.utils.concurrency" in sys.modules
        assert all(getattr(utils, n) is getattr(home, n) for n in ("asyncify", "get_default_portal", "syncify"))
        assert {"asyncify", "get_default_portal", "syncify"} <= set(utils.__all__)
        """
    )
    assert out.stderr == ""


def test_deprecation_as_error_fails_every_use_and_keeps_the_module():
    assert use_under_error_filter(ALIAS, "syncify") == [MESSAGE, MESSAGE, "True True"]
