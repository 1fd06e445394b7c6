"""The four deprecated alias modules under tavo_core.utils, each in fresh interpreters: warned at the first use
of a name, the home module's own objects, loaded silently by the package."""

import re
from dataclasses import dataclass

import pytest

from _alias_module import default_filter_stderr, use_report, use_under_error_filter
from _subprocess import run_python


@dataclass(frozen=True)
class Alias:
    alias: str
    home: str
    message: str
    names: list  # every name the alias serves, in the order it binds them
    use: str  # a name to use through it
    exported: list | None  # its __all__
    doc: str  # a pattern its docstring matches in full
    in_package: list  # the names the tavo_core.utils package binds from the home module

    def __str__(self):
        return self.alias.rpartition(".")[2]


def deprecated_doc(home, line):
    return re.escape(
        f"DEPRECATED: Import from {home} instead.\n\n"
        "This module is deprecated and will be removed in a future release.\n"
        "Please update your imports to use the canonical location:\n\n"
        f"    {line}\n"
    )


ANALYZER_NAMES = ["ArgUsages", "MethodSignature", "ParameterInfo", "ParameterKind", "RunAnalyzer",
                  "RunArgumentUsageType", "RunProfile", "analyze_method"]
ALIASES = [
    Alias(
        alias="tavo_core.utils.analyzer",
        home="tavo_core.schema.utils.analyzer",
        message="Importing from tavo_core.utils.analyzer is deprecated. Use tavo_core.schema.utils.analyzer instead.",
        names=ANALYZER_NAMES,
        use="RunProfile",
        exported=None,
        doc=r"(?s).*tavo_core\.schema\.utils\.analyzer.*deprecated.*",
        in_package=ANALYZER_NAMES,
    ),
    Alias(
        alias="tavo_core.utils.concurrency",
        home="tavo_core.concurrency",
        message="tavo_core.utils.concurrency is deprecated. Import from tavo_core.concurrency instead.",
        names=["asyncify", "get_default_portal", "syncify"],
        use="syncify",
        exported=["asyncify", "get_default_portal", "syncify"],
        doc=deprecated_doc("tavo_core.concurrency",
                           "from tavo_core.concurrency import asyncify, get_default_portal, syncify"),
        in_package=["asyncify", "get_default_portal", "syncify"],
    ),
    Alias(
        alias="tavo_core.utils.logger_manager",
        home="tavo_core.logging",
        message="tavo_core.utils.logger_manager is deprecated. Import from tavo_core.logging instead.",
        names=["DEFAULT_DATE_FORMAT", "JSON_ERROR_FIELDS_MAP", "LOG_FORMAT_KEY", "LOG_FORMAT_MAP", "RICH_CLOSE_TAG",
               "TEXT_COLOR_MAP", "LoggerManager", "SimpleRichHandler", "TextRichHandler"],
        use="LoggerManager",
        exported=["DEFAULT_DATE_FORMAT", "JSON_ERROR_FIELDS_MAP", "LOG_FORMAT_MAP", "LOG_FORMAT_KEY", "LoggerManager",
                  "RICH_CLOSE_TAG", "SimpleRichHandler", "TEXT_COLOR_MAP", "TextRichHandler"],
        doc=deprecated_doc("tavo_core.logging", "from tavo_core.logging import LoggerManager"),
        in_package=["LoggerManager"],
    ),
    Alias(
        alias="tavo_core.utils.retry",
        home="tavo_core.retry",
        message="tavo_core.utils.retry is deprecated. Import from tavo_core.retry instead.",
        names=["BASE_EXPONENTIAL_BACKOFF", "RetryConfig", "_calculate_delay", "_retry_async", "retry"],
        use="RetryConfig",
        exported=["BASE_EXPONENTIAL_BACKOFF", "RetryConfig", "_calculate_delay", "_retry_async", "retry"],
        doc=deprecated_doc("tavo_core.retry", "from tavo_core.retry import RetryConfig, retry"),
        in_package=["RetryConfig", "retry"],
    ),
]


# A star import that comes first is a use too, and binds every name (with or without __all__).
@pytest.mark.parametrize("star_first", [False, True], ids=["name-first", "star-first"])
@pytest.mark.parametrize("case", ALIASES, ids=str)
def test_alias_warns_at_the_first_use_and_serves_the_home_objects(tmp_path, case, star_first):
    first_use = f"from {case.alias} import *" if star_first else None
    out = use_report(tmp_path, case.alias, case.use, home=case.home, first_use=first_use)
    assert out["warnings"] == [["DeprecationWarning", case.message, out["script"], 9]]
    assert out["before"] == ["warnings"] and set(case.names) <= set(out["listed"])
    assert out["names"] == ["warnings", *case.names]
    assert out["same"] == [True] * len(case.exported or case.names)
    assert out["all"] == case.exported
    assert out["star"] == sorted(case.exported or ["warnings", *case.names])
    assert re.fullmatch(case.doc, out["doc"])


@pytest.mark.parametrize("case", ALIASES, ids=str)
def test_default_filters_show_the_warning_in_main(case):
    assert default_filter_stderr(case.alias, case.use) == (
        f"<string>:2: DeprecationWarning: {case.message}\n  from {case.alias} import {case.use}\n"
    )


@pytest.mark.parametrize("case", ALIASES, ids=str)
def test_package_binds_the_home_objects_and_loads_the_alias_silently(case):
    out = run_python(
        f"""
        import importlib, sys, warnings
        warnings.simplefilter("error")
        import tavo_core.utils as utils
        home = importlib.import_module({case.home!r})
        assert {case.alias!r} in sys.modules
        names = {case.in_package!r}
        assert all(getattr(utils, n) is getattr(home, n) for n in names)
        assert set(names) <= set(utils.__all__)
        """
    )
    assert out.stderr == ""


@pytest.mark.parametrize("case", ALIASES, ids=str)
def test_deprecation_as_error_fails_every_use_and_keeps_the_module(case):
    assert use_under_error_filter(case.alias, case.use, home=case.home) == [case.message, case.message, "True True"]
