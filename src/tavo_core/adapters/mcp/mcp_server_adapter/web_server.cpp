// The MCP server adapter's web server: FastMCP's Streamable HTTP app served until cancelled, then stopped
// with its port released.
#include "mcp_server_adapter.h"
#include "runtime/iter.h"
#include "runtime/module.h"
#include "runtime/with.h"

namespace tavo::mcp_adapter {

using rt::Error;
using rt::FrameRef;
using rt::Ref;

namespace {

/// How long connections still open when the web server stops may take to finish (the MCP sessions have
/// ended by then, so they normally close at once) before their requests are cancelled.
constexpr double kStopGraceSec = 5.0;

/// A listening socket on the address of one `getaddrinfo` entry, or null when this host cannot have an
/// address of that family (the family unsupported, or the address not assigned, as ::1 where IPv6 is turned
/// off while `localhost` still names it): passed over as the event loop's own servers pass it over, with
/// the refusal kept in `skipped`.
Ref bind_listener(PyObject* create_server, PyObject* info, std::optional<Error>& skipped) {
    Ref fields = rt::unpack(info, 5);
    try {
        return rt::call(create_server, {PyTuple_GET_ITEM(fields.get(), 4)},
                        {{"family", PyTuple_GET_ITEM(fields.get(), 0)}});
    } catch (Error& e) {
        if (!e.matches(PyExc_OSError)) throw;
        Ref code = rt::getattr(e.value(), RT_ID("errno"));
        Ref errno_mod = rt::import("errno");
        bool unavailable = false;
        for (PyObject* name : {RT_ID("EADDRNOTAVAIL"), RT_ID("EAFNOSUPPORT")}) {
            Ref value = rt::getattr_opt(errno_mod.get(), name);
            if (value && rt::check(PyObject_RichCompareBool(code.get(), value.get(), Py_EQ))) unavailable = true;
        }
        if (!unavailable) throw;
        skipped = e;
        return Ref();
    }
}

/// Stops new connections at once (every listener of the web server closed, even when one refuses) and
/// tells the web server to stop.
void stop_listening(PyObject* web) {
    rt::setattr(web, RT_ID("should_exit"), Py_True);
    Ref servers = rt::getattr_opt(web, RT_ID("servers"));
    if (!servers) return;
    call_on_each(rt::items_of(servers.get()), RT_ID("close"));
}

/// Releases the port whatever became of the web server: its listeners and the sockets bound for it, all
/// of them closed even when one refuses; then the first refusal is raised.
void close_listeners(PyObject* web, PyObject* sockets) {
    std::optional<Error> failure;
    try {
        stop_listening(web);
    } catch (Error& e) {
        failure = e;
    }
    try {
        call_on_each(sockets, RT_ID("close"));
    } catch (Error& e) {
        if (!failure) failure = e;
    }
    if (failure) throw *failure;
}

/// Waits for the stopping web server, shielded from the cancellation that stops it; a further cancellation
/// of this task does not cut the wait short either, so that no listener outlives `serve`. The web server
/// bounds its own stop (kStopGraceSec).
rt::Async finish_web(Ref serving, Ref globals) {
    FrameRef anyio = rt::load_global(globals.get(), RT_ID("anyio"));
    FrameRef asyncio = rt::load_global(globals.get(), RT_ID("asyncio"));
    FrameRef CancelledError = rt::getattr(asyncio.get(), RT_ID("CancelledError"));
    FrameRef CancelScope = rt::getattr(anyio.get(), RT_ID("CancelScope"));
    FrameRef shield_cm = rt::call(CancelScope.get(), {}, {{"shield", Py_True}});
    rt::With shield;
    shield.enter(shield_cm);
    std::optional<Error> failure;
    for (;;) {
        bool again = false;
        try {
            FrameRef waiting = rt::call_method(asyncio.get(), RT_ID("shield"), {serving.get()});
            co_await waiting;
        } catch (Error& e) {
            Ref done = rt::call_method(serving.get(), RT_ID("done"));
            if (e.matches(CancelledError.get()) && !rt::truthy(done.get())) again = true;
            else failure = e;
        }
        if (!again) break;
    }
    if (failure) {
        if (!shield.exit(*failure)) throw *failure;
    } else {
        shield.exit();
    }
    co_return rt::none();
}

/// One listening socket per distinct entry of `infos` (`dict.fromkeys(infos)`) that this host can bind, as
/// a list. The entries and the sockets are held here while binding runs any code; all sockets bound are
/// closed when one entry fails.
Ref bind_all(PyObject* socket_mod, PyObject* infos) {
    Ref fromkeys = rt::getattr((PyObject*)&PyDict_Type, RT_ID("fromkeys"));
    Ref unique = rt::call(fromkeys.get(), {infos});
    const std::vector<Ref> entries = rt::items_of(unique.get());
    Ref create_server = rt::getattr(socket_mod, RT_ID("create_server"));
    std::vector<Ref> sockets;
    std::optional<Error> skipped;
    try {
        for (const Ref& info : entries) {
            rt::check_signals();
            if (Ref sock = bind_listener(create_server.get(), info.get(), skipped)) sockets.push_back(std::move(sock));
        }
        // No address of the name could be bound: the last refusal says why.
        if (sockets.empty() && skipped) throw *skipped;
    } catch (Error& e) {
        try {
            rt::HandledScope handling(e.value());
            call_on_each(sockets, RT_ID("close"));
        } catch (Error&) {}
        throw;
    }
    return rt::list_of(std::move(sockets));
}

}  // namespace

// Bound before the web server starts, so that a port in use is an OSError of `serve` itself rather than
// the web server's exit from the process.
rt::Async listen(Ref mcp, Ref globals) {
    FrameRef settings = rt::getattr(mcp.get(), RT_ID("settings"));
    FrameRef host = rt::getattr(settings.get(), RT_ID("host"));
    FrameRef port = rt::getattr(settings.get(), RT_ID("port"));
    FrameRef asyncio = rt::load_global(globals.get(), RT_ID("asyncio"));
    FrameRef loop = rt::call_method(asyncio.get(), RT_ID("get_running_loop"));
    FrameRef socket_mod = rt::import("socket");
    FrameRef stream = rt::getattr(socket_mod.get(), RT_ID("SOCK_STREAM"));
    FrameRef passive = rt::getattr(socket_mod.get(), RT_ID("AI_PASSIVE"));
    // An empty host means every interface, as for the event loop's own servers.
    FrameRef host_arg = host;
    if (!rt::truthy(host_arg.get())) host_arg = rt::none();
    FrameRef getaddrinfo = rt::getattr(loop.get(), RT_ID("getaddrinfo"));
    FrameRef resolving = rt::call(getaddrinfo.get(), {host_arg.get(), port.get()},
                                  {{"type", stream.get()}, {"flags", passive.get()}});
    Ref infos = co_await resolving;
    // A name without any address would leave a server listening nowhere, for ever.
    if (!rt::truthy(infos.get())) rt::raise(PyExc_OSError, "getaddrinfo(%R) returned empty list", host.get());
    co_return bind_all(socket_mod.get(), infos.get());
}

/// The web server under FastMCP's Streamable HTTP app, run here rather than through the SDK's runner so
/// that it can be stopped: the SDK's runner, once cancelled, leaves its listener serving, installs signal
/// handlers of its own and exits the process when the port is taken. Ends when the web server ends on its
/// own; on cancellation stops it (no new connections, the MCP sessions ended, the connections closed) and
/// waits for that before the cancellation goes on.
rt::Async serve_web(Ref mcp, Ref sockets, Ref globals) {
    FrameRef settings = rt::getattr(mcp.get(), RT_ID("settings"));
    FrameRef host = rt::getattr(settings.get(), RT_ID("host"));
    FrameRef port = rt::getattr(settings.get(), RT_ID("port"));
    FrameRef level = rt::getattr(settings.get(), RT_ID("log_level"));
    FrameRef log_level = rt::call_method(level.get(), RT_ID("lower"));
    FrameRef app = rt::call_method(mcp.get(), RT_ID("streamable_http_app"));
    FrameRef uvicorn = rt::import("uvicorn");
    FrameRef Config = rt::getattr(uvicorn.get(), RT_ID("Config"));
    // The app's lifespan only runs its session manager, which is run below so that the sessions end
    // before the web server waits for its connections.
    FrameRef off = rt::str("off");
    FrameRef grace = rt::floating(kStopGraceSec);
    FrameRef config = rt::call(Config.get(), {app.get()},
                               {{"host", host.get()},
                                {"port", port.get()},
                                {"log_level", log_level.get()},
                                {"lifespan", off.get()},
                                {"timeout_graceful_shutdown", grace.get()}});
    FrameRef Server = rt::getattr(uvicorn.get(), RT_ID("Server"));
    FrameRef web = rt::call(Server.get(), {config.get()});
    // Signals are serve's: the web server installs no handlers of its own.
    FrameRef contextlib = rt::import("contextlib");
    FrameRef nullcontext = rt::getattr(contextlib.get(), RT_ID("nullcontext"));
    rt::setattr(web.get(), RT_ID("capture_signals"), nullcontext.get());

    std::optional<Error> failure;
    FrameRef serving;
    try {
        FrameRef manager = rt::getattr(mcp.get(), RT_ID("session_manager"));
        FrameRef running = rt::call_method(manager.get(), RT_ID("run"));
        rt::AsyncWith sessions;
        FrameRef entering = sessions.enter(running);
        co_await entering;
        std::optional<Error> ended;
        try {
            FrameRef serve_fn = rt::getattr(web.get(), RT_ID("serve"));
            FrameRef coro = rt::call(serve_fn.get(), {}, {{"sockets", sockets.get()}});
            FrameRef asyncio = rt::load_global(globals.get(), RT_ID("asyncio"));
            FrameRef loop = rt::call_method(asyncio.get(), RT_ID("get_running_loop"));
            // A task of its own, so that a cancellation of this one reaches it only as the request to stop.
            serving = rt::call_method(loop.get(), RT_ID("create_task"), {coro.get()});
            FrameRef waiting = rt::call_method(asyncio.get(), RT_ID("shield"), {serving.get()});
            co_await waiting;
        } catch (Error& e) {
            ended = e;
        }
        try {
            rt::HandledScope handling(ended ? ended->value() : nullptr);
            stop_listening(web.get());
        } catch (Error& e) {
            if (ended) rt::chain_context(e.value(), ended->value());
            ended = e;
        }
        // Leaving the session manager ends the sessions, and with them their open streams.
        co_await sessions.leave(ended);
    } catch (Error& e) {
        failure = e;
    }
    if (serving) {
        try {
            co_await finish_web(serving, globals);
        } catch (Error& e) {
            if (failure) rt::chain_context(e.value(), failure->value());
            failure = e;
        }
    }
    try {
        rt::HandledScope handling(failure ? failure->value() : nullptr);
        close_listeners(web.get(), sockets.get());
    } catch (Error& e) {
        if (failure) rt::chain_context(e.value(), failure->value());
        failure = e;
    }
    if (failure) throw *failure;
    co_return rt::none();
}

}  // namespace tavo::mcp_adapter
