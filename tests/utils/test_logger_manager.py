import json

from _alias_module import default_filter_stderr, use_report, use_under_error_filter
from _subprocess import run_python

ALIAS = "tavo_core.utils.logger_manager"
NAMES = ["DEFAULT_DATE_FORMAT", "JSON_ERROR_FIELDS_MAP", "LOG_FORMAT_KEY", "LOG_FORMAT_MAP", "RICH_CLOSE_TAG",
         "TEXT_COLOR_MAP", "LoggerManager", "SimpleRichHandler", "TextRichHandler"]
MESSAGE = "tavo_core.utils.logger_manager is deprecated. Import from tavo_core.logging instead."


def test_alias_warns_at_the_first_use_and_serves_the_canonical_objects(tmp_path):
    out = use_report(tmp_path, ALIAS, "LoggerManager", home="tavo_core.logging")
    assert out["warnings"] == [["DeprecationWarning", MESSAGE, out["script"], 9]]
    assert out["before"] == ["warnings"] and set(NAMES) <= set(out["listed"])
    assert out["names"] == ["warnings", *NAMES]
    assert out["same"] == [True] * 9
    assert out["all"] == ["DEFAULT_DATE_FORMAT", "JSON_ERROR_FIELDS_MAP", "LOG_FORMAT_MAP", "LOG_FORMAT_KEY",
                          "LoggerManager", "RICH_CLOSE_TAG", "SimpleRichHandler", "TEXT_COLOR_MAP", "TextRichHandler"]
    assert out["star"] == sorted(NAMES)
    assert out["doc"] == (
        "DEPRECATED: Import from tavo_core.logging instead.\n\n"
        "This module is deprecated and will be removed in a future release.\n"
        "Please update your imports to use the canonical location:\n\n"
        "    from tavo_core.logging import LoggerManager\n"
    )


def test_default_filters_show_the_warning_in_main():
    assert default_filter_stderr(ALIAS, "LoggerManager") == (
        f"<string>:2: DeprecationWarning: {MESSAGE}\n  from {ALIAS} import LoggerManager\n"
    )


def test_package_imports_without_deprecation_warnings():
    # The package binds its names from their homes and loads the alias module without using it.
    out = run_python(
        """
        import json, sys, warnings
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            import tavo_core.utils
        import tavo_core.logging
        print(json.dumps({
            "warnings": [str(w.message) for w in caught],
            "alias_loaded": "tavo_core.utils.logger_manager" in sys.modules,
            "same": tavo_core.utils.LoggerManager is tavo_core.logging.LoggerManager,
            "doc": tavo_core.utils.__doc__,
            "all_bound": all(hasattr(tavo_core.utils, n) for n in tavo_core.utils.__all__),
        }))
        """
    )
    assert json.loads(out.stdout) == {"warnings": [], "alias_loaded": True, "same": True,
                                      "doc": "Utility modules for use in the TAVO Core package.",
                                      "all_bound": True}


def test_deprecation_as_error_fails_every_use_and_keeps_the_module():
    assert use_under_error_filter(ALIAS, "LoggerManager", home="tavo_core.logging") == [MESSAGE, MESSAGE, "True True"]
