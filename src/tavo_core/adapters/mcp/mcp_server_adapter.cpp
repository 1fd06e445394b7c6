// tavo_core.adapters.mcp.mcp_server_adapter: an MCP server that forwards its tools to an upstream MCP server.
#include "mcp_server_adapter/mcp_server_adapter.h"
#include "runtime/dict_walk.h"
#include "runtime/async_method.h"
#include "runtime/classes.h"
#include "runtime/with.h"
#include "runtime/iter.h"
#include <optional>
#include <vector>

using rt::Call;
using rt::Error;
using rt::ParamKind;
using rt::FrameRef;
using rt::Ref;
using tavo::mcp_adapter::call_on_each;
using tavo::mcp_adapter::CredentialMask;
using tavo::mcp_adapter::listen;
using tavo::mcp_adapter::remove_after;
using tavo::mcp_adapter::serve_web;

namespace {

// ---- MCPToolAdapterConfig --------------------------------------------------------------------------------

Ref default_transform_output(Call& c) {
    // Returns the empty str at once when `result.content` is falsy (None or an empty list).
    // Otherwise it keeps the `text` of each TextContent item and joins them with line feeds.
    // Example: content [TextContent "a", an image item, TextContent "b"] gives "a\nb".
    PyObject* result = c[0];
    Ref content = rt::getattr(result, RT_ID("content"));
    if (!rt::truthy(content.get())) return Ref::borrow(Py_GetConstantBorrowed(Py_CONSTANT_EMPTY_STR));
    Ref TextContent = c.global(RT_ID("TextContent"));
    std::vector<Ref> texts;  // held here while the items' code runs
    auto keep = [&](PyObject* item) {
        // Items that are not TextContent are skipped. An isinstance check that itself fails raises
        // through rt::check.
        if (!rt::check(PyObject_IsInstance(item, TextContent.get()))) return;
        texts.push_back(rt::getattr(item, RT_ID("text")));
    };
    // Only an exact list takes this indexed path; list subclasses and other iterables go through
    // their own iterator below.
    if (PyList_CheckExact(content.get())) {
        // As the list iterator walks it: the length is read again at every step.
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(content.get()); i++) {
            // The borrowed item is turned into a held reference, so it stays alive even if reading
            // its `text` runs code that shrinks the list.
            Ref item = Ref::borrow(PyList_GET_ITEM(content.get(), i));
            keep(item.get());
        }
    } else {
        Ref it = Ref::steal(PyObject_GetIter(content.get()));
        while (rt::Ref item = rt::next(it.get())) keep(item.get());
    }
    // Interned once and kept for the life of the process as the join separator.
    static PyObject* newline = rt::intern("\n");
    Ref parts = rt::list_of(std::move(texts));
    // PyUnicode_Join needs every kept text to be a str; any other value makes the join raise
    // TypeError.
    return Ref::steal(PyUnicode_Join(newline, parts.get()));
}

// The KeyError text carries the key's repr: key 'q' gives "Missing required parameter 'q'".
[[noreturn]] void raise_missing(PyObject* key) {
    Ref text = Ref::steal(PyUnicode_FromFormat("Missing required parameter %R", key));
    rt::raise_exc(rt::call(PyExc_KeyError, {text.get()}).get());
}

/// Both maps plain dicts: walked in place, as their iterators would.
Ref upstream_args_of_dicts(PyObject* mapping, PyObject* exposed) {
    // First pass: every key of the mapping must be among the exposed arguments. So a missing one
    // raises before any output is built.
    rt::walk_dict(mapping, [&](PyObject* key, PyObject*) {
        if (!rt::check(PyDict_Contains(exposed, key))) raise_missing(key);
        return true;
    });
    Ref out = rt::dict();
    // Second pass walks the exposed arguments in their order. Each one the mapping names is stored
    // under its upstream name, and the rest are dropped. Example: mapping {"q": "query"} with
    // exposed {"q": 1, "x": 2} gives {"query": 1}.
    rt::walk_dict(exposed, [&](PyObject* key, PyObject* value) {
        PyObject* found;
        // When PyDict_GetItemRef finds the key it hands a new reference through `found`, which the
        // next line takes over.
        if (rt::check(PyDict_GetItemRef(mapping, key, &found))) {
            Ref upstream_name = Ref::steal(found);
            // Two exposed names mapped to one upstream name leave the later one's value in `out`,
            // in exposed order.
            rt::check(PyDict_SetItem(out.get(), upstream_name.get(), value));
        }
        return true;
    });
    return out;
}

// `c[1]` is the call's exposed-argument mapping. The result is a new dict keyed by upstream names,
// with the same rules on both paths: every mapping key is required, and unmapped arguments are
// dropped.
Ref get_upstream_args(Call& c) {
    PyObject* self = c[0];
    PyObject* exposed = c[1];
    Ref mapping = rt::getattr(self, RT_ID("input_mapping"));
    // A falsy input_mapping (None or empty) acts as an empty dict. Then nothing is required and
    // every argument is dropped, giving {}.
    if (!rt::truthy(mapping.get())) mapping = rt::dict();
    // The in-place dict walk is used only when both are exact dicts. Subclasses and other mappings
    // take the protocol path below.
    if (PyDict_CheckExact(mapping.get()) && PyDict_CheckExact(exposed))
        return upstream_args_of_dicts(mapping.get(), exposed);
    {
        // Iterating the mapping yields its keys. `in` on the exposed mapping tests its keys, so
        // this matches the first pass of the dict path.
        Ref keys = Ref::steal(PyObject_GetIter(mapping.get()));
        while (rt::Ref key = rt::next(keys.get()))
            if (!rt::check(PySequence_Contains(exposed, key.get()))) raise_missing(key.get());
    }
    Ref out = rt::dict();
    // Each item of `exposed.items()` is unpacked as `name, value`. An item that is not two long
    // raises, as Python unpacking would.
    Ref items = rt::call_method(exposed, RT_ID("items"));
    Ref it = Ref::steal(PyObject_GetIter(items.get()));
    while (rt::Ref item = rt::next(it.get())) {
        Ref pair = rt::unpack(item.get(), 2);
        PyObject* name = PyTuple_GET_ITEM(pair.get(), 0);
        PyObject* value = PyTuple_GET_ITEM(pair.get(), 1);
        // The `name in mapping` test decides whether `mapping[name]` is read at all, so unmapped
        // names never raise here.
        if (!rt::check(PySequence_Contains(mapping.get(), name))) continue;
        Ref upstream_name = Ref::steal(PyObject_GetItem(mapping.get(), name));
        rt::check(PyDict_SetItem(out.get(), upstream_name.get(), value));
    }
    return out;
}

