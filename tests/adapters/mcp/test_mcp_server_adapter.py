"""MCPServerAdapter against a real upstream FastMCP server and real MCP clients, on loopback."""

import asyncio
import contextlib
import errno
import inspect
import json
import logging
import queue
import signal
import socket
import subprocess
import threading
import time
import typing

import anyio
import httpx
import pytest
import uvicorn
from _fresh_twin import native_outcome, python_outcome
from _mcp_peers import DEADLINE, client
from _subprocess import RT_TEST_DIR, run_python, start_python
from mcp.server.fastmcp import FastMCP
from mcp.types import CallToolResult

import tavo_core.adapters.mcp.mcp_server_adapter as module
from tavo_core.adapters.mcp import MCPServerAdapter, MCPToolAdapterConfig, UpstreamToolError


def route(name, upstream_tool, input_mapping=None, **kwargs):
    return MCPToolAdapterConfig(
        name=name, upstream_tool=upstream_tool, description=f"{name} tool", input_mapping=input_mapping or {}, **kwargs
    )


def call(handler, **kwargs):
    return asyncio.run(asyncio.wait_for(handler(**kwargs), DEADLINE))


@pytest.fixture
def warnings_of_adapter(logs):
    return logs("MCPServerAdapter")


# ---- the handler ---------------------------------------------------------------------------------------


def test_handler_shape():
    config = route("fetch", "get_document", {"id": "document_id", "query": "query"})
    handler = MCPServerAdapter("http://127.0.0.1:1/mcp", [config])._build_tool_handler(config)
    assert inspect.iscoroutinefunction(handler)
    assert handler.__name__ == "fetch"
    assert handler.__qualname__ == "MCPServerAdapter._build_tool_handler.<locals>.tool_handler"
    assert handler.__doc__ is None
    assert handler.__annotations__ == {"id": typing.Any, "query": typing.Any}
    sig = inspect.signature(handler)
    assert list(sig.parameters) == ["id", "query"]
    assert all(
        p.kind is p.POSITIONAL_OR_KEYWORD and p.annotation is typing.Any and p.default is p.empty
        for p in sig.parameters.values()
    )
    assert sig.return_annotation is sig.empty
    with pytest.raises(TypeError):
        handler("1", "q")


@pytest.mark.parametrize(
    "config, arguments, expected",
    [
        (route("fetch", "get_document", {"id": "document_id"}), {"id": "7"}, "document 7"),
        (route("search", "list_documents", {"query": "query"}), {"query": "cats"}, "documents for cats"),
        (route("empty", "echo_arguments"), {"ignored": "x"}, "{}"),
        (route("renamed", "echo_arguments", {"id": "document_id"}), {"id": "3", "other": "y"}, '{"document_id": "3"}'),
        (route("mixed", "mixed"), {}, "one\ntwo"),
    ],
    ids=["fetch", "search", "empty-mapping", "drops-unmapped", "text-items-only"],
)
def test_handler_forwards_with_renamed_arguments(upstream_url, config, arguments, expected):
    handler = MCPServerAdapter(upstream_url, [config])._build_tool_handler(config)
    assert call(handler, **arguments) == expected


def test_handler_applies_the_route_transform_to_the_raw_result(upstream_url):
    seen = []

    def transform(result):
        seen.append(result)
        return {"texts": [item.text for item in result.content]}

    config = route("fetch", "get_document", {"id": "document_id"}, transport_output_func=transform)
    adapter = MCPServerAdapter(upstream_url, [config])
    handler = adapter._build_tool_handler(config)
    assert call(handler, id="9") == {"texts": ["document 9"]}
    assert isinstance(seen[0], CallToolResult) and seen[0].isError is False
    # Routes and the URL are read at every call.
    config.upstream_tool = "list_documents"
    config.input_mapping = {"id": "query"}
    assert call(handler, id="dogs") == {"texts": ["documents for dogs"]}


@pytest.mark.parametrize("texts, message", [(["first", "second"], "first\nsecond"), ([], "Unknown error")])
def test_upstream_error_result_raises_upstream_tool_error(upstream_url, warnings_of_adapter, texts, message):
    config = route("check", "flagged", {"texts": "texts"}, transport_output_func=lambda result: "not used")
    handler = MCPServerAdapter(upstream_url, [config])._build_tool_handler(config)
    with pytest.raises(UpstreamToolError) as info:
        call(handler, texts=texts)
    error = info.value
    assert (error.tool_name, error.upstream_tool, error.message) == ("check", "flagged", message)
    assert error.__cause__ is None
    assert warnings_of_adapter.records == []


def test_missing_mapped_argument_raises_before_connecting(dead_url, warnings_of_adapter):
    config = route("fetch", "get_document", {"query": "query", "id": "document_id"})
    handler = MCPServerAdapter(dead_url, [config])._build_tool_handler(config)
    with pytest.raises(KeyError) as info:
        call(handler, query="q")
    assert info.value.args == ("Missing required parameter 'id'",)
    assert warnings_of_adapter.records == []


