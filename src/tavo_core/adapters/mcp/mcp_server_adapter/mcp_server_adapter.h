// The MCP server adapter's serving machinery, one concern per file; mcp_server_adapter.cpp uses it.
#pragma once
#include "runtime/coro.h"
#include "runtime/module.h"
#include "runtime/py.h"
#include <initializer_list>
#include <optional>
#include <vector>

namespace tavo::mcp_adapter {

/// Calls the method `name` with `args` on every object of `objects`, all of them even when one fails; then
/// raises the first failure. A list is walked as a for statement walks it (the code called may change it).
inline void call_on_each(PyObject* objects, PyObject* name, std::initializer_list<PyObject*> args = {}) {
    std::optional<rt::Error> failure;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(objects); i++) {
        rt::Ref object = rt::Ref::borrow(PyList_GET_ITEM(objects, i));
        try {
            rt::call_method(object.get(), name, args);
        } catch (rt::Error& e) {
            if (!failure) failure = e;
        }
    }
    if (failure) throw *failure;
}
inline void call_on_each(const std::vector<rt::Ref>& objects, PyObject* name,
                         std::initializer_list<PyObject*> args = {}) {
    std::optional<rt::Error> failure;
    for (const rt::Ref& object : objects) {
        try {
            rt::call_method(object.get(), name, args);
        } catch (rt::Error& e) {
            if (!failure) failure = e;
        }
    }
    if (failure) throw *failure;
}

// ---- credentials in log records (credential_mask.cpp) -----------------------------------------------

/// What the module keeps for masking between calls, shared by `serve` and every tool handler: each
/// adapter's masked forms of its URL (computed once per adapter and URL), and the one log filter that
/// masks the URLs of every mask in force, on the root logger's handlers while any is.
rt::Ref make_masking(const rt::Module& m);

/// The upstream URL `url` of `adapter` as logged: its user info and query, which may carry credentials,
/// read "***". `masking` is the module's (make_masking).
rt::Ref redacted_url(PyObject* masking, PyObject* adapter, PyObject* url);

/// Masks the upstream URL's credentials in the records that the root logger's handlers receive, from
/// install() to remove(): the HTTP client under the MCP client logs every request's URL, and errors of
/// the exchange carry it in their text. A filter on those handlers sees what every logger propagates to
/// them; levels and handlers stay as they are. However many masks are in force, each handler carries one
/// filter.
class CredentialMask {
public:
    CredentialMask() = default;
    CredentialMask(const CredentialMask&) = delete;
    CredentialMask& operator=(const CredentialMask&) = delete;
    ~CredentialMask();
    /// Puts the mask of `adapter`'s `url` in force when it has user info or a query.
    void install(PyObject* masking, PyObject* adapter, PyObject* url);
    /// Ends it; the last mask in force takes the filter off the handlers it was put on (all of them, even
    /// when one refuses).
    void remove();

private:
    rt::FrameRef masking_, needles_;  // kept across the awaits of a forwarded call
};

/// Runs `mask.remove()` after a block that may have failed, as a `finally` clause: an error of the
/// clean-up replaces the block's, which becomes its context.
void remove_after(CredentialMask& mask, std::optional<rt::Error>& failure);

// ---- the web server (web_server.cpp) ----------------------------------------------------------------

/// Listening sockets for the host and port of the FastMCP server `mcp`'s settings, one per address the
/// name resolves to that this host can bind (a list). A port in use, or a name without any address this
/// host can bind, is an OSError. `globals` are the module's.
rt::Async listen(rt::Ref mcp, rt::Ref globals);

/// The web server under `mcp`'s Streamable HTTP app, on the listening `sockets`: ends when the web server
/// ends on its own; on cancellation stops it and closes its listeners before the cancellation goes on.
rt::Async serve_web(rt::Ref mcp, rt::Ref sockets, rt::Ref globals);

}  // namespace tavo::mcp_adapter
