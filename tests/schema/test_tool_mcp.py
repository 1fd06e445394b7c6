import asyncio

import pytest
from mcp import types
from mcp.server.fastmcp import FastMCP
from mcp.server.lowlevel import Server
from mcp.shared.memory import create_connected_server_and_client_session

from tavo_core.schema.tool import Tool, load_mcp_tools

from _mcp_server import client, serve_http


@pytest.fixture(scope="module")
def calculator_url():
    server = FastMCP("calculator")

    @server.tool(description="Subtracts b from a.")
    def subtract(a: int, b: int) -> int:
        return a - b

    @server.tool(description="Adds two numbers.")
    def add(a: int, b: int) -> int:
        return a + b

    @server.tool(description="Always fails.")
    def broken() -> str:
        raise RuntimeError("no luck")

    with serve_http(server) as url:
        yield url


def test_tools_of_a_served_listing_in_order_and_callable(calculator_url):
    async def scenario():
        async with client(calculator_url) as session:
            tools = await load_mcp_tools(session)
            assert [t.name for t in tools] == ["subtract", "add", "broken"]
            assert all(type(t) is Tool and t.is_async for t in tools)
            assert [t.meta for t in tools] == [{"source": "mcp", "mcp_tool": n} for n in ("subtract", "add", "broken")]
            subtract = tools[0]
            assert subtract.description == "Subtracts b from a."
            assert list(subtract.input_schema["properties"]) == ["a", "b"]
            result = await subtract.invoke(a=2, b=3)
            assert isinstance(result, types.CallToolResult) and not result.isError
            assert result.content[0].text == "-1"
            failed = await tools[2].invoke()
            assert isinstance(failed, types.CallToolResult) and failed.isError
            assert "no luck" in failed.content[0].text

    asyncio.run(scenario())


def paged_server(pages):
    """A server whose tool listing comes in `pages` (lists of names), linked by cursors."""
    server = Server("paged")
    requests = []

    @server.list_tools()
    async def list_tools(request: types.ListToolsRequest) -> types.ListToolsResult:
        cursor = request.params.cursor if request.params else None
        requests.append(cursor)
        index = int(cursor) if cursor else 0
        names = pages[index] if pages else []
        next_cursor = str(index + 1) if index + 1 < len(pages) else None
        tools = [types.Tool(name=n, description=n.upper(), inputSchema={"type": "object"}) for n in names]
        return types.ListToolsResult(tools=tools, nextCursor=next_cursor)

    return server, requests


@pytest.mark.parametrize(
    "pages, cursors",
    [
        ([["a", "b"], ["c"]], [None, "1"]),
        ([["a"], [], ["b", "c"]], [None, "1", "2"]),
        ([["x", "y", "z"]], [None]),
        ([], [None]),
    ],
)
def test_every_page_of_a_listing_is_loaded_in_order(pages, cursors):
    server, requests = paged_server(pages)

    async def scenario():
        async with create_connected_server_and_client_session(server) as session:
            return await load_mcp_tools(session)

    tools = asyncio.run(scenario())
    assert [t.name for t in tools] == [n for page in pages for n in page]
    assert [t.description for t in tools] == [n.upper() for page in pages for n in page]
    assert requests == cursors


def test_a_failed_conversion_ends_the_loading(monkeypatch):
    import importlib

    server, _ = paged_server([["a", "b"]])

    class Refusing(Tool):
        @classmethod
        def from_mcp(cls, session, mcp_tool):
            raise LookupError("refused")

    monkeypatch.setattr(importlib.import_module("tavo_core.schema.tool"), "Tool", Refusing)

    async def scenario():
        async with create_connected_server_and_client_session(server) as session:
            with pytest.raises(LookupError, match="refused"):
                await load_mcp_tools(session)

    asyncio.run(scenario())


@pytest.mark.parametrize(
    "answers, requested",
    [
        (["again"], [None, "again"]),  # the same cursor on every page
        (["1", "2", "1"], [None, "1", "2"]),  # back to an earlier page
    ],
)
def test_a_repeated_cursor_ends_the_loading_with_an_error(answers, requested):
    server = Server("looping")
    requests = []

    @server.list_tools()
    async def list_tools(request: types.ListToolsRequest) -> types.ListToolsResult:
        requests.append(request.params.cursor if request.params else None)
        next_cursor = answers[min(len(requests), len(answers)) - 1]
        return types.ListToolsResult(tools=[types.Tool(name="t", inputSchema={"type": "object"})], nextCursor=next_cursor)

    async def scenario():
        async with create_connected_server_and_client_session(server) as session:
            with pytest.raises(ValueError, match=rf"^The MCP tool listing repeated the cursor '{answers[-1]}'\.$"):
                await asyncio.wait_for(load_mcp_tools(session), timeout=30)

    asyncio.run(scenario())
    assert requests == requested