def test_unreachable_upstream_logs_and_raises_promptly(dead_url, warnings_of_adapter):
    config = route("fetch", "get_document", {"id": "document_id"})
    url = dead_url.replace("http://", "http://user:secret@") + "?token=hidden"
    handler = MCPServerAdapter(url, [config])._build_tool_handler(config)
    with pytest.raises(UpstreamToolError) as info:
        call(handler, id="1")
    error = info.value
    assert (error.tool_name, error.upstream_tool) == ("fetch", "get_document")
    assert isinstance(error.__cause__, httpx.TransportError)
    assert error.message == str(error.__cause__)
    [record] = warnings_of_adapter.records
    assert record.levelno == logging.WARNING
    assert record.msg == "Upstream tool call failed: tool=%s upstream=%s url=%s error=%s"
    assert record.args[:2] == ("fetch", "get_document") and record.args[3] is error.__cause__
    shown = record.args[2]
    assert "secret" not in shown and "hidden" not in shown
    assert shown == dead_url.replace("http://", "http://***@") + "?***"


@pytest.mark.parametrize(
    "error, reported",
    [
        (ConnectionRefusedError("refused"), "itself"),
        (TimeoutError("slow"), "itself"),
        (httpx.ReadTimeout("read"), "itself"),
        (ExceptionGroup("g", [httpx.ConnectError("c")]), "leaf"),
        (ExceptionGroup("g", [OSError("a"), ExceptionGroup("h", [httpx.ConnectError("b")])]), "itself"),
        (ExceptionGroup("g", [OSError("a"), ValueError("b")]), None),
        (RuntimeError("not network"), None),
    ],
)
def test_which_failures_count_as_network_failures(monkeypatch, warnings_of_adapter, error, reported):
    def failing_connection(url):
        raise error

    monkeypatch.setattr(module, "streamable_http_client", failing_connection)
    config = route("fetch", "get_document")
    handler = MCPServerAdapter("http://127.0.0.1:1/mcp", [config])._build_tool_handler(config)
    if reported is None:
        with pytest.raises(type(error)) as info:
            call(handler)
        assert info.value is error and warnings_of_adapter.records == []
        return
    with pytest.raises(UpstreamToolError) as info:
        call(handler)
    expected = error if reported == "itself" else error.exceptions[0]
    assert info.value.__cause__ is expected and info.value.message == str(expected)
    assert info.value.__context__ is error
    assert warnings_of_adapter.records[0].args[3] is expected


def test_other_errors_of_the_exchange_pass_unchanged(upstream_url, warnings_of_adapter):
    config = route("fetch", "get_document", {"id": "document_id"})
    # The upstream answers this path with an HTTP error: not a network failure.
    handler = MCPServerAdapter(upstream_url.replace("/mcp", "/elsewhere"), [config])._build_tool_handler(config)
    with pytest.raises(BaseException) as info:
        call(handler, id="1")
    assert not isinstance(info.value, UpstreamToolError)
    assert warnings_of_adapter.records == []


# ---- serve, in this process (pytest runs tests on the main thread) ---------------------------------------


def handler_name(signum):
    return getattr(signal.getsignal(signum), "__qualname__", "")


async def until_serving(serving=None):
    # serve's handler goes in about 0.5 s after the server task starts; a `serving` task that ends first
    # gives its outcome at once.
    deadline = time.monotonic() + DEADLINE
    while not handler_name(signal.SIGTERM).endswith("_on_shutdown_signal"):
        assert time.monotonic() < deadline, "serve did not install its signal handlers"
        if serving is not None and serving.done():
            serving.result()
            raise AssertionError("serve ended before it installed its signal handlers")
        await asyncio.sleep(0.01)


@pytest.fixture
def own_handlers():
    """Known SIGTERM and SIGINT handlers in force during the test; the originals come back after it."""

    def term(signum, frame):
        pass

    def intr(signum, frame):
        pass

    before = signal.signal(signal.SIGTERM, term), signal.signal(signal.SIGINT, intr)
    yield term, intr
    signal.signal(signal.SIGTERM, before[0])
    signal.signal(signal.SIGINT, before[1])


def test_invalid_parameter_name_fails_before_serving(own_handlers, free_port):
    adapter = MCPServerAdapter("http://127.0.0.1:1/mcp", [route("bad", "x", {"not-valid": "x"})])
    with pytest.raises(ValueError):
        asyncio.run(adapter.serve(port=free_port()))
    assert (signal.getsignal(signal.SIGTERM), signal.getsignal(signal.SIGINT)) == own_handlers


def refused(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=DEADLINE).close()
    except ConnectionRefusedError:
        return True
    return False


def test_stopped_serve_releases_the_port_and_serves_again(own_handlers, upstream_url, logs, free_port):
    port = free_port()
    adapter = MCPServerAdapter(upstream_url, [route("search", "list_documents", {"query": "query"})])
    info = logs("MCPServerAdapter")

    async def serve_once(query):
        serving = asyncio.create_task(adapter.serve(host="127.0.0.1", port=port))
        await until_serving()
        async with client(f"http://127.0.0.1:{port}/mcp") as session:
            result = await session.call_tool("search", {"query": query})
            # Cancelled while the client still holds its session and its open event stream.
            serving.cancel()
            with pytest.raises(asyncio.CancelledError):
                await serving
            stopped = refused(port)
        return result.content[0].text, stopped

    async def scenario():
        return [await serve_once("birds"), await serve_once("fish")]

    assert asyncio.run(asyncio.wait_for(scenario(), DEADLINE)) == [
        ("documents for birds", True),
        ("documents for fish", True),
    ]
    assert (signal.getsignal(signal.SIGTERM), signal.getsignal(signal.SIGINT)) == own_handlers
    assert info.messages == [f"MCP adapter at 'http://127.0.0.1:{port}/mcp'"] * 2


