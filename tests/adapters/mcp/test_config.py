"""Routes of the MCP server adapter and the error of a failed upstream call."""

import pydantic
import pytest
from mcp.types import CallToolResult, ImageContent, TextContent

from _colliding_key import Colliding, met_before
from tavo_core.adapters.mcp import MCPToolAdapterConfig, UpstreamToolError


def text(value):
    return TextContent(type="text", text=value)


IMAGE = ImageContent(type="image", data="", mimeType="image/png")


def route(**kwargs):
    return MCPToolAdapterConfig(name="fetch", upstream_tool="get_document", description="Fetch.", **kwargs)


@pytest.mark.parametrize(
    "content, expected",
    [
        ([], ""),
        ([IMAGE], ""),
        ([text("first"), IMAGE, text("second")], "first\nsecond"),
        ([text(""), text("second")], "\nsecond"),
        ([text("only")], "only"),
    ],
)
def test_default_transform_output_joins_text_items(content, expected):
    result = CallToolResult(content=content)
    assert MCPToolAdapterConfig.default_transform_output(result) == expected
    assert route().default_transform_output(result) == expected


def test_default_transform_output_keeps_text_subclasses():
    class Marked(TextContent):
        pass

    result = CallToolResult(content=[Marked(type="text", text="a"), text("b")])
    assert MCPToolAdapterConfig.default_transform_output(result) == "a\nb"


def test_defaults_are_fresh_map_and_the_static_transform():
    first, second = route(), route()
    assert first.input_mapping == {} and first.input_mapping is not second.input_mapping
    result = CallToolResult(content=[text("x"), text("y")])
    assert first.transport_output_func(result) == MCPToolAdapterConfig.default_transform_output(result)
    assert first.transport_output_func is MCPToolAdapterConfig.__dict__["default_transform_output"].__func__


@pytest.mark.parametrize(
    "kwargs",
    [
        {"name": "fetch", "upstream_tool": "get_document"},
        {"name": "fetch", "upstream_tool": "get_document", "description": "d", "transport_output_func": 3},
        {"name": "fetch", "upstream_tool": "get_document", "description": "d", "input_mapping": {1: "x"}},
    ],
)
def test_invalid_routes_are_refused(kwargs):
    with pytest.raises(pydantic.ValidationError):
        MCPToolAdapterConfig(**kwargs)


def test_fields_in_order():
    assert list(MCPToolAdapterConfig.model_fields) == [
        "name",
        "upstream_tool",
        "description",
        "input_mapping",
        "transport_output_func",
    ]


@pytest.mark.parametrize(
    "mapping, exposed, expected",
    [
        ({}, {"anything": 1}, {}),
        ({"id": "document_id"}, {"id": 7, "extra": 1}, {"document_id": 7}),
        ({"query": "query", "id": "document_id"}, {"id": 1, "query": "q"}, {"document_id": 1, "query": "q"}),
        ({"a": "same", "b": "same"}, {"b": 2, "a": 1}, {"same": 1}),
    ],
)
def test_get_upstream_args(mapping, exposed, expected):
    before = dict(exposed)
    out = route(input_mapping=mapping).get_upstream_args(exposed)
    assert out == expected and list(out) == list(expected)
    assert exposed == before


def test_get_upstream_args_missing_parameter():
    config = route(input_mapping={"query": "query", "id": "document_id"})
    with pytest.raises(KeyError) as info:
        config.get_upstream_args({"query": "q"})
    assert info.value.args == ("Missing required parameter 'id'",)


def test_get_upstream_args_reads_the_mapping_at_each_call():
    config = route(input_mapping={"id": "document_id"})
    config.input_mapping = None
    assert config.get_upstream_args({"id": 1}) == {}
    config.input_mapping = {"id": "doc"}
    assert config.get_upstream_args({"id": 1}) == {"doc": 1}


def test_upstream_tool_error():
    error = UpstreamToolError("fetch", "get_document", "boom")
    assert str(error) == "Upstream tool 'get_document' failed: boom"
    assert error.args == ("Upstream tool 'get_document' failed: boom",)
    assert (error.tool_name, error.upstream_tool, error.message) == ("fetch", "get_document", "boom")
    assert error.__cause__ is None
    cause = ConnectionRefusedError("refused")
    chained = UpstreamToolError(tool_name="fetch", upstream_tool="get_document", message="x", cause=cause)
    assert chained.__cause__ is cause
    assert isinstance(chained, Exception)
    with pytest.raises(TypeError):
        UpstreamToolError("fetch", "get_document", "x", cause)


def test_upstream_tool_error_subclass():
    class Mine(UpstreamToolError):
        pass

    error = Mine("a", "b", "c")
    assert str(error) == "Upstream tool 'b' failed: c" and error.tool_name == "a"


def test_get_upstream_args_of_other_mappings():
    from collections import OrderedDict
    from types import MappingProxyType

    config = route(input_mapping={"id": "document_id"})
    assert config.get_upstream_args(MappingProxyType({"x": 0, "id": 1})) == {"document_id": 1}
    config.input_mapping = OrderedDict(id="doc")
    assert config.get_upstream_args(OrderedDict(id=2)) == {"doc": 2}


def test_get_upstream_args_refuses_a_mapping_changed_while_read():
    class Shifty(str):
        def __hash__(self):
            return str.__hash__(self)

        def __eq__(self, other):
            exposed[f"added{len(exposed)}"] = 0
            return str.__eq__(self, other)

    exposed = {"first": 0, Shifty("id"): 1}
    config = route(input_mapping={"id": "document_id"})
    with pytest.raises(RuntimeError, match="changed size during iteration"):
        config.get_upstream_args(exposed)


def py_get_upstream_args(config, exposed_args):
    """get_upstream_args as Python would write it."""
    mapping = config.input_mapping or {}
    for key in mapping:
        if key not in exposed_args:
            raise KeyError(f"Missing required parameter {key!r}")
    upstream = {}
    for name, value in exposed_args.items():
        if name in mapping:
            upstream[mapping[name]] = value
    return upstream


def _mapping_key_replaced(config):
    # Looking "a" up in the arguments replaces "a" of the mapping by "c": same size, one entry more ahead.
    mapping = config.input_mapping

    def replace():
        del mapping["a"]
        mapping["c"] = "C"

    return met_before("a", replace, a=1, b=2, c=3)


def _argument_replaced(config):
    # Looking an argument up in the mapping replaces the argument "a", already read, by "c".
    exposed = {"a": 1}

    def replace():
        del exposed["a"]
        exposed["c"] = 3

    key = Colliding("a", replace)
    exposed[key] = 0
    exposed["b"] = 2
    key.armed = True
    return exposed


@pytest.mark.parametrize("scenario", [_mapping_key_replaced, _argument_replaced])
def test_get_upstream_args_beside_its_python_form_when_a_dict_changes_keys(scenario):
    outcomes = []
    for get_upstream_args in (MCPToolAdapterConfig.get_upstream_args, py_get_upstream_args):
        config = route(input_mapping={"a": "A", "b": "B"})
        exposed = scenario(config)
        try:
            outcomes.append(("ok", get_upstream_args(config, exposed)))
        except RuntimeError as e:
            outcomes.append(("RuntimeError", str(e)))
    assert outcomes[0] == outcomes[1] == ("RuntimeError", "dictionary keys changed during iteration")