// ---- UpstreamToolError -----------------------------------------------------------------------------------

// closure: the class cell
Ref upstream_error_init(Call& c) {
    // The positional arguments are tool_name, upstream_tool and message, and the keyword-only
    // cause follows. All three names are kept as attributes before the base class sees the
    // composed text.
    PyObject* self = c[0];
    rt::setattr(self, RT_ID("tool_name"), c[1]);
    rt::setattr(self, RT_ID("upstream_tool"), c[2]);
    rt::setattr(self, RT_ID("message"), c[3]);
    Ref shown = Ref::steal(PyObject_Format(c[3], nullptr));
    // The message goes through format() and the upstream name through repr. Example: "search" with
    // "timeout" gives "Upstream tool 'search' failed: timeout".
    Ref text = Ref::steal(PyUnicode_FromFormat("Upstream tool %R failed: %U", c[2], shown.get()));
    // The class cell stands in for the zero-argument super(), so the composed text becomes the
    // exception's only argument, also in subclasses.
    Ref base = rt::super(c.state<rt::ClassCell>().cls.get(), self);
    rt::call_method(base.get(), RT_ID("__init__"), {text.get()});
    // `__cause__` is set only for a cause that is not None. Setting it from Python's side also
    // suppresses the shown context.
    if (c[4] != Py_None) rt::setattr(self, RT_ID("__cause__"), c[4]);
    return rt::none();
}

// ---- network failures ------------------------------------------------------------------------------------

bool is_network_error(PyObject* exc, PyObject* listed, PyObject* transport) {
    // Counts the module's listed error types or httpx.TransportError, including their subclasses.
    return rt::isinstance(exc, listed) || rt::isinstance(exc, transport);
}

/// Collects the leaves of an exception group into `leaves`; false as soon as one is no network error.
bool network_leaves(PyObject* group, PyObject* listed, PyObject* transport, std::vector<Ref>& leaves) {
    // Bounds recursion depth for deeply nested groups. Too deep a nesting raises instead of
    // overflowing the C stack.
    rt::RecursionGuard guard(" while reading an exception group");
    Ref members = rt::getattr(group, RT_ID("exceptions"));
    Ref it = Ref::steal(PyObject_GetIter(members.get()));
    while (rt::Ref member = rt::next(it.get())) {
        // BaseExceptionGroup also covers ExceptionGroup, so nested groups of either kind are
        // flattened into `leaves`.
        if (rt::isinstance(member.get(), PyExc_BaseExceptionGroup)) {
            if (!network_leaves(member.get(), listed, transport, leaves)) return false;
        } else if (is_network_error(member.get(), listed, transport)) {
            leaves.push_back(std::move(member));
        } else {
            // A single leaf that is no network error makes the whole group count as none. The
            // caller then ignores the leaves gathered so far.
            return false;
        }
    }
    return true;
}

/// The network failure that `exc` reports, or null when it is none. Besides the module's listed error
/// types, the HTTP client's transport errors count; the client transport runs its requests in a task
/// group, so they usually arrive as a group, which counts when all its leaves do. A group of one leaf
/// reports that leaf.
Ref network_failure(PyObject* exc, PyObject* globals) {
    // Both error sets are looked up on every call, so the module's `_UPSTREAM_NETWORK_ERRORS` is
    // read as it stands at that moment.
    Ref listed = rt::load_global(globals, RT_ID("_UPSTREAM_NETWORK_ERRORS"));
    Ref httpx = rt::import("httpx");
    Ref transport = rt::getattr(httpx.get(), RT_ID("TransportError"));
    // A plain network error is reported as itself, without looking into it as a group.
    if (is_network_error(exc, listed.get(), transport.get())) return Ref::borrow(exc);
    if (!rt::isinstance(exc, PyExc_BaseExceptionGroup)) return Ref();
    std::vector<Ref> leaves;  // held here: the instance tests and the groups' attributes run any code
    if (!network_leaves(exc, listed.get(), transport.get(), leaves)) return Ref();
    // A group with no leaves at all reports no network failure.
    if (leaves.empty()) return Ref();
    // Example: a group holding only an httpx.ReadError reports the ReadError, so its own text
    // reaches the log and the UpstreamToolError.
    if (leaves.size() == 1) return std::move(leaves[0]);
    // With two or more network leaves the group itself is reported.
    return Ref::borrow(exc);
}

// ---- the forwarded call ----------------------------------------------------------------------------------

