import asyncio
import inspect
import json

import pytest
from mcp import types
from mcp.server.fastmcp import FastMCP

from tavo_core.adapters.tool.mcp import from_mcp_tool
from tavo_core.schema.tool import Tool

from _mcp_server import client, serve_http


@pytest.fixture(scope="module")
def echo_url():
    server = FastMCP("echo")

    @server.tool(description="Echoes its arguments.")
    def echo(a: int, b: int) -> dict:
        return {"a": a, "b": b}

    with serve_http(server) as url:
        yield url


def test_conversion_keeps_the_listed_definition_only():
    listed = types.Tool(
        name="calc",
        title="Calculator",
        description="Calculates.",
        inputSchema={"type": "object", "properties": {"a": {"type": "integer"}}},
        outputSchema={"type": "object"},
        annotations=types.ToolAnnotations(readOnlyHint=True),
    )
    converted = Tool.from_mcp(object(), listed)
    assert type(converted) is Tool
    assert converted.input_schema == listed.inputSchema
    assert (converted.output_schema, converted.title, converted.annotations) == (None, None, None)
    assert converted.meta == {"source": "mcp", "mcp_tool": "calc"}
    assert converted.is_async is True
    assert inspect.iscoroutinefunction(converted.func)
    assert str(inspect.signature(converted)) == "(**kwargs: Any) -> Any"
    with pytest.raises(AttributeError):
        from_mcp_tool(object(), object())


def test_invocation_goes_through_the_served_tool(echo_url):
    async def scenario():
        async with client(echo_url) as session:
            [listed] = (await session.list_tools()).tools
            converted = from_mcp_tool(session, listed)
            result = await converted.invoke(a=2, b=3)
            assert isinstance(result, types.CallToolResult) and not result.isError
            assert json.loads(result.content[0].text) == {"a": 2, "b": 3}
            missing = await converted.func()
            assert missing.isError
            with pytest.raises(TypeError):
                converted.func(2, 3)

    asyncio.run(scenario())


def test_the_listed_tool_name_is_read_at_each_call():
    calls = []

    class Session:
        async def call_tool(self, name, arguments):
            calls.append((name, arguments))
            return calls

    listed = types.Tool(name="first", inputSchema={"type": "object"})
    converted = from_mcp_tool(Session(), listed)
    listed.name = "renamed"
    assert asyncio.run(converted.func(x=1)) is calls
    assert calls == [("renamed", {"x": 1})]
    assert converted.name == "first" and converted.meta["mcp_tool"] == "first"
