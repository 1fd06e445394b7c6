"""Real MCP peers for the adapter tests: an upstream FastMCP server and a client."""

import json

from mcp.server.fastmcp import FastMCP
from mcp.types import CallToolResult, ImageContent, TextContent

from _mcp_server import client  # noqa: F401  (the shared client session, imported from here by the tests)

DEADLINE = 60.0  # seconds; generous for a loaded machine


def make_upstream():
    mcp = FastMCP("upstream")

    @mcp.tool()
    def list_documents(query: str) -> str:
        return f"documents for {query}"

    @mcp.tool()
    def get_document(document_id: str) -> str:
        return f"document {document_id}"

    @mcp.tool()
    def echo_arguments(document_id: str = "", query: str = "", extra: str = "") -> str:
        given = {k: v for k, v in (("document_id", document_id), ("query", query), ("extra", extra)) if v}
        return json.dumps(given, sort_keys=True)

    @mcp.tool()
    def ping() -> str:
        return "pong"

    @mcp.tool()
    def mixed() -> CallToolResult:
        image = ImageContent(type="image", data="", mimeType="image/png")
        return CallToolResult(content=[TextContent(type="text", text="one"), image, TextContent(type="text", text="two")])

    @mcp.tool()
    def flagged(texts: list[str]) -> CallToolResult:
        return CallToolResult(content=[TextContent(type="text", text=t) for t in texts], isError=True)

    return mcp

