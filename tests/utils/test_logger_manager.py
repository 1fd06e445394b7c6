import json
import warnings

import pytest

from _subprocess import run_python

import tavo_core.logging as canonical

NAMES = ["DEFAULT_DATE_FORMAT", "JSON_ERROR_FIELDS_MAP", "LOG_FORMAT_KEY", "LOG_FORMAT_MAP", "RICH_CLOSE_TAG",
         "TEXT_COLOR_MAP", "LoggerManager", "SimpleRichHandler", "TextRichHandler"]
MESSAGE = "tavo_core.utils.logger_manager is deprecated. Import from tavo_core.logging instead."


@pytest.fixture(scope="module")
def alias():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        import tavo_core.utils.logger_manager as module
    return module


def test_alias_binds_the_canonical_objects(alias):
    import tavo_core.utils

    for name in NAMES:
        assert getattr(alias, name) is getattr(canonical, name), name
    assert tavo_core.utils.LoggerManager is canonical.LoggerManager
    assert [k for k in vars(alias) if not k.startswith("__")] == ["warnings", *NAMES]
    assert alias.__all__ == ["DEFAULT_DATE_FORMAT", "JSON_ERROR_FIELDS_MAP", "LOG_FORMAT_MAP", "LOG_FORMAT_KEY",
                             "LoggerManager", "RICH_CLOSE_TAG", "SimpleRichHandler", "TEXT_COLOR_MAP",
                             "TextRichHandler"]
    assert alias.__doc__ == (
        "DEPRECATED: Import from tavo_core.logging instead.\n\n"
        "This module is deprecated and will be removed in a future release.\n"
        "Please update your imports to use the canonical location:\n\n"
        "    from tavo_core.logging import LoggerManager\n"
    )
    namespace = {}
    exec("from tavo_core.utils.logger_manager import *", namespace)
    assert sorted(k for k in namespace if k != "__builtins__") == sorted(NAMES)


def test_warning_once_attributed_to_the_importing_line(tmp_path):
    script = tmp_path / "app.py"
    script.write_text(
        "import json, warnings\n"
        "warnings.simplefilter('always')\n"
        "with warnings.catch_warnings(record=True) as caught:\n"
        "    import tavo_core.utils.logger_manager\n"
        "    import tavo_core.utils.logger_manager\n"
        "    from tavo_core.utils.logger_manager import LoggerManager\n"
        "print(json.dumps([[w.category.__name__, str(w.message), w.filename, w.lineno] for w in caught]))\n"
    )
    out = run_python(f"import runpy; runpy.run_path({str(script)!r}, run_name='__main__')")
    assert json.loads(out.stdout) == [["DeprecationWarning", MESSAGE, str(script), 4]]


def test_default_filters_show_the_warning_in_main():
    out = run_python("import tavo_core.utils.logger_manager")
    assert out.stderr == f"<string>:1: DeprecationWarning: {MESSAGE}\n  import tavo_core.utils.logger_manager\n"


def test_package_imports_without_deprecation_warnings():
    # The package binds its names from their homes, never through an alias module.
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
    assert json.loads(out.stdout) == {"warnings": [], "alias_loaded": False, "same": True,
                                      "doc": "Utility modules for use in the TAVO Core package.",
                                      "all_bound": True}


def test_deprecation_as_error():
    out = run_python(
        """
        import sys
        import tavo_core.utils
        try:
            import tavo_core.utils.logger_manager
        except DeprecationWarning as e:
            print(e)
        assert "tavo_core.utils.logger_manager" not in sys.modules
        assert not hasattr(tavo_core.utils, "logger_manager")
        """,
        args=("-W", "error::DeprecationWarning"),
    )
    assert out.stdout == MESSAGE + "\n"