class NoAppFastMCP(FastMCP):
    """The real FastMCP, whose web app cannot be made: its server task fails before the web server starts."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        type(self).seen = (self.name, self.settings.host, self.settings.port)

    def streamable_http_app(self):
        raise LookupError("no app")


class NoAddressLoop(asyncio.SelectorEventLoop):
    """A real event loop on which every name resolves to no address at all."""

    asked = []

    async def getaddrinfo(self, host, port, *, family=0, type=0, proto=0, flags=0):
        self.asked.append((host, port))
        return []


def test_default_address_and_start_up_line(monkeypatch, own_handlers, logs):
    # The address asked for is never bound here: 7777 may be in use on this machine.
    monkeypatch.setattr(module, "FastMCP", NoAppFastMCP)
    monkeypatch.setattr(NoAddressLoop, "asked", [])
    info = logs("MCPServerAdapter")
    adapter = MCPServerAdapter("http://127.0.0.1:1/mcp", [])
    with pytest.raises(OSError):
        asyncio.run(asyncio.wait_for(adapter.serve(), DEADLINE), loop_factory=NoAddressLoop)
    assert NoAppFastMCP.seen == ("mcp-adapter", "127.0.0.1", 7777)
    assert NoAddressLoop.asked == [("127.0.0.1", 7777)]
    assert info.messages == ["MCP adapter at 'http://127.0.0.1:7777/mcp'"]
    assert (signal.getsignal(signal.SIGTERM), signal.getsignal(signal.SIGINT)) == own_handlers


class EndingServer(uvicorn.Server):
    """The real web server, which ends as soon as it has started."""

    async def main_loop(self):
        pass


def test_serve_ends_when_the_server_stops_on_its_own(monkeypatch, own_handlers, free_port):
    monkeypatch.setattr(uvicorn, "Server", EndingServer)
    port = free_port()
    adapter = MCPServerAdapter("http://127.0.0.1:1/mcp", [], server_name="named")
    assert asyncio.run(asyncio.wait_for(adapter.serve(port=port), DEADLINE)) is None
    assert refused(port)
    assert (signal.getsignal(signal.SIGTERM), signal.getsignal(signal.SIGINT)) == own_handlers


@pytest.fixture
def task_groups(monkeypatch):
    """The task groups made from now on (by serve, through anyio)."""
    made = []
    real = anyio.create_task_group

    def create_task_group():
        made.append(real())
        return made[-1]

    monkeypatch.setattr(anyio, "create_task_group", create_task_group)
    return made


def test_port_in_use_is_a_plain_os_error_of_serve(own_handlers, task_groups):
    adapter = MCPServerAdapter("http://127.0.0.1:1/mcp", [])
    with socket.create_server(("127.0.0.1", 0)) as taken:
        with pytest.raises(OSError) as info:
            asyncio.run(asyncio.wait_for(adapter.serve(port=taken.getsockname()[1]), DEADLINE))
    # The error itself, for `except OSError` around serve: no task group was started.
    assert info.value.errno == errno.EADDRINUSE
    assert task_groups == []
    assert (signal.getsignal(signal.SIGTERM), signal.getsignal(signal.SIGINT)) == own_handlers


class UnavailableIPv6Loop(asyncio.SelectorEventLoop):
    """A real event loop on which a name resolves first to an IPv6 address this host does not have (as
    `localhost` does where IPv6 is turned off), then to the IPv4 addresses of `also`."""

    also = []

    async def getaddrinfo(self, host, port, *, family=0, type=0, proto=0, flags=0):
        tcp = (socket.SOCK_STREAM, socket.IPPROTO_TCP, "")
        return [(socket.AF_INET6, *tcp, ("2001:db8::1", port, 0, 0))] + [
            (socket.AF_INET, *tcp, (address, port)) for address in self.also
        ]


def test_an_address_the_host_cannot_bind_is_passed_over(monkeypatch, own_handlers, free_port):
    # As the event loop's own servers do: serve listens on the addresses it can bind.
    monkeypatch.setattr(UnavailableIPv6Loop, "also", ["127.0.0.1"])
    port = free_port()
    adapter = MCPServerAdapter("http://127.0.0.1:1/mcp", [])

    async def scenario():
        serving = asyncio.create_task(adapter.serve(host="localhost", port=port))
        await until_serving(serving)
        # The port is held on 127.0.0.1 (probed by binding it, so that no connection is left to close).
        with pytest.raises(OSError) as taken:
            socket.create_server(("127.0.0.1", port)).close()
        serving.cancel()
        with pytest.raises(asyncio.CancelledError):
            await serving
        return taken.value.errno, refused(port)

    outcome = asyncio.run(asyncio.wait_for(scenario(), DEADLINE), loop_factory=UnavailableIPv6Loop)
    assert outcome == (errno.EADDRINUSE, True)
    assert (signal.getsignal(signal.SIGTERM), signal.getsignal(signal.SIGINT)) == own_handlers


@pytest.mark.parametrize(
    "loop_factory, expected_errno, message",
    [
        (UnavailableIPv6Loop, errno.EADDRNOTAVAIL, None),
        # As the event loop's own servers: not a server listening nowhere, for ever.
        (NoAddressLoop, None, "getaddrinfo('localhost') returned empty list"),
    ],
    ids=["none-bindable", "none-at-all"],
)
def test_a_host_without_an_address_to_listen_on_is_an_error_of_serve(
    own_handlers, task_groups, loop_factory, expected_errno, message, free_port
):
    adapter = MCPServerAdapter("http://127.0.0.1:1/mcp", [])
    with pytest.raises(OSError) as info:
        asyncio.run(asyncio.wait_for(adapter.serve(host="localhost", port=free_port()), DEADLINE),
                    loop_factory=loop_factory)
    assert info.value.errno == expected_errno
    if message is not None:
        assert info.value.args == (message,)
    assert task_groups == []
    assert (signal.getsignal(signal.SIGTERM), signal.getsignal(signal.SIGINT)) == own_handlers


class RefusingClose(socket.socket):
    """A real socket whose close closes it, then reports a failure."""

    def close(self):
        super().close()
        raise OSError("close refused")


def test_every_listener_is_closed_when_one_refuses(monkeypatch, own_handlers, free_port):
    # serve binds 127.0.0.1 and 127.0.0.2, then its server task fails before the web server takes them.
    monkeypatch.setattr(module, "FastMCP", NoAppFastMCP)
    monkeypatch.setattr(UnavailableIPv6Loop, "also", ["127.0.0.1", "127.0.0.2"])
    bound = []
    real_create_server = socket.create_server

    def create_server(address, **kwargs):
        sock = real_create_server(address, **kwargs)
        bound.append((RefusingClose if not bound else socket.socket)(fileno=sock.detach()))
        return bound[-1]

    monkeypatch.setattr(socket, "create_server", create_server)
    adapter = MCPServerAdapter("http://127.0.0.1:1/mcp", [])
    with pytest.raises(OSError, match="^close refused$") as info:
        asyncio.run(asyncio.wait_for(adapter.serve(host="localhost", port=free_port()), DEADLINE),
                    loop_factory=UnavailableIPv6Loop)
    assert len(bound) == 2 and [sock.fileno() for sock in bound] == [-1, -1]
    assert isinstance(info.value.__context__, ExceptionGroup) and info.value.__context__.subgroup(LookupError)
    assert (signal.getsignal(signal.SIGTERM), signal.getsignal(signal.SIGINT)) == own_handlers


@pytest.fixture
def closing_url():
    """URL of a loopback port that accepts every connection and closes it at once."""
    listener = socket.create_server(("127.0.0.1", 0))

    def accept_and_close():
        while True:
            try:
                connection, _ = listener.accept()
            except OSError:
                return
            connection.close()

    thread = threading.Thread(target=accept_and_close, daemon=True)
    thread.start()
    yield f"http://127.0.0.1:{listener.getsockname()[1]}/mcp"
    listener.shutdown(socket.SHUT_RDWR)
    listener.close()
    thread.join(DEADLINE)


def test_error_without_text_is_named_by_its_type(closing_url, warnings_of_adapter):
    config = route("fetch", "get_document", {"id": "document_id"})
    handler = MCPServerAdapter(closing_url, [config])._build_tool_handler(config)
    with pytest.raises(UpstreamToolError) as info:
        call(handler, id="1")
    cause = info.value.__cause__
    assert str(cause) == ""
    name = f"{type(cause).__module__}.{type(cause).__qualname__}"
    assert info.value.message == name and str(info.value).endswith(f"failed: {name}")
    [line] = warnings_of_adapter.warnings
    assert line.endswith(f"error={name}")


def test_upstream_credentials_stay_out_of_log_records(own_handlers, upstream_url, logs, free_port):
    upstream_port = upstream_url.split(":")[2].split("/")[0]
    secret_url = upstream_url.replace("http://", "http://user:s3cr3t@") + "?token=s3cr3t"
    config = route("search", "list_documents", {"query": "query"})
    adapter = MCPServerAdapter(secret_url, [config])
    port = free_port()
    root = logging.getLogger()
    filters_before = [(handler, list(handler.filters)) for handler in root.handlers]
    recorded = logs("")

    async def scenario():
        serving = asyncio.create_task(adapter.serve(port=port))
        await until_serving()
        logging.getLogger("tests.unrelated").warning("unrelated %s", "value")
        async with client(f"http://127.0.0.1:{port}/mcp") as session:
            served = await session.call_tool("search", {"query": "owls"})
        serving.cancel()
        with pytest.raises(asyncio.CancelledError):
            await serving
        # A handler called outside serve masks its own calls.
        direct = await adapter._build_tool_handler(config)(query="bats")
        return served.content[0].text, direct

    level = root.level
    root.setLevel(logging.INFO)  # as the package's logging set-up leaves it
    try:
        assert asyncio.run(asyncio.wait_for(scenario(), DEADLINE)) == ("documents for owls", "documents for bats")
    finally:
        root.setLevel(level)
    texts = [record.getMessage() + str(record.exc_text) for record in recorded.records]
    assert not [text for text in texts if "s3cr3t" in text]
    masked = f"http://***@127.0.0.1:{upstream_port}/mcp?***"
    requests = [text for text in texts if text.startswith("HTTP Request: POST") and masked in text]
    assert len(requests) >= 4  # initialisation and tool call, while serving and outside
    [unrelated] = [record for record in recorded.records if record.name == "tests.unrelated"]
    assert (unrelated.msg, unrelated.args) == ("unrelated %s", ("value",))
    assert [(handler, list(handler.filters)) for handler in root.handlers if handler is not recorded] == filters_before
    assert recorded.filters == []


@pytest.fixture
def parked_exchanges(monkeypatch):
    """Upstream connections that wait until `release` is set, then are refused: calls held in flight."""
    state = type("Parked", (), {"arrived": 0})()
    state.release = None

    @contextlib.asynccontextmanager
    async def parked_connection(url):
        state.arrived += 1
        await state.release.wait()
        raise ConnectionRefusedError("refused")
        yield

    monkeypatch.setattr(module, "streamable_http_client", parked_connection)
    return state


def test_one_filter_per_handler_however_many_calls_are_in_flight(parked_exchanges, warnings_of_adapter, logs):
    secret_url = "http://user:s3cr3t@127.0.0.1:1/mcp?token=s3cr3t"
    configs = [route("search", "list_documents"), route("fetch", "get_document")]
    first, second = MCPServerAdapter(secret_url, configs), MCPServerAdapter(secret_url, configs)
    handlers = [first._build_tool_handler(configs[0]), first._build_tool_handler(configs[1]),
                first._build_tool_handler(configs[0]), second._build_tool_handler(configs[0])]
    recorded = logs("")
    root = logging.getLogger()

    def mask_filters():
        return [sum(getattr(f, "__name__", "") == "mask_upstream_credentials" for f in h.filters) for h in root.handlers]

    async def scenario():
        parked_exchanges.release = asyncio.Event()
        calls = [asyncio.create_task(handler()) for handler in handlers]
        while parked_exchanges.arrived < len(calls):
            await asyncio.sleep(0)
        in_flight = mask_filters()
        logging.getLogger("tests.app").warning("calling %s", secret_url)
        parked_exchanges.release.set()
        return in_flight, await asyncio.gather(*calls, return_exceptions=True)

    in_flight, outcomes = asyncio.run(asyncio.wait_for(scenario(), DEADLINE))
    assert in_flight == [1] * len(root.handlers)
    assert all(isinstance(outcome, UpstreamToolError) for outcome in outcomes)
    assert mask_filters() == [0] * len(root.handlers)
    [app] = [r for r in recorded.records if r.name == "tests.app"]
    assert app.getMessage() == "calling http://***@127.0.0.1:1/mcp?***"
    warnings = warnings_of_adapter.warnings
    assert len(warnings) == 4 and all("url=http://***@127.0.0.1:1/mcp?***" in w for w in warnings)


UNFORMATTED_EXCEPTION_PROCESS = r"""
import asyncio, logging, signal, sys
import httpx
from tavo_core.adapters.mcp import MCPServerAdapter
from tavo_core.logging import LoggerManager