/// Inside the connection: one client session, its initialisation and the tool call.
rt::Async session_exchange(Ref read, Ref write, Ref config, Ref upstream_args, Ref globals) {
    // Opens `ClientSession(read, write)` as an async context manager. It awaits `initialize()`
    // before `call_tool(upstream_tool, upstream_args)`, and the call needs that order.
    FrameRef ClientSession = rt::load_global(globals.get(), RT_ID("ClientSession"));
    FrameRef cm = rt::call(ClientSession.get(), {read.get(), write.get()});
    rt::AsyncWith scope;
    FrameRef entering = scope.enter(cm);
    FrameRef session = co_await entering;
    // Any error from initialising or calling is caught and handed to the session's exit, as an
    // `async with` body would hand it.
    std::optional<Error> failure;
    FrameRef result;
    try {
        FrameRef initializing = rt::call_method(session.get(), RT_ID("initialize"));
        co_await initializing;
        FrameRef tool = rt::getattr(config.get(), RT_ID("upstream_tool"));
        FrameRef calling = rt::call_method(session.get(), RT_ID("call_tool"), {tool.get(), upstream_args.get()});
        Ref r = co_await calling;
        result = std::move(r);
    } catch (Error& e) {
        failure = e;
    }
    co_await scope.leave(failure);
    // `result` is unset only when an error was caught and the exit did not raise it again. In that
    // case None is returned.
    co_return result ? result : rt::none();
}

/// One new upstream connection for one call.
rt::Async upstream_exchange(Ref url, Ref config, Ref upstream_args, Ref globals) {
    // `streamable_http_client(url)` is entered as a context manager for this one call, so no
    // connection is shared between calls.
    FrameRef connect = rt::load_global(globals.get(), RT_ID("streamable_http_client"));
    FrameRef cm = rt::call(connect.get(), {url.get()});
    rt::AsyncWith scope;
    FrameRef entering = scope.enter(cm);
    FrameRef streams = co_await entering;
    std::optional<Error> failure;
    FrameRef result;
    try {
        // The entered value must hold exactly three items. Only the first two, the read and write
        // streams, are used.
        FrameRef unpacked = rt::unpack(streams.get(), 3);
        FrameRef read = Ref::borrow(PyTuple_GET_ITEM(unpacked.get(), 0));
        FrameRef write = Ref::borrow(PyTuple_GET_ITEM(unpacked.get(), 1));
        // The session runs inside the connection's try, so its errors pass through the
        // connection's exit before they reach the handler.
        Ref r = co_await session_exchange(read, write, config, upstream_args, globals);
        result = std::move(r);
    } catch (Error& e) {
        failure = e;
    }
    co_await scope.leave(failure);
    co_return result ? result : rt::none();
}

/// The name of the error's type as a traceback shows it: "httpx.ReadError", "TimeoutError".
Ref type_name(PyObject* error) {
    // Example: a TimeoutError gives "TimeoutError". An error from another module gives
    // "module.QualName".
    Ref type = Ref::borrow((PyObject*)Py_TYPE(error));  // held: reading its names may run Python code
    Ref module = rt::getattr(type.get(), RT_ID("__module__"));
    Ref qualname = rt::getattr(type.get(), RT_ID("__qualname__"));
    // A `__module__` that is not a str is treated like builtins: only the qualified name is shown.
    if (!PyUnicode_Check(module.get()) || PyUnicode_EqualToUTF8(module.get(), "builtins"))
        return rt::pystr(qualname.get());
    return Ref::steal(PyUnicode_FromFormat("%S.%S", module.get(), qualname.get()));
}

/// "Upstream tool call failed: ..." at WARNING, then UpstreamToolError from the network error.
[[noreturn]] void raise_upstream_failure(PyObject* adapter, PyObject* config, PyObject* caught, PyObject* error,
                                         PyObject* globals, PyObject* masking) {
    // Logs the failure with the route's names and the masked upstream URL. It then raises
    // UpstreamToolError, whose message is the error's text. `caught` is what was actually caught,
    // while `error` may be one leaf of it.
    Ref logger = rt::getattr(adapter, RT_ID("_logger"));
    Ref name = rt::getattr(config, RT_ID("name"));
    Ref upstream = rt::getattr(config, RT_ID("upstream_tool"));
    Ref url = rt::getattr(adapter, RT_ID("mcp_url"));
    // The URL in the log line goes through the masking, so user info and query do not appear in
    // the warning.
    Ref shown_url = tavo::mcp_adapter::redacted_url(masking, adapter, url.get());
    // An error without text (a connection closed by the peer) is named by its type instead.
    Ref text = rt::pystr(error);
    // For an error whose str() is non-empty, the logger formats the error object, giving that same
    // text. For an empty one, both the log and the message use the type name.
    Ref shown_error = PyUnicode_GET_LENGTH(text.get()) ? Ref::borrow(error) : type_name(error);
    if (!PyUnicode_GET_LENGTH(text.get())) text = shown_error;
    // The %s fields are left to the logger to fill in, so formatting happens only if the record is
    // emitted.
    static PyObject* format = rt::intern("Upstream tool call failed: tool=%s upstream=%s url=%s error=%s");
    {
        // Logging runs with `caught` as the exception being handled, as it would inside the except
        // block. Handlers that read the current exception then see it.
        rt::HandledScope handling(caught);
        rt::call_method(logger.get(), RT_ID("warning"),
                        {format, name.get(), upstream.get(), shown_url.get(), shown_error.get()});
    }
    Ref UpstreamToolError = rt::load_global(globals, RT_ID("UpstreamToolError"));
    Ref exc = rt::call(UpstreamToolError.get(), {name.get(), upstream.get(), text.get()});
    // Raised while the caught error is handled, as `raise ... from error` in its except block.
    rt::HandledScope handling(caught);
    // With the scope set, the new error's context is the caught one and its cause the network
    // error. The two differ when a group of one leaf was caught.
    rt::raise_from(exc.get(), error);
}

