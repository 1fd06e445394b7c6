"""The MCP server adapter: its own share of a forwarded call against a plain-Python twin, and, as a figure,
calls per second through the adapter against direct calls of the upstream server on loopback.

Cases:
  adapter_own_share: one route's argument mapping (`get_upstream_args` of two exposed arguments, one of
    them unmapped) and the default result transform (a result of two text items and an image), as the
    handler runs them for every call; the twin is the same route written in Python;
  calls per second (no twin): sequential `call_tool` calls of one client session, through an adapter
    serving on this process's main thread, against the same calls made directly to the upstream server
    (its own thread). Each call through the adapter opens a new upstream connection, by design.
Times are per operation, best of several rounds.
"""
import asyncio
import os
import signal
import socket
import sys
import threading
import time
from typing import Any, Callable

from mcp.client.session import ClientSession
from mcp.client.streamable_http import streamable_http_client
from mcp.server.fastmcp import FastMCP
from mcp.types import CallToolResult, ImageContent, TextContent
from pydantic import BaseModel, Field

from tavo_core.adapters.mcp import MCPServerAdapter, MCPToolAdapterConfig

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from _report import report  # noqa: E402

# ---- the plain-Python twin ------------------------------------------------------------------------


class PyMCPToolAdapterConfig(BaseModel):
    @staticmethod
    def default_transform_output(result: CallToolResult) -> str:
        if not result.content:
            return ""
        return "\n".join(item.text for item in result.content if isinstance(item, TextContent))

    name: str
    upstream_tool: str
    description: str
    input_mapping: dict[str, Any] = Field(default_factory=dict)
    transport_output_func: Callable[[CallToolResult], Any] = Field(default=default_transform_output)

    def get_upstream_args(self, exposed_args: dict[str, Any]) -> dict[str, Any]:
        mapping = self.input_mapping or {}
        for key in mapping:
            if key not in exposed_args:
                raise KeyError(f"Missing required parameter {key!r}")
        return {mapping[name]: value for name, value in exposed_args.items() if name in mapping}


# ---- own share ------------------------------------------------------------------------------------

RESULT = CallToolResult(
    content=[
        TextContent(type="text", text="first"),
        ImageContent(type="image", data="", mimeType="image/png"),
        TextContent(type="text", text="second"),
    ]
)


def own_share_case(config_type, calls):
    config = config_type(name="fetch", upstream_tool="get_document", description="d", input_mapping={"id": "document_id"})
    exposed = {"id": "42", "other": 1}

    def run():
        get_args, transform = config.get_upstream_args, config.transport_output_func
        start = time.perf_counter()
        for _ in range(calls):
            get_args(exposed)
            transform(RESULT)
        return (time.perf_counter() - start) / calls

    return run


# ---- calls per second --------------------------------------------------------------------------------


def start_upstream():
    import uvicorn

    mcp = FastMCP("upstream")

    @mcp.tool()
    def get_document(document_id: str) -> str:
        return f"document {document_id}"

    sock = socket.socket()
    sock.bind(("127.0.0.1", 0))
    sock.listen(64)
    server = uvicorn.Server(uvicorn.Config(mcp.streamable_http_app(), log_level="warning"))
    thread = threading.Thread(target=asyncio.run, args=(server.serve(sockets=[sock]),), daemon=True)
    thread.start()
    while not server.started:
        time.sleep(0.01)
    return server, thread, f"http://127.0.0.1:{sock.getsockname()[1]}/mcp"


async def calls_per_second(url, tool, arguments, calls):
    async with streamable_http_client(url) as (read, write, _):
        async with ClientSession(read, write) as session:
            await session.initialize()
            await session.call_tool(tool, arguments)
            start = time.perf_counter()
            for _ in range(calls):
                await session.call_tool(tool, arguments)
            return calls / (time.perf_counter() - start)


async def through_adapter(upstream_url, calls, rounds):
    # The port stays bound here, not listening, with address reuse on, until the adapter is done: the
    # system picks it for no one else meanwhile, and the adapter's listener (address reuse on) still binds it.
    with socket.socket() as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind(("127.0.0.1", 0))
        return await adapter_and_direct(upstream_url, s.getsockname()[1], calls, rounds)


async def adapter_and_direct(upstream_url, port, calls, rounds):
    route = MCPToolAdapterConfig(name="fetch", upstream_tool="get_document", description="d", input_mapping={"id": "document_id"})
    serving = asyncio.create_task(MCPServerAdapter(upstream_url, [route]).serve(port=port))
    while getattr(signal.getsignal(signal.SIGTERM), "__name__", "") != "_on_shutdown_signal":
        await asyncio.sleep(0.01)
    adapted, direct = [], []
    for _ in range(rounds):
        adapted.append(await calls_per_second(f"http://127.0.0.1:{port}/mcp", "fetch", {"id": "1"}, calls))
        direct.append(await calls_per_second(upstream_url, "get_document", {"document_id": "1"}, calls))
    serving.cancel()
    try:
        await serving
    except asyncio.CancelledError:
        pass
    return max(adapted), max(direct)


def main():
    report("adapter_own_share", own_share_case(MCPToolAdapterConfig, 50_000), own_share_case(PyMCPToolAdapterConfig, 50_000), goal=0.8)

    import logging

    logging.disable(logging.CRITICAL)  # the servers' request and session lines
    server, thread, upstream_url = start_upstream()
    try:
        adapted, direct = asyncio.run(through_adapter(upstream_url, calls=50, rounds=3))
    finally:
        server.should_exit = True
        thread.join(30)
        logging.disable(logging.NOTSET)
    print(f"adapter_calls_per_second: through the adapter {adapted:.0f}/s, direct {direct:.0f}/s, "
          f"ratio {adapted / direct:.2f} (figure; a new upstream connection per call)")


if __name__ == "__main__":
    main()