upstream_url, port = sys.argv[1], int(sys.argv[2])
secret_url = upstream_url.replace("http://", "http://user:s3cr3t@") + "?token=s3cr3t"
LoggerManager()  # the package's own root handler, on stderr
for n in (1, 2):
    handler = logging.StreamHandler(sys.stdout)
    handler.setFormatter(logging.Formatter(f"handler {n}: %(name)s %(message)s"))
    logging.getLogger().addHandler(handler)

async def main():
    serving = asyncio.create_task(MCPServerAdapter(secret_url, []).serve(port=port))
    while getattr(signal.getsignal(signal.SIGTERM), "__name__", "") != "_on_shutdown_signal":
        await asyncio.sleep(0.01)
    async with httpx.AsyncClient() as client:
        response = await client.get(secret_url.replace("/mcp", "/nowhere"))
    try:
        response.raise_for_status()  # its text holds the full URL, user info included
    except httpx.HTTPStatusError:
        logging.getLogger("app").exception("the upstream refused")
    serving.cancel()
    try:
        await serving
    except asyncio.CancelledError:
        pass

asyncio.run(main())
"""


@pytest.mark.parametrize("log_format", ["text", "json"])
def test_an_exception_no_handler_formatted_yet_is_masked(upstream_url, log_format, free_port):
    """Handlers format a record's exception after their own filter ran: the package's handler and both
    added handlers show the traceback with the credentials masked."""
    port = free_port()
    proc = run_python(
        UNFORMATTED_EXCEPTION_PROCESS, argv=(upstream_url, port), timeout=DEADLINE,
        env={"LOG_FORMAT": log_format, "COLUMNS": "1000"},
    )
    shown = proc.stdout + proc.stderr
    assert "s3cr3t" not in shown
    # One traceback line per handler: the package's (rich text, or a JSON document) and the two added.
    masked = f"http://***@127.0.0.1:{upstream_url.split(':')[2].split('/')[0]}/nowhere?***"
    lines = shown.splitlines()
    assert sum("the upstream refused" in line for line in lines) == 3
    assert sum("httpx.HTTPStatusError" in line and masked in line for line in lines) == 3


# ---- end to end: serve in a subprocess's main thread, a real client, real signals ------------------------

ADAPTER_PROCESS = r"""
import asyncio, signal, sys
from tavo_core.adapters.mcp import MCPServerAdapter, MCPToolAdapterConfig

