"""Real MCP peers for tests: a FastMCP server over Streamable HTTP on 127.0.0.1, and client sessions."""

import asyncio
import contextlib
import threading

import uvicorn
from mcp.client.session import ClientSession
from mcp.client.streamable_http import streamable_http_client


@contextlib.contextmanager
def serve_http(server, timeout=30):
    """Serves the FastMCP `server` on a free port of 127.0.0.1 in a thread; yields its MCP endpoint URL."""
    config = uvicorn.Config(server.streamable_http_app(), host="127.0.0.1", port=0, log_level="warning")
    web = uvicorn.Server(config)
    ready = threading.Event()
    failure = []

    async def run():
        task = asyncio.ensure_future(web.serve())
        while not web.started and not task.done():
            await asyncio.sleep(0.01)
        ready.set()
        await task

    def main():
        try:
            asyncio.run(run())
        except BaseException as exc:  # reported to the test
            failure.append(exc)
        finally:
            ready.set()

    thread = threading.Thread(target=main, name="mcp-test-server", daemon=True)
    thread.start()
    try:
        assert ready.wait(timeout), "MCP test server did not start"
        if failure or not web.started:
            raise RuntimeError(f"MCP test server failed: {failure!r}")
        port = web.servers[0].sockets[0].getsockname()[1]
        yield f"http://127.0.0.1:{port}/mcp"
    finally:
        web.should_exit = True
        thread.join(timeout)


@contextlib.asynccontextmanager
async def client(url):
    """An initialised client session over Streamable HTTP."""
    async with streamable_http_client(url) as (read, write, _):
        async with ClientSession(read, write) as session:
            await session.initialize()
            yield session
