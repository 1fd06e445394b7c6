// The MCP server adapter's serving machinery, one concern per file; mcp_server_adapter.cpp uses it.
#pragma once
#include "runtime/coro.h"
#include "runtime/py.h"
#include <optional>

namespace tavo::mcp_adapter {

// ---- credentials in log records (credential_mask.cpp) -----------------------------------------------

/// Masks the upstream URL's credentials in the records that the root logger's handlers receive, from
/// install() to remove(): the HTTP client under the MCP client logs every request's URL. A filter on
/// those handlers sees what every logger propagates to them; levels and handlers stay as they are.
class CredentialMask {
public:
    CredentialMask() = default;
    CredentialMask(const CredentialMask&) = delete;
    CredentialMask& operator=(const CredentialMask&) = delete;
    ~CredentialMask();
    /// Puts the filter on the root logger's handlers when `url` has user info or a query; `globals` are
    /// the module's, for the filter function.
    void install(PyObject* url, PyObject* globals);
    /// Takes the filter off the handlers it was put on (all of them, even when one refuses).
    void remove();

private:
    rt::FrameRef filter_, handlers_;  // kept across the awaits of a forwarded call
};

/// Runs `mask.remove()` after a block that may have failed, as a `finally` clause: an error of the
/// clean-up replaces the block's, which becomes its context.
void remove_after(CredentialMask& mask, std::optional<rt::Error>& failure);

// ---- the web server (web_server.cpp) ----------------------------------------------------------------

/// The web server under the FastMCP server `mcp`'s Streamable HTTP app, on the host and port of its
/// settings: ends when the web server ends on its own; on cancellation stops it and releases the port
/// before the cancellation goes on. A port in use is an OSError. `globals` are the module's.
rt::Async serve_web(rt::Ref mcp, rt::Ref globals);

}  // namespace tavo::mcp_adapter
