"""The adapter's native paths keep nothing per call: routes, results and forwarded calls."""

import asyncio
import contextlib
import logging

import pytest
from _leaks import assert_flat
from mcp.types import CallToolResult, TextContent

import tavo_core.adapters.mcp.mcp_server_adapter as module
from tavo_core.adapters.mcp import MCPServerAdapter, MCPToolAdapterConfig, UpstreamToolError

RESULT = CallToolResult(content=[TextContent(type="text", text="a"), TextContent(type="text", text="b")])
FLAGGED = CallToolResult(content=[TextContent(type="text", text="bad")], isError=True)


def test_route_operations_keep_nothing():
    config = MCPToolAdapterConfig(name="f", upstream_tool="g", description="d", input_mapping={"id": "document_id"})
    exposed = {"id": "1", "other": 2}

    def op():
        config.get_upstream_args(exposed)
        config.transport_output_func(RESULT)
        with pytest.raises(KeyError):
            config.get_upstream_args({})

    assert_flat(op, watched=(config, exposed, RESULT))


class Session:
    """Stands in for the client session, so that thousands of forwarded calls run in a moment."""

    def __init__(self, read, write):
        pass

    async def __aenter__(self):
        return self

    async def __aexit__(self, *exc):
        return False

    async def initialize(self):
        await asyncio.sleep(0)

    async def call_tool(self, name, arguments):
        await asyncio.sleep(0)
        if name == "refused":
            raise ExceptionGroup("unhandled errors in a TaskGroup", [ConnectionRefusedError("refused")])
        return FLAGGED if name == "flagged" else RESULT


@contextlib.asynccontextmanager
async def connection(url):
    yield "read", "write", None


def test_forwarded_calls_keep_nothing(monkeypatch):
    monkeypatch.setattr(module, "streamable_http_client", connection)
    monkeypatch.setattr(module, "ClientSession", Session)
    routes = [
        MCPToolAdapterConfig(name=name, upstream_tool=name, description="d", input_mapping={"id": "id"})
        for name in ("ok", "flagged", "refused")
    ]
    adapter = MCPServerAdapter("http://user:pw@127.0.0.1:1/mcp?k=v", routes)
    monkeypatch.setattr(adapter, "_logger", logging.getLogger("tests.adapters.quiet"))
    adapter._logger.setLevel(logging.CRITICAL)
    handlers = [adapter._build_tool_handler(route) for route in routes]
    loop = asyncio.new_event_loop()

    def op():
        assert loop.run_until_complete(handlers[0](id="1")) == "a\nb"
        for handler in handlers[1:]:
            with pytest.raises(UpstreamToolError):
                loop.run_until_complete(handler(id="1"))

    try:
        assert_flat(op, watched=(adapter, *routes, *handlers), rounds=1000, slack=64 * 1024)
    finally:
        loop.close()
