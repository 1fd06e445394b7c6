import sys

import pytest
from _package_modules import first_import_report

import tavo_core.schema as schema

ALL = ["Chunk", "Component", "ContextConfig", "DynamicComponent", "Edge", "Event", "Graph", "Lazy", "Node", "Tool",
       "load_mcp_tools", "main", "tool"]
HOMES = {
    "tavo_core.schema.chunk": ["Chunk"],
    "tavo_core.schema.component": ["Component", "main"],
    "tavo_core.schema.context_config": ["ContextConfig"],
    "tavo_core.schema.dynamic_component": ["DynamicComponent", "Lazy"],
    "tavo_core.schema.event": ["Event"],
    "tavo_core.schema.graph": ["Edge", "Graph", "Node"],
    "tavo_core.schema.tool": ["Tool", "load_mcp_tools", "tool"],
}

# The modules a first import of either facade loads, in the order they are first asked for: the schema
# layer, the whole utility layer (its alias modules loaded silently), and what they import of the foundation.
UTILS_STEPS = [
    "tavo_core.schema.utils.analyzer", "tavo_core.schema.utils", "tavo_core.schema.utils.main_method_resolver",
    "tavo_core.logging", "tavo_core.constants", "tavo_core.utils.analyzer", "tavo_core.utils.binary_handler_factory",
    "tavo_core.utils.chunk_metadata_merger", "tavo_core.utils.imports", "tavo_core.utils.mergers",
    "tavo_core.utils.concurrency", "tavo_core.concurrency", "tavo_core.utils.event_formatter",
    "tavo_core.utils.google_sheets", "tavo_core.utils.logger_manager", "tavo_core.utils.merger_method",
    "tavo_core.utils.retry", "tavo_core.retry", "tavo_core.utils.similarity", "tavo_core.utils.validation",
]
SCHEMA_REST = [
    "tavo_core.schema.component", "tavo_core.observability", "tavo_core.observability.component_io_capture",
    "tavo_core.observability.content_capture", "tavo_core.observability.tracing", "tavo_core.schema.event",
    "tavo_core.schema.schema_generator", "tavo_core.schema.tool", "tavo_core.schema.dynamic_component",
    "tavo_core.schema.graph",
]
SCHEMA_FIRST = [
    "tavo_core.schema", "tavo_core", "tavo_core.schema.chunk", "tavo_core.schema.context_config",
    "tavo_core.utils.repr", "tavo_core.utils", *UTILS_STEPS, *SCHEMA_REST,
]


def test_all_lists_the_thirteen_names_bound_to_their_home_objects():
    assert schema.__doc__ == "Modules concerning the schemas used throughout the Gen AI applications."
    assert schema.__all__ == ALL
    assert sorted(name for names in HOMES.values() for name in names) == sorted(ALL)
    for home, names in HOMES.items():
        for name in names:
            assert getattr(schema, name) is getattr(sys.modules[home], name), name
    namespace = {}
    exec("from tavo_core.schema import *", namespace)
    assert sorted(k for k in namespace if k != "__builtins__") == sorted(schema.__all__)


def test_the_tool_decorator_hides_the_submodule_of_the_same_name():
    tool_module = sys.modules["tavo_core.schema.tool"]
    assert schema.tool is tool_module.tool and not isinstance(schema.tool, type(sys))
    from tavo_core.schema.tool import Tool  # the dotted path still imports

    assert Tool is schema.Tool


def test_neither_multimodal_records_nor_adapters_are_re_exported():
    public = {k for k in vars(schema) if not k.startswith("_")}
    assert not public & {"Media", "AudioTranscript", "VideoCaptionMetadata", "MCPServerAdapter", "UpstreamToolError",
                         "generate_params_model", "MainMethodResolver"}


@pytest.mark.parametrize(
    "statement, asked",
    [
        ("import tavo_core.schema", SCHEMA_FIRST),
        # A module below the facade: its package runs first, and with it both facades.
        ("import tavo_core.schema.graph", ["tavo_core.schema.graph", *(m for m in SCHEMA_FIRST if "graph" not in m)]),
    ],
)
def test_first_import_loads_the_schema_and_utility_layers_without_warnings(statement, asked):
    report = first_import_report(statement)
    assert report["asked"] == asked
    assert report["loaded"] == sorted(asked)
    assert report["warnings"] == []
    assert report["deps"] == ["numpy", "scipy", "gspread", "google.auth"]
    assert report["root_configured"] is True