upstream_url, port = sys.argv[1], int(sys.argv[2])

def previous_term(signum, frame):
    print("PREVIOUS SIGTERM HANDLER RAN", flush=True)

def previous_int(signum, frame):
    print("PREVIOUS SIGINT HANDLER RAN", flush=True)

def shout(result):
    return MCPToolAdapterConfig.default_transform_output(result).upper()

routes = [
    MCPToolAdapterConfig(name="search", upstream_tool="list_documents", description="Search documents.",
                         input_mapping={"query": "query"}),
    MCPToolAdapterConfig(name="fetch", upstream_tool="get_document", description="Fetch one document.",
                         input_mapping={"id": "document_id"}, transport_output_func=shout),
    MCPToolAdapterConfig(name="ping", upstream_tool="ping", description="No parameters."),
    MCPToolAdapterConfig(name="widened", upstream_tool="echo_arguments", description="Widened later.",
                         input_mapping={"id": "document_id"}),
]

class Adapter(MCPServerAdapter):
    def _register_tools(self, mcp):
        super()._register_tools(mcp)
        # Mappings are read at every call: a key added now is no parameter of the exposed tool.
        self.tool_configs[3].input_mapping["extra"] = "extra"

async def announce_when_serving():
    while getattr(signal.getsignal(signal.SIGTERM), "__name__", "") != "_on_shutdown_signal":
        await asyncio.sleep(0.01)
    print("READY", flush=True)