// The forwarded call runs in this order: rename the arguments, mask the URL, exchange with
// upstream, then unmask. After that it sorts failures: network errors become UpstreamToolError,
// other errors pass unchanged, and an `isError` result becomes UpstreamToolError. Success runs the
// route's transform.
rt::Async tool_handler_body(Ref adapter, Ref config, Ref kwargs, Ref globals, Ref masking) {
    // The arguments are renamed before any connection is opened, so a missing argument raises
    // KeyError without touching upstream.
    FrameRef upstream_args = rt::call_method(config.get(), RT_ID("get_upstream_args"), {kwargs.get()});
    FrameRef transform = rt::getattr(config.get(), RT_ID("transport_output_func"));
    FrameRef url = rt::getattr(adapter.get(), RT_ID("mcp_url"));
    CredentialMask mask;
    // The mask is in force for the whole exchange, and remove_after takes it off on success and
    // failure alike.
    mask.install(masking.get(), adapter.get(), url.get());
    std::optional<Error> failure;
    FrameRef result;
    try {
        Ref r = co_await upstream_exchange(url, config, upstream_args, globals);
        result = std::move(r);
    } catch (Error& e) {
        failure = e;
    }
    remove_after(mask, failure);
    if (failure) {
        // Any error that is no network failure, cancellation included, is raised again unchanged.
        Ref error = network_failure(failure->value(), globals.get());
        if (!error) throw *failure;
        raise_upstream_failure(adapter.get(), config.get(), failure->value(), error.get(), globals.get(),
                               masking.get());
    }
    // An upstream result that reports an error does not go through the route's transform. Its
    // texts are read with the class's default_transform_output instead.
    Ref is_error = rt::getattr(result.get(), RT_ID("isError"));
    if (rt::truthy(is_error.get())) {
        Ref cls = rt::load_global(globals.get(), RT_ID("MCPToolAdapterConfig"));
        Ref message = rt::call_method(cls.get(), RT_ID("default_transform_output"), {result.get()});
        // Example: an error result with no text items gives the message "Unknown error".
        if (!rt::truthy(message.get())) message = rt::str("Unknown error");
        Ref UpstreamToolError = rt::load_global(globals.get(), RT_ID("UpstreamToolError"));
        Ref name = rt::getattr(config.get(), RT_ID("name"));
        Ref upstream = rt::getattr(config.get(), RT_ID("upstream_tool"));
        Ref exc = rt::call(UpstreamToolError.get(), {name.get(), upstream.get(), message.get()});
        // Raised without a cause, since nothing was caught here.
        rt::raise_exc(exc.get());
    }
    // The transform's return value is the tool's result and is not awaited.
    Ref out = rt::call(transform.get(), {result.get()});
    co_return out;
}

/// What one tool handler forwards to, and the module's masking.
struct ToolHandler : rt::State<ToolHandler> {
    // The adapter and route this handler forwards for, and the masking object shared with serve.
    Ref adapter, config, masking;
    ToolHandler(PyObject* a, PyObject* c, PyObject* m)
        : adapter(Ref::borrow(a)), config(Ref::borrow(c)), masking(Ref::borrow(m)) {}
    auto refs() { return std::tie(adapter, config, masking); }
};

// The coroutine is named after the handler as the server renamed it, as a Python function's is.
Ref tool_handler(Call& c) {
    // `c[0]` is the `**kwargs` dict of exposed arguments. The module globals are passed so the
    // body looks its names up at call time.
    ToolHandler& s = c.state<ToolHandler>();
    return rt::to_python(tool_handler_body(s.adapter, s.config, Ref::borrow(c[0]), Ref::borrow(c.globals()), s.masking),
                         c);
}

// ---- MCPServerAdapter ------------------------------------------------------------------------------------

Ref adapter_init(Call& c) {
    // Stores the three arguments. The logger is named after the instance's actual class, so a
    // subclass logs under its own name.
    PyObject* self = c[0];
    rt::setattr(self, RT_ID("mcp_url"), c[1]);
    rt::setattr(self, RT_ID("tool_configs"), c[2]);
    rt::setattr(self, RT_ID("server_name"), c[3]);
    Ref LoggerManager = c.global(RT_ID("LoggerManager"));
    Ref manager = rt::call(LoggerManager.get());
    Ref type = Ref::borrow((PyObject*)Py_TYPE(self));
    Ref class_name = rt::getattr(type.get(), RT_ID("__name__"));
    Ref logger = rt::call_method(manager.get(), RT_ID("get_logger"), {class_name.get()});
    rt::setattr(self, RT_ID("_logger"), logger.get());
    return rt::none();
}

