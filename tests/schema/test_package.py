import pytest
from _package_modules import NOT_YET_BUILT, first_import_report

import tavo_core.schema as schema
import tavo_core.schema.chunk as chunk
import tavo_core.schema.component as component
import tavo_core.schema.context_config as context_config
import tavo_core.schema.event as event
import tavo_core.schema.graph as graph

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
BUILT = [name for home, names in HOMES.items() if home not in NOT_YET_BUILT for name in names]

# The modules a first import of either facade loads, in the order they are first asked for: the schema
# layer, the whole utility layer (no alias module), and what they import of the foundation.
UTILS_STEPS = [
    "tavo_core.schema.utils.analyzer", "tavo_core.schema.utils", "tavo_core.schema.utils.main_method_resolver",
    "tavo_core.logging", "tavo_core.constants", "tavo_core.utils.binary_handler_factory",
    "tavo_core.utils.chunk_metadata_merger", "tavo_core.utils.imports", "tavo_core.utils.mergers",
    "tavo_core.concurrency", "tavo_core.utils.event_formatter", "tavo_core.utils.google_sheets",
    "tavo_core.utils.merger_method", "tavo_core.retry", "tavo_core.utils.similarity", "tavo_core.utils.validation",
]
SCHEMA_REST = [
    "tavo_core.schema.component", "tavo_core.observability", "tavo_core.observability.component_io_capture",
    "tavo_core.observability.content_capture", "tavo_core.observability.tracing", "tavo_core.schema.event",
    "tavo_core.schema.schema_generator", "tavo_core.schema.dynamic_component", "tavo_core.schema.graph",
    "tavo_core.schema.tool",
]
SCHEMA_FIRST = [
    "tavo_core.schema", "tavo_core", "tavo_core.schema.chunk", "tavo_core.schema.context_config",
    "tavo_core.utils.repr", "tavo_core.utils", *UTILS_STEPS, *SCHEMA_REST,
]


def built(modules):
    return [m for m in modules if m not in NOT_YET_BUILT]


def test_all_lists_the_thirteen_names_bound_to_their_home_objects():
    assert schema.__doc__ == "Modules concerning the schemas used throughout the Gen AI applications."
    assert schema.__all__ == [name for name in ALL if name in BUILT]
    homes = {"Chunk": chunk, "Component": component, "main": component, "ContextConfig": context_config,
             "Event": event, "Edge": graph, "Graph": graph, "Node": graph}
    for name, home in homes.items():
        assert getattr(schema, name) is getattr(home, name), name
    namespace = {}
    exec("from tavo_core.schema import *", namespace)
    assert sorted(k for k in namespace if k != "__builtins__") == sorted(schema.__all__)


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
    assert report["asked"] == built(asked)
    assert report["loaded"] == sorted(built(asked))
    assert report["warnings"] == []
    assert report["deps"] == ["numpy", "scipy", "gspread", "google.auth"]
    assert report["root_configured"] is True