async def main():
    watcher = asyncio.create_task(announce_when_serving())
    try:
        await Adapter(upstream_url, routes).serve(port=port)
        print("SERVE RETURNED", flush=True)
    except asyncio.CancelledError:
        print("SERVE CANCELLED", flush=True)
    watcher.cancel()
    restored = signal.getsignal(signal.SIGTERM) is previous_term and signal.getsignal(signal.SIGINT) is previous_int
    print("RESTORED" if restored else "NOT RESTORED", flush=True)

signal.signal(signal.SIGTERM, previous_term)
signal.signal(signal.SIGINT, previous_int)
asyncio.run(main())
"""


class AdapterProcess:
    """A script serving the adapter in a subprocess's main thread, started with SIGINT at its default; its
    output lines are read on a thread."""

    def __init__(self, script, upstream_url, port):
        self.port = port
        self.lines = []
        self._queue = queue.Queue()
        self.proc = start_python(
            script, upstream_url, self.port,
            stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT,
            text=True,
            # One JSON object per log record, whatever the width of a terminal.
            env={"LOG_FORMAT": "json"},
        )
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            self._queue.put(line.rstrip("\n"))
        self._queue.put(None)

    def wait_for(self, *texts):
        """The next line holding one of `texts`."""
        deadline = time.monotonic() + DEADLINE
        while True:
            try:
                line = self._queue.get(timeout=max(0.0, deadline - time.monotonic()))
            except queue.Empty:
                raise AssertionError(f"no {texts!r} in time; output:\n" + "\n".join(self.lines)) from None
            if line is None:
                raise AssertionError(f"process ended without {texts!r}; output:\n" + "\n".join(self.lines))
            self.lines.append(line)
            if any(text in line for text in texts):
                return line

    def finish(self):
        code = self.proc.wait(DEADLINE)
        while (line := self._queue.get(timeout=DEADLINE)) is not None:
            self.lines.append(line)
        return code

    @property
    def url(self):
        return f"http://127.0.0.1:{self.port}/mcp"

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(DEADLINE)
        self.proc.stdout.close()


@pytest.fixture
def adapter_process(upstream_url, free_port):
    processes = []

    def start(url=upstream_url, script=ADAPTER_PROCESS):
        process = AdapterProcess(script, url, free_port())
        processes.append(process)
        process.wait_for("READY")
        return process

    yield start
    for process in processes:
        process.close()


async def session_of(url, work):
    async with client(url) as session:
        return await work(session)


def test_end_to_end_and_sigterm(adapter_process):
    process = adapter_process()

    async def work(session):
        tools = {tool.name: tool for tool in (await session.list_tools()).tools}
        results = {
            "search": await session.call_tool("search", {"query": "cats"}),
            "fetch": await session.call_tool("fetch", {"id": "42"}),
            "ping": await session.call_tool("ping", {}),
            "widened": await session.call_tool("widened", {"id": "1"}),
            "unknown parameter": await session.call_tool("fetch", {}),
        }
        return tools, results

    tools, results = asyncio.run(asyncio.wait_for(session_of(process.url, work), DEADLINE))
    assert list(tools) == ["search", "fetch", "ping", "widened"]
    assert tools["fetch"].description == "Fetch one document."
    assert list(tools["fetch"].inputSchema["properties"]) == ["id"] and tools["fetch"].inputSchema["required"] == ["id"]
    assert tools["ping"].inputSchema["properties"] == {}
    assert results["search"].content[0].text == "documents for cats"
    assert results["fetch"].content[0].text == "DOCUMENT 42"
    assert results["ping"].content[0].text == "pong"
    widened = results["widened"]
    assert widened.isError and "Missing required parameter 'extra'" in widened.content[0].text
    assert results["unknown parameter"].isError

    process.proc.send_signal(signal.SIGTERM)
    assert process.finish() == 0
    assert "RESTORED" in process.lines and "PREVIOUS SIGTERM HANDLER RAN" not in process.lines
    assert any(line in ("SERVE CANCELLED", "SERVE RETURNED") for line in process.lines)


def test_unreachable_upstream_and_sigint(adapter_process, dead_url):
    process = adapter_process(dead_url)

    async def work(session):
        started = time.monotonic()
        result = await session.call_tool("search", {"query": "cats"})
        return result, time.monotonic() - started

    result, took = asyncio.run(asyncio.wait_for(session_of(process.url, work), DEADLINE))
    assert result.isError
    text = result.content[0].text
    assert "'list_documents'" in text and "search" in text
    assert took < DEADLINE / 2
    process.proc.send_signal(signal.SIGINT)
    assert process.finish() == 0
    assert "RESTORED" in process.lines and "PREVIOUS SIGINT HANDLER RAN" not in process.lines
    records = [json.loads(line) for line in process.lines if line.startswith("{")]
    [failure] = [r for r in records if r["message"].startswith("Upstream tool call failed")]
    assert failure["level"] == "WARNING"
    assert failure["message"].startswith(f"Upstream tool call failed: tool=search upstream=list_documents url={dead_url}")


SIGNAL_PROCESS = r"""
import asyncio, json, signal, socket, sys
from tavo_core.adapters.mcp import MCPServerAdapter, MCPToolAdapterConfig