Ref build_tool_handler(Call& c) {
    PyObject* self = c[0];
    PyObject* config = c[1];
    // The handler takes only `**kwargs` and is async. Its closure holds the adapter, this route
    // and the class-level masking object that `c.closure()` gives.
    Ref handler = rt::function(c, "MCPServerAdapter._build_tool_handler.<locals>.tool_handler",
                               {{"kwargs", ParamKind::VarKw}}, tool_handler,
                               {.is_async = true, .closure = rt::make_state<ToolHandler>(self, config, c.closure())});
    // Setting `__signature__` makes inspect.signature report the mapping's keys as parameters,
    // even though the function itself only takes `**kwargs`.
    Ref mapping = rt::getattr(config, RT_ID("input_mapping"));
    // The keys as list(mapping.keys()) takes them, and the parameters, held here while each Parameter's
    // code runs; the parameters are made into a list only once all exist.
    const std::vector<Ref> keys = rt::items_of(rt::call_method(mapping.get(), RT_ID("keys")).get());
    Ref inspect = c.global(RT_ID("inspect"));
    Ref Any = c.global(RT_ID("Any"));
    Ref Parameter = rt::getattr(inspect.get(), RT_ID("Parameter"));
    Ref kind = rt::getattr(Parameter.get(), RT_ID("POSITIONAL_OR_KEYWORD"));
    std::vector<Ref> params;
    params.reserve(keys.size());
    Ref annotations = rt::dict();
    for (const Ref& key : keys) {
        // Each key becomes a positional-or-keyword parameter annotated Any. A key that is not a
        // str or not a valid identifier makes inspect.Parameter raise.
        Ref p = rt::call(Parameter.get(), {key.get(), kind.get()}, {{"annotation", Any.get()}});
        Ref pname = rt::getattr(p.get(), RT_ID("name"));
        // The annotations dict mirrors the signature, one Any per parameter name.
        rt::check(PyDict_SetItem(annotations.get(), pname.get(), Any.get()));
        params.push_back(std::move(p));
    }
    Ref Signature = rt::getattr(inspect.get(), RT_ID("Signature"));
    Ref signature = rt::call(Signature.get(), {rt::list_of(std::move(params)).get()});
    rt::setattr(handler.get(), RT_ID("__signature__"), signature.get());
    rt::setattr(handler.get(), RT_ID("__annotations__"), annotations.get());
    Ref name = rt::getattr(config, RT_ID("name"));
    // Only `__name__` follows the route's exposed name, and `__qualname__` keeps the nested name
    // given above.
    rt::setattr(handler.get(), RT_ID("__name__"), name.get());
    return handler;
}

// Registers routes in the order tool_configs iterates them. Each handler is built, then passed
// through `mcp.tool(name=..., description=...)`, and the decorator's return value is not kept.
Ref register_tools(Call& c) {
    PyObject* self = c[0];
    PyObject* mcp = c[1];
    Ref configs = rt::getattr(self, RT_ID("tool_configs"));
    Ref it = Ref::steal(PyObject_GetIter(configs.get()));
    while (rt::Ref config = rt::next(it.get())) {
        Ref handler = rt::call_method(self, RT_ID("_build_tool_handler"), {config.get()});
        Ref name = rt::getattr(config.get(), RT_ID("name"));
        Ref description = rt::getattr(config.get(), RT_ID("description"));
        Ref tool = rt::getattr(mcp, RT_ID("tool"));
        Ref decorator = rt::call(tool.get(), {}, {{"name", name.get()}, {"description", description.get()}});
        rt::call(decorator.get(), {handler.get()});
    }
    return rt::none();
}

/// What the shutdown signal handler ends: the serving loop's wait.
struct Shutdown : rt::State<Shutdown> {
    // The loop that owns the future and the future whose cancellation ends serve's wait.
    Ref loop, future;
    Shutdown(PyObject* l, PyObject* f) : loop(Ref::borrow(l)), future(Ref::borrow(f)) {}
    auto refs() { return std::tie(loop, future); }
};

Ref on_shutdown_signal(Call& c) {
    // Python runs signal handlers between the loop's own steps, possibly while it sleeps in select():
    // the cancellation is handed over through the loop's thread-safe entry, which also wakes it.
    Shutdown& s = c.state<Shutdown>();
    // signum and frame are ignored. A later signal schedules cancel again, which does nothing to a
    // future that is already done.
    Ref cancel = rt::getattr(s.future.get(), RT_ID("cancel"));
    rt::call_method(s.loop.get(), RT_ID("call_soon_threadsafe"), {cancel.get()});
    return rt::none();
}

/// The server task: the FastMCP server, its listening sockets and the group that runs it.
struct ServerTask : rt::State<ServerTask> {
    // Everything the server task needs: the server to run, the sockets it serves on and the group
    // whose scope it cancels.
    Ref mcp, sockets, task_group;
    ServerTask(PyObject* m, PyObject* s, PyObject* g)
        : mcp(Ref::borrow(m)), sockets(Ref::borrow(s)), task_group(Ref::borrow(g)) {}
    auto refs() { return std::tie(mcp, sockets, task_group); }
};

/// Serves until cancelled. A web server that stops on its own also ends the wait for a signal, so that
/// `serve` never waits for a server that is gone.
rt::Async run_server(rt::Args c) {
    ServerTask& s = c.state<ServerTask>();
    FrameRef mcp = s.mcp, sockets = s.sockets, task_group = s.task_group;
    FrameRef globals = Ref::borrow(c.globals());
    // When serve_web returns normally, the group's scope is cancelled, which ends the signal wait.
    // If it raises, the error goes to the task group instead and this cancel is not reached.
    co_await serve_web(mcp, sockets, globals);
    Ref scope = rt::getattr(task_group.get(), RT_ID("cancel_scope"));
    rt::call_method(scope.get(), RT_ID("cancel"));
    co_return rt::none();
}

/// Installs `handler` for `signum` and gives the handler it replaced; or, without installing it, null when
/// Python cannot put the one in force back (`getsignal` gives None for a handler installed outside
/// Python, by an embedding host or a C extension): that signal stays the other handler's.
Ref replace_handler(PyObject* signal_mod, PyObject* signum, PyObject* handler) {
    // `signal.signal` returns the handler it replaced, which is what the caller keeps for
    // restoring. It raises ValueError off the main thread.
    Ref current = rt::call_method(signal_mod, RT_ID("getsignal"), {signum});
    if (current.is_none()) return Ref();
    return rt::call_method(signal_mod, RT_ID("signal"), {signum, handler});
}

