// tavo_core.adapters.mcp: re-exports the MCP server adapter and its route and error types.
#include "runtime/module.h"

RT_MODULE(tavo_core_adapters_mcp, "tavo_core.adapters.mcp",
          "MCP server adapter exposing tools of an upstream MCP server under new names.") {
    m.bind_from("tavo_core.adapters.mcp.mcp_server_adapter", "MCPServerAdapter");
    m.bind_from("tavo_core.adapters.mcp.mcp_server_adapter", "MCPToolAdapterConfig");
    m.bind_from("tavo_core.adapters.mcp.mcp_server_adapter", "UpstreamToolError");
    m.set("__all__", rt::list({RT_ID("MCPServerAdapter"), RT_ID("MCPToolAdapterConfig"), RT_ID("UpstreamToolError")}));
}