upstream_url, port = sys.argv[1], int(sys.argv[2])

def own_sigterm(signum, frame):
    print("OWN SIGTERM", flush=True)

def serve_handler_in_force():
    return getattr(signal.getsignal(signal.SIGTERM), "__name__", "") == "_on_shutdown_signal"

async def announce():
    while not serve_handler_in_force():
        await asyncio.sleep(0.005)
    print("READY", flush=True)
    while serve_handler_in_force():
        await asyncio.sleep(0.005)
    print("STOPPING", flush=True)

def refused():
    try:
        socket.create_connection(("127.0.0.1", port), timeout=30).close()
    except ConnectionRefusedError:
        return True
    return False

async def main():
    adapter = MCPServerAdapter(upstream_url, [MCPToolAdapterConfig(name="ping", upstream_tool="ping", description="Ping.")])
    before = signal.getsignal(signal.SIGTERM), signal.getsignal(signal.SIGINT)
    watcher = asyncio.create_task(announce())
    print("SERVING", flush=True)
    try:
        await adapter.serve(port=port)
        outcome = "returned"
    except asyncio.CancelledError:
        outcome = "cancelled"
    watcher.cancel()
    after = signal.getsignal(signal.SIGTERM), signal.getsignal(signal.SIGINT)
    restored = after[0] is before[0] and after[1] is before[1]
    print("ENDED " + json.dumps({"outcome": outcome, "restored": restored, "refused": refused()}), flush=True)

signal.signal(signal.SIGTERM, own_sigterm)
try:
    asyncio.run(main())
except KeyboardInterrupt:
    print("KEYBOARD INTERRUPT", flush=True)
