import importlib
import json
import sys

import pytest
from _package_modules import first_import_report
from _subprocess import run_python

import tavo_core.utils as utils

ALL = [
    "ArgUsages", "BinaryHandlingStrategy", "ChunkMetadataMerger", "LoggerManager", "MethodSignature", "MergerMethod",
    "ParameterInfo", "ParameterKind", "RetryConfig", "RunAnalyzer", "RunArgumentUsageType", "RunProfile",
    "analyze_method", "asyncify", "binary_handler_factory", "check_optional_packages", "concatenate", "cosine",
    "deprecated", "format_chunk_for_logging", "format_chunk_message", "get_default_portal", "get_value_repr",
    "load_gsheets", "merge_overlapping_strings", "pick_first", "pick_last", "retry", "syncify", "is_valid_url",
    "validate_enum", "validate_string_enum",
]
# Each name's home module: the alias modules' names come from where the alias itself takes them.
HOMES = {
    "tavo_core.schema.utils.analyzer": ["RunAnalyzer", "ArgUsages", "MethodSignature", "ParameterInfo",
                                        "ParameterKind", "RunArgumentUsageType", "RunProfile", "analyze_method"],
    "tavo_core.utils.binary_handler_factory": ["BinaryHandlingStrategy", "binary_handler_factory"],
    "tavo_core.utils.chunk_metadata_merger": ["ChunkMetadataMerger"],
    "tavo_core.concurrency": ["asyncify", "get_default_portal", "syncify"],
    "tavo_core.utils.event_formatter": ["format_chunk_for_logging", "format_chunk_message"],
    "tavo_core.utils.google_sheets": ["load_gsheets"],
    "tavo_core.utils.imports": ["check_optional_packages", "deprecated"],
    "tavo_core.logging": ["LoggerManager"],
    "tavo_core.utils.merger_method": ["MergerMethod"],
    "tavo_core.utils.mergers": ["concatenate", "merge_overlapping_strings", "pick_first", "pick_last"],
    "tavo_core.utils.repr": ["get_value_repr"],
    "tavo_core.retry": ["RetryConfig", "retry"],
    "tavo_core.utils.similarity": ["cosine"],
    "tavo_core.utils.validation": ["is_valid_url", "validate_enum", "validate_string_enum"],
}
ALIAS_WARNINGS = [
    ("tavo_core.utils.analyzer",
     "Importing from tavo_core.utils.analyzer is deprecated. Use tavo_core.schema.utils.analyzer instead."),
    ("tavo_core.utils.concurrency", "tavo_core.utils.concurrency is deprecated. Import from tavo_core.concurrency instead."),
    ("tavo_core.utils.logger_manager", "tavo_core.utils.logger_manager is deprecated. Import from tavo_core.logging instead."),
    ("tavo_core.utils.retry", "tavo_core.utils.retry is deprecated. Import from tavo_core.retry instead."),
]
ALIAS_NAMES = ["RunProfile", "syncify", "LoggerManager", "RetryConfig"]
UTILS_FIRST = [
    "tavo_core.utils", "tavo_core", "tavo_core.schema.utils.analyzer", "tavo_core.schema.utils",
    # utils step 1 needs the package tavo_core.schema: the whole schema facade runs inside it
    "tavo_core.schema", "tavo_core.schema.chunk", "tavo_core.schema.context_config", "tavo_core.utils.repr",
    "tavo_core.schema.component", "tavo_core.logging", "tavo_core.constants", "tavo_core.observability",
    "tavo_core.observability.component_io_capture", "tavo_core.observability.content_capture",
    "tavo_core.observability.tracing", "tavo_core.schema.event", "tavo_core.schema.schema_generator",
    "tavo_core.schema.utils.main_method_resolver", "tavo_core.schema.tool", "tavo_core.schema.dynamic_component",
    "tavo_core.schema.graph",
    # then utils steps 2 to 15, each alias module loaded at its step
    "tavo_core.utils.analyzer", "tavo_core.utils.binary_handler_factory", "tavo_core.utils.chunk_metadata_merger",
    "tavo_core.utils.imports", "tavo_core.utils.mergers", "tavo_core.utils.concurrency", "tavo_core.concurrency",
    "tavo_core.utils.event_formatter", "tavo_core.utils.google_sheets", "tavo_core.utils.logger_manager",
    "tavo_core.utils.merger_method", "tavo_core.utils.retry", "tavo_core.retry", "tavo_core.utils.similarity",
    "tavo_core.utils.validation",
]