/// Puts the handlers in force before `serve` installed its own back, SIGTERM first; both are tried. A
/// null handler is one `serve` did not replace.
void restore_signals(PyObject* signal_mod, PyObject* old_sigterm, PyObject* old_sigint) {
    // Sets SIGTERM back before SIGINT. A failure on one does not stop the other, and only the
    // first failure is raised, after both were tried.
    Ref sigterm = rt::getattr(signal_mod, RT_ID("SIGTERM"));
    Ref sigint = rt::getattr(signal_mod, RT_ID("SIGINT"));
    std::optional<Error> failure;
    if (old_sigterm) {
        try {
            rt::call_method(signal_mod, RT_ID("signal"), {sigterm.get(), old_sigterm});
        } catch (Error& e) {
            failure = e;
        }
    }
    if (old_sigint) {
        try {
            rt::call_method(signal_mod, RT_ID("signal"), {sigint.get(), old_sigint});
        } catch (Error& e) {
            if (!failure) failure = e;
        }
    }
    if (failure) throw *failure;
}

/// Steps of `serve` inside its task group: start the server, wait for it to listen, then wait for a
/// signal or a cancellation.
rt::Async serve_in_group(Ref mcp, Ref sockets, Ref task_group, Ref globals) {
    // The module's `__name__` becomes the `__module__` of the two functions made here.
    FrameRef modname = rt::load_global(globals.get(), RT_ID("__name__"));
    // The server task runs in the group beside this coroutine. `start_soon` only schedules it, so
    // the sleep below lets it begin.
    FrameRef server_task = rt::function(modname.get(), globals.get(), "MCPServerAdapter.serve.<locals>.run_server", {},
                                        rt::async_method<run_server>,
                                        {.is_async = true,
                                         .closure = rt::make_state<ServerTask>(mcp.get(), sockets.get(),
                                                                               task_group.get())});
    rt::call_method(task_group.get(), RT_ID("start_soon"), {server_task.get()});

    FrameRef asyncio = rt::load_global(globals.get(), RT_ID("asyncio"));
    FrameRef delay = rt::load_global(globals.get(), RT_ID("_SERVER_STARTUP_DELAY_SEC"));
    // A fixed wait of `_SERVER_STARTUP_DELAY_SEC` seconds comes before the handlers are replaced.
    // A signal during it still goes to the previous handlers.
    FrameRef sleeping = rt::call_method(asyncio.get(), RT_ID("sleep"), {delay.get()});
    co_await sleeping;

    FrameRef Future = rt::getattr(asyncio.get(), RT_ID("Future"));
    // A future of the running loop that is never given a result. Only its cancellation, by the
    // signal handler or the task's own, ends the wait.
    FrameRef shutdown_future = rt::call(Future.get());
    FrameRef loop = rt::call_method(shutdown_future.get(), RT_ID("get_loop"));
    FrameRef handler = rt::function(modname.get(), globals.get(), "MCPServerAdapter.serve.<locals>._on_shutdown_signal",
                                    {{"signum", ParamKind::Pos, {}, rt::str("int")},
                                     {"frame", ParamKind::Pos, {}, rt::str("object")}},
                                    on_shutdown_signal,
                                    {.closure = rt::make_state<Shutdown>(loop.get(), shutdown_future.get()),
                                     .returns = rt::str("None")});

    FrameRef signal_mod = rt::load_global(globals.get(), RT_ID("signal"));
    FrameRef sigterm = rt::getattr(signal_mod.get(), RT_ID("SIGTERM"));
    FrameRef sigint = rt::getattr(signal_mod.get(), RT_ID("SIGINT"));
    // SIGTERM is replaced before SIGINT. If SIGINT fails, SIGTERM alone is put back and the SIGINT
    // error is raised. If that restore also fails, its error is raised with the SIGINT error as
    // context.
    FrameRef old_sigterm = replace_handler(signal_mod.get(), sigterm.get(), handler.get());
    FrameRef old_sigint;
    try {
        old_sigint = replace_handler(signal_mod.get(), sigint.get(), handler.get());
    } catch (Error& e) {
        try {
            restore_signals(signal_mod.get(), old_sigterm.get(), nullptr);
        } catch (Error& inner) {
            rt::chain_context(inner.value(), e.value());
            throw;
        }
        throw;
    }

    std::optional<Error> ended;
    try {
        // Awaiting a cancelled future raises CancelledError, so every way out of this wait lands
        // in `ended`.
        co_await shutdown_future;
    } catch (Error& e) {
        ended = e;
    }
    // The previous handlers come back on every way out of the wait.
    try {
        // The restore runs with the wait's error as the handled one. A restore failure is raised
        // instead of it, with that error as its context.
        rt::HandledScope handling(ended ? ended->value() : nullptr);
        restore_signals(signal_mod.get(), old_sigterm.get(), old_sigint.get());
    } catch (Error& e) {
        if (ended) rt::chain_context(e.value(), ended->value());
        throw;
    }
    if (ended) {
        Ref CancelledError = rt::getattr(asyncio.get(), RT_ID("CancelledError"));
        // On cancellation the group's scope is cancelled too, so the server task stops rather than
        // keeping the group open. Any other error is raised again without cancelling.
        if (ended->matches(CancelledError.get())) {
            Ref scope = rt::getattr(task_group.get(), RT_ID("cancel_scope"));
            rt::HandledScope handling(ended->value());
            rt::call_method(scope.get(), RT_ID("cancel"));
        }
        throw *ended;
    }
    co_return rt::none();
}