"""


@pytest.mark.parametrize("signum", [signal.SIGTERM, signal.SIGINT], ids=["SIGTERM", "SIGINT"])
@pytest.mark.parametrize("when", [0.0, 0.45, 0.55, "serving", "stopping"])
def test_a_signal_at_any_moment_leaves_the_handlers_as_they_were(upstream_url, signum, when, free_port):
    """`when`: seconds after serve was called (the web server starts inside serve's start-up wait), once
    serve's handlers are in force, or a second signal once serve has begun to stop."""
    process = AdapterProcess(SIGNAL_PROCESS, upstream_url, free_port())
    try:
        process.wait_for("SERVING")
        if when in ("serving", "stopping"):
            process.wait_for("READY")
        else:
            time.sleep(when)  # the moment is what the case is about
        process.proc.send_signal(signum)
        if when == "stopping":
            process.wait_for("STOPPING")
            process.proc.send_signal(signum)
        line = process.wait_for("ENDED", "OWN SIGTERM")
        if line == "OWN SIGTERM" and when != "stopping":
            # The signal came before serve's handlers were in force and met the one before them; serve
            # goes on until a signal reaches its own handler.
            assert signum == signal.SIGTERM and not isinstance(when, str)
            if "READY" not in process.lines:
                process.wait_for("READY")
            process.proc.send_signal(signal.SIGTERM)
            line = process.wait_for("ENDED")
        elif not line.startswith("ENDED"):
            line = process.wait_for("ENDED")
        ended = json.loads(line.removeprefix("ENDED "))
        assert ended == {"outcome": ended["outcome"], "restored": True, "refused": True}
        assert ended["outcome"] in ("returned", "cancelled")
        process.finish()
    finally:
        process.close()


# ---- a handler installed outside Python ----------------------------------------------------------------

OUTSIDE_HANDLER_PROCESS = r"""
import asyncio, json, os, signal, sys, time
sys.path.insert(0, sys.argv[1])
import _rt_test
from tavo_core.adapters.mcp import MCPServerAdapter

port, ending = int(sys.argv[2]), sys.argv[3]
# SIGTERM goes to a C handler. The interpreter reads the handlers in force when its signal module starts,
# as an embedded interpreter's does at start-up: started again now, it finds one it cannot name (None).
_rt_test.install_c_signal_handler(signal.SIGTERM)
del sys.modules["_signal"]
import _signal
assert signal.getsignal(signal.SIGTERM) is None

def own_int(signum, frame):
    print("OWN SIGINT", flush=True)

signal.signal(signal.SIGINT, own_int)

def c_handler_gets(count):
    os.kill(os.getpid(), signal.SIGTERM)
    deadline = time.monotonic() + 30
    while _rt_test.c_signals_received() < count and time.monotonic() < deadline:
        time.sleep(0.001)
    return _rt_test.c_signals_received() == count

async def main():
    serving = asyncio.create_task(MCPServerAdapter("http://127.0.0.1:1/mcp", []).serve(port=port))
    while getattr(signal.getsignal(signal.SIGINT), "__name__", "") != "_on_shutdown_signal":
        await asyncio.sleep(0.01)
    during = {"sigterm": repr(signal.getsignal(signal.SIGTERM)), "c_handler": c_handler_gets(1)}
    if ending == "SIGINT":
        os.kill(os.getpid(), signal.SIGINT)
    else:
        serving.cancel()
    try:
        await serving
        outcome = "returned"
    except asyncio.CancelledError:
        outcome = "cancelled"
    except BaseException as e:
        outcome = repr(e)
    return during, outcome

during, outcome = asyncio.run(main())
print(json.dumps({
    "during": during,
    "outcome": outcome,
    "sigint_back": signal.getsignal(signal.SIGINT) is own_int,
    "sigterm_after": repr(signal.getsignal(signal.SIGTERM)),
    "c_handler_after": c_handler_gets(2),
}), flush=True)
"""


@pytest.mark.parametrize("ending", ["cancel", "SIGINT"])
def test_a_handler_python_cannot_put_back_is_left_alone(ending, free_port):
    """A signal whose handler was installed outside Python gets no handler of serve's: it stays the C
    handler's while serve runs and after, and serve ends as it does otherwise."""
    proc = run_python(OUTSIDE_HANDLER_PROCESS, argv=(RT_TEST_DIR, free_port(), ending), timeout=DEADLINE)
    report = json.loads(proc.stdout.splitlines()[-1])
    # A signal may end serve by its return when the task group swallows the cancellation.
    assert report["outcome"] in (("cancelled",) if ending == "cancel" else ("cancelled", "returned"))
    assert report == {
        "during": {"sigterm": "None", "c_handler": True},
        "outcome": report["outcome"],
        "sigint_back": True,
        "sigterm_after": "None",
        "c_handler_after": True,
    }
    assert "OWN SIGINT" not in proc.stdout


# ---- what the caller's objects run in the middle of a call -------------------------------------------

URL_CUT_BY_ITS_OWN_METHODS = """
    import asyncio
    from tavo_core.adapters.mcp import MCPServerAdapter, MCPToolAdapterConfig

    class Netloc(str):
        def rpartition(self, sep):  # not the (head, sep, tail) of str
            return "xyz"

    class Url(str):  # the same text, cut into parts by methods of its own
        def lstrip(self, chars=None):
            return self

        def replace(self, old, new, count=-1):
            return self

        def __getitem__(self, index):
            part = str.__getitem__(self, index)
            if not isinstance(index, slice):
                return part
            return Netloc(part) if index.start == 2 else Url(part)

    def run(url_type):
        route = MCPToolAdapterConfig(name="t", upstream_tool="u", description="d")
        adapter = MCPServerAdapter(url_type("//user:s3cr3t@127.0.0.1:9/mcp"), [route])
        try:
            asyncio.run(adapter._build_tool_handler(route)())
        except Exception as e:  # no scheme: the client refuses it before connecting
            return type(e).__name__, str(e)
"""

NAMES_THAT_LOOK_AT_EVERY_LIST = """
    import gc, inspect
    from tavo_core.adapters.mcp import MCPServerAdapter, MCPToolAdapterConfig

    class Name(str):
        def isidentifier(self):  # reads every list that starts with a Parameter
            for o in gc.get_objects():
                if type(o) is list and o and isinstance(o[0], inspect.Parameter):
                    list(o)
            return str.isidentifier(self)

    def run(name_type):
        route = MCPToolAdapterConfig(name="t", upstream_tool="u", description="d")
        route.input_mapping = {"a": "A", name_type("b"): "B"}
        handler = MCPServerAdapter("http://127.0.0.1:9/mcp", [route])._build_tool_handler(route)
        return str(handler.__signature__)
"""


@pytest.mark.parametrize(
    "source, hostile",
    [
        (URL_CUT_BY_ITS_OWN_METHODS, "Url"),  # the credential mask parses the URL's text
        (NAMES_THAT_LOOK_AT_EVERY_LIST, "Name"),  # the signature's parameters are made
    ],
)
def test_a_str_subclass_gives_what_its_text_gives(source, hostile):
    assert native_outcome(source, hostile) == python_outcome(source, str)