def test_all_lists_the_thirty_two_names_bound_to_their_home_objects():
    assert utils.__doc__ == "Utility modules for use in the TAVO Core package."
    assert utils.__all__ == ALL
    assert sorted(name for names in HOMES.values() for name in names) == sorted(ALL)
    for home, names in HOMES.items():
        module = importlib.import_module(home)
        for name in names:
            assert getattr(utils, name) is getattr(module, name), name
    namespace = {}
    exec("from tavo_core.utils import *", namespace)
    assert sorted(k for k in namespace if k != "__builtins__") == sorted(ALL)


def test_function_names_hide_the_submodules_of_the_same_name():
    import tavo_core.retry

    assert utils.binary_handler_factory is sys.modules["tavo_core.utils.binary_handler_factory"].binary_handler_factory
    assert callable(utils.binary_handler_factory) and not isinstance(utils.binary_handler_factory, type(sys))
    assert utils.retry is tavo_core.retry.retry
    from tavo_core.utils.binary_handler_factory import BinaryHandlingStrategy  # the dotted path still imports

    assert BinaryHandlingStrategy is utils.BinaryHandlingStrategy


def test_first_import_runs_the_schema_facade_inside_its_first_step():
    report = first_import_report("import tavo_core.utils")
    assert report["asked"] == UTILS_FIRST
    assert report["loaded"] == sorted(UTILS_FIRST)
    assert report["warnings"] == []
    assert report["deps"] == ["numpy", "scipy", "gspread", "google.auth"]
    assert report["root_configured"] is True


def test_alias_module_imported_first_runs_the_facade_without_warnings():
    report = first_import_report("import tavo_core.utils.retry")
    assert report["warnings"] == []
    assert {alias for alias, _ in ALIAS_WARNINGS} <= set(report["loaded"])
    assert "tavo_core.schema.graph" in report["loaded"]


def test_each_alias_module_warns_once_at_the_first_use_of_its_names():
    uses = [f"from {alias} import {name}" for alias, name in zip([a for a, _ in ALIAS_WARNINGS], ALIAS_NAMES)]
    report = first_import_report(f"warnings.simplefilter('always'); {'; '.join(uses * 2)}", args=())
    assert report["warnings"] == [["DeprecationWarning", message] for _, message in ALIAS_WARNINGS]
    report = first_import_report(f"warnings.simplefilter('always'); {'; '.join(reversed(uses))}", args=())
    assert report["warnings"] == [["DeprecationWarning", message] for _, message in reversed(ALIAS_WARNINGS)]


# Whatever an application imports first, and whether it still uses the old module path or not, the facade's
# `retry` and `binary_handler_factory` are the functions and the old paths keep importing.
@pytest.mark.parametrize(
    "first",
    [
        "from tavo_core.utils.retry import RetryConfig",
        "import tavo_core.utils.retry",
        "from tavo_core.utils.retry import *",
        "from tavo_core.utils import retry",
        "from tavo_core.utils import *",
        "import tavo_core.schema",
        "import tavo_core.retry",
        "import tavo_core.utils.binary_handler_factory",
    ],
)
def test_facade_functions_hold_in_every_import_order(first):
    out = run_python(
        f"""
        import json, sys, warnings
        warnings.simplefilter("always")
        with warnings.catch_warnings(record=True) as caught:
            {first}
            from tavo_core.utils.retry import RetryConfig, retry as old_path_retry
            import tavo_core.utils.retry
            import tavo_core.utils.binary_handler_factory
        from tavo_core.utils import retry
        from tavo_core.utils import *

        @retry(RetryConfig(max_retries=1))
        def f():
            return 1

        import tavo_core.retry
        handlers = sys.modules["tavo_core.utils.binary_handler_factory"]
        print(json.dumps({{
            "called": f(),
            "retry": tavo_core.utils.retry is retry is old_path_retry is tavo_core.retry.retry,
            "factory": tavo_core.utils.binary_handler_factory is binary_handler_factory
                       is handlers.binary_handler_factory,
            "warnings": sorted({{str(w.message) for w in caught}}),
        }}))
        """
    )
    assert json.loads(out.stdout) == {"called": 1, "retry": True, "factory": True, "warnings": [ALIAS_WARNINGS[3][1]]}