/// The task group of `serve`, running the server task beside the wait for a signal.
rt::Async serve_group(Ref mcp, Ref sockets, Ref globals) {
    // The anyio task group is entered as an async context manager. serve_in_group is its body, and
    // the group's exit receives whatever error that body raised.
    FrameRef anyio = rt::load_global(globals.get(), RT_ID("anyio"));
    FrameRef group = rt::call_method(anyio.get(), RT_ID("create_task_group"));
    rt::AsyncWith scope;
    FrameRef entering = scope.enter(group);
    FrameRef task_group = co_await entering;
    std::optional<Error> failure;
    try {
        co_await serve_in_group(mcp, sockets, task_group, globals);
    } catch (Error& e) {
        failure = e;
    }
    co_await scope.leave(failure);
    co_return rt::none();
}

// `serve(self, host, port)`
rt::Async serve(rt::Args c) {
    FrameRef self = c.ref(0), host = c.ref(1), port = c.ref(2);
    FrameRef globals = Ref::borrow(c.globals());
    FrameRef FastMCP = rt::load_global(globals.get(), RT_ID("FastMCP"));
    FrameRef server_name = rt::getattr(self.get(), RT_ID("server_name"));
    // The server gets the adapter's server_name with the given host and port, and every route is
    // registered before anything listens.
    FrameRef mcp = rt::call(FastMCP.get(), {server_name.get()}, {{"host", host.get()}, {"port", port.get()}});
    rt::call_method(self.get(), RT_ID("_register_tools"), {mcp.get()});

    FrameRef host_text = Ref::steal(PyObject_Format(host.get(), nullptr));
    FrameRef port_text = Ref::steal(PyObject_Format(port.get(), nullptr));
    FrameRef line = Ref::steal(PyUnicode_FromFormat("MCP adapter at 'http://%U:%U/mcp'", host_text.get(),
                                                    port_text.get()));
    FrameRef logger = rt::getattr(self.get(), RT_ID("_logger"));
    rt::call_method(logger.get(), RT_ID("info"), {line.get()});

    // While serving, anything in the process that logs the upstream URL (the HTTP client of every
    // forwarded call above all) has its credentials masked.
    FrameRef url = rt::getattr(self.get(), RT_ID("mcp_url"));
    CredentialMask mask;
    // `c.closure()` is the same masking object every tool handler installs with.
    mask.install(c.closure(), self.get(), url.get());
    std::optional<Error> failure;
    FrameRef sockets;
    try {
        // Bound before the task group starts, so that a port in use reaches the caller as the OSError
        // itself, with no signal handler touched and no task started.
        FrameRef bound = co_await listen(mcp, globals);
        sockets = std::move(bound);
        co_await serve_group(mcp, sockets, globals);
    } catch (Error& e) {
        failure = e;
    }
    // The web server closes what it listened on; these are closed whatever became of it.
    if (sockets) {
        try {
            rt::HandledScope handling(failure ? failure->value() : nullptr);
            call_on_each(sockets.get(), RT_ID("close"));
        } catch (Error& e) {
            if (failure) rt::chain_context(e.value(), failure->value());
            failure = e;
        }
    }
    // The mask stays in force until the sockets are closed, and comes off on every outcome before
    // the error is raised.
    remove_after(mask, failure);
    if (failure) throw *failure;
    co_return rt::none();
}

}  // namespace

