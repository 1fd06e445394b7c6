"""Fixtures of the adapter tests: an upstream FastMCP server for the session, ports kept for the servers
a test starts, and a refused port."""

import asyncio
import logging
import pathlib
import socket
import sys
import threading
import time

import anyio
import pytest
import uvicorn

# Lets the adapter tests import their peers as `from _mcp_peers import ...`.
_HERE = str(pathlib.Path(__file__).resolve().parent)
if _HERE not in sys.path:
    sys.path.insert(0, _HERE)

from _mcp_peers import DEADLINE, make_upstream  # noqa: E402


class _ClientLeftEventStream(logging.Filter):
    """The MCP SDK's server logs, with a traceback, a client that leaves while its event stream is open;
    the tests' clients leave so, on purpose. Those records are dropped, whichever server (the upstream or
    an adapter under test, often on another thread, between two tests) logs them."""

    def filter(self, record):
        return not (
            record.msg == "Error in standalone SSE writer"
            and record.exc_info
            and isinstance(record.exc_info[1], anyio.ClosedResourceError)
        )


@pytest.fixture(scope="session", autouse=True)
def quiet_event_stream_ends():
    logger = logging.getLogger("mcp.server.streamable_http")
    dropping = _ClientLeftEventStream()
    logger.addFilter(dropping)
    yield
    logger.removeFilter(dropping)


@pytest.fixture(scope="session")
def upstream_url():
    """URL of an upstream FastMCP server serving on its own thread for the whole session."""
    sock = socket.socket()
    sock.bind(("127.0.0.1", 0))
    sock.listen(64)
    port = sock.getsockname()[1]
    server = uvicorn.Server(uvicorn.Config(make_upstream().streamable_http_app(), log_level="warning"))
    thread = threading.Thread(target=asyncio.run, args=(server.serve(sockets=[sock]),), daemon=True)
    thread.start()
    deadline = time.monotonic() + DEADLINE
    while not server.started:
        assert thread.is_alive() and time.monotonic() < deadline, "upstream server did not start"
        time.sleep(0.01)
    try:
        yield f"http://127.0.0.1:{port}/mcp"
    finally:
        server.should_exit = True
        thread.join(DEADLINE)
        sock.close()


@pytest.fixture
def free_port():
    """`free_port()`: a loopback port for a server the test starts (in this process or another), kept from
    everyone else until the test ends. A socket stays bound to it, not listening, with address reuse on:
    the system then picks that port for no one else (a bind to port 0, a client's connection), while a
    server that reuses addresses, as `socket.create_server` does, binds and listens on it. Connections to it
    are refused while no server listens there. A number whose socket was closed could be handed to a test
    of another worker before the server took it."""
    held = []

    def reserve():
        sock = socket.socket()
        held.append(sock)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]

    yield reserve
    for sock in held:
        sock.close()


@pytest.fixture
def dead_url():
    """URL of a loopback port that accepts no connection."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
        # Bound and not listening: connections are refused while the test runs.
        yield f"http://127.0.0.1:{port}/mcp"