RT_MODULE(tavo_core_adapters_mcp_mcp_server_adapter, "tavo_core.adapters.mcp.mcp_server_adapter",
          "MCP server adapter: serves tools of an upstream MCP server under new names.\n"
          "\n"
          "MCPServerAdapter exposes one tool per MCPToolAdapterConfig route over Streamable HTTP and forwards\n"
          "each call, its arguments renamed, to a tool of the upstream server over a new connection, turning\n"
          "the upstream result into the exposed tool's result; UpstreamToolError reports an upstream tool that\n"
          "could not be reached or that reported failure.") {
    // Annotations are given as strings throughout, as under postponed evaluation.
    m.bind_from("__future__", "annotations");
    m.bind_import("asyncio");
    m.bind_import("inspect");
    m.bind_import("signal");
    m.bind_from("typing", "Any");
    m.bind_from("typing", "Callable");
    m.bind_import("anyio");
    m.bind_from("mcp.client.session", "ClientSession");
    m.bind_from("mcp.client.streamable_http", "streamable_http_client");
    m.bind_from("mcp.server.fastmcp", "FastMCP");
    m.bind_from("mcp.types", "CallToolResult");
    m.bind_from("mcp.types", "TextContent");
    Ref BaseModel = m.bind_from("pydantic", "BaseModel");
    Ref Field = m.bind_from("pydantic", "Field");
    m.bind_from("tavo_core.logging", "LoggerManager");

    // ConnectionError and TimeoutError both derive from OSError, so every OSError from an exchange
    // counts as a network failure.
    m.set("_UPSTREAM_NETWORK_ERRORS", rt::tuple({PyExc_ConnectionError, PyExc_TimeoutError, PyExc_OSError}));
    // Seconds serve waits after starting the server task before it installs its signal handlers.
    m.set("_SERVER_STARTUP_DELAY_SEC", rt::floating(0.5));

    {
        rt::ClassBuilder b(m, "MCPToolAdapterConfig", {BaseModel.get()});
        b.doc("One route of the MCP server adapter.\n"
              "\n"
              "Attributes:\n"
              "    name (str): Name of the tool as the adapter exposes it.\n"
              "    upstream_tool (str): Name of the tool on the upstream MCP server.\n"
              "    description (str): Description of the exposed tool.\n"
              "    input_mapping (dict[str, Any]): Exposed parameter name to upstream parameter name; its keys are\n"
              "        the parameters of the exposed tool.\n"
              "    transport_output_func (Callable[[CallToolResult], Any]): Turns the upstream result of a\n"
              "        successful call into the exposed tool's result. Defaults to default_transform_output.");
        // The static wrapper lets the function be called through the class or an instance without
        // binding. The same object is also the transport_output_func default.
        Ref transform = b.fn("default_transform_output", {{"result", ParamKind::Pos, {}, rt::str("CallToolResult")}},
                             default_transform_output,
                             {.doc = "Joins the texts of the text items of an MCP tool result with line feeds.\n\n"
                                     "Items of other kinds are left out; a result without content gives the "
                                     "empty text.",
                              .returns = rt::str("str")});
        Ref transform_static = Ref::steal(PyStaticMethod_New(transform.get()));
        b.attr("default_transform_output", transform_static);
        Ref str_ann = rt::str("str");
        b.annotate("name", str_ann);
        b.annotate("upstream_tool", str_ann);
        b.annotate("description", str_ann);
        // `default_factory=dict` gives each route its own empty mapping, so routes never share one
        // dict.
        b.field("input_mapping", rt::str("dict[str, Any]"),
                rt::call(Field.get(), {}, {{"default_factory", (PyObject*)&PyDict_Type}}));
        b.field("transport_output_func", rt::str("Callable[[CallToolResult], Any]"),
                rt::call(Field.get(), {}, {{"default", transform_static.get()}}));
        b.after("get_upstream_args",
                b.fn("get_upstream_args", {{"self"}, {"exposed_args", ParamKind::Pos, {}, rt::str("dict[str, Any]")}},
                     get_upstream_args,
                     {.doc = "Renames the exposed arguments of a call to their upstream names.\n\n"
                             "Arguments whose name the mapping does not hold are dropped.\n\n"
                             "Raises:\n"
                             "    KeyError: If an argument of the mapping is missing.",
                      .returns = rt::str("dict[str, Any]")}));
        b.build();
    }

    {
        // Derives from Exception, so it is caught by `except Exception`. The class cell gives
        // `__init__` its class for super().
        rt::ClassBuilder b(m, "UpstreamToolError", {PyExc_Exception});
        b.doc("Raised when an upstream MCP tool cannot be reached or reports failure.");
        Ref cell = b.class_cell();
        b.method("__init__",
                 {{"self"},
                  {"tool_name", ParamKind::Pos, {}, rt::str("str")},
                  {"upstream_tool", ParamKind::Pos, {}, rt::str("str")},
                  {"message", ParamKind::Pos, {}, rt::str("str")},
                  {"cause", ParamKind::KwOnly, rt::none(), rt::str("Exception | None")}},
                 upstream_error_init, {.closure = cell, .returns = rt::str("None")});
        b.build();
    }

    {
        // What masking keeps between calls, shared by serve and every tool handler.
        Ref masking = tavo::mcp_adapter::make_masking(m);
        rt::ClassBuilder b(m, "MCPServerAdapter");
        b.doc("An MCP server exposing tools of an upstream MCP server under new names.\n"
              "\n"
              "Every route exposes one tool whose parameters are the keys of the route's input mapping; a call\n"
              "is forwarded to the route's upstream tool over a new Streamable HTTP connection, with its\n"
              "arguments renamed, and the upstream result becomes the tool's result through the route's\n"
              "transform.");
        // `server_name` is keyword-only and defaults to "mcp-adapter". It names the FastMCP server
        // that serve creates.
        b.method("__init__",
                 {{"self"},
                  {"mcp_url", ParamKind::Pos, {}, rt::str("str")},
                  {"tool_configs", ParamKind::Pos, {}, rt::str("list[MCPToolAdapterConfig]")},
                  {"server_name", ParamKind::KwOnly, rt::str("mcp-adapter"), rt::str("str")}},
                 adapter_init, {.returns = rt::str("None")});
        b.method("_build_tool_handler", {{"self"}, {"config", ParamKind::Pos, {}, rt::str("MCPToolAdapterConfig")}},
                 build_tool_handler,
                 {.doc = "Makes the handler of one route: an async function taking the exposed arguments by "
                         "keyword, with the route's parameters as its signature.",
                  .closure = masking,
                  .returns = rt::str("Callable[..., Any]")});
        b.method("_register_tools", {{"self"}, {"mcp", ParamKind::Pos, {}, rt::str("FastMCP")}}, register_tools,
                 {.doc = "Registers one tool per route on the server.", .returns = rt::str("None")});
        // The class-level masking object is the closure of both `_build_tool_handler` and `serve`.
        // That is how the handlers and the serving share it.
        b.method("serve",
                 {{"self"},
                  {"host", ParamKind::KwOnly, rt::str("127.0.0.1"), rt::str("str")},
                  {"port", ParamKind::KwOnly, rt::integer(7777), rt::str("int")}},
                 rt::async_method<serve>,
                 {.doc = "Serves the routes over Streamable HTTP until cancelled.\n\n"
                         "SIGTERM and SIGINT cancel the serving once the server has started; the previous "
                         "signal handlers are then put back. A signal whose handler was installed outside "
                         "Python, which Python cannot put back, is left to that handler. Must run on the main "
                         "thread's event loop. The port is released when serving ends; a port in use, or a "
                         "host without an address to listen on, ends it at once with OSError. While serving, "
                         "log records show the upstream URL's user info and query masked.",
                  .is_async = true,
                  .closure = masking,
                  .returns = rt::str("None")});
        b.build();
    }
}
