// tavo_core.adapters: the package of adapters for outside tool formats and servers.
#include "runtime/module.h"

// The MCP server adapter package below this one is imported by its own dotted name only: this body
// takes the tool converters and nothing of it.
RT_MODULE(tavo_core_adapters, "tavo_core.adapters", "Adapters for external formats.") {
    m.bind_from("tavo_core.adapters.tool", "from_google_function");
    m.bind_from("tavo_core.adapters.tool", "from_langchain_tool");
    m.set("__all__", rt::list({RT_ID("from_google_function"), RT_ID("from_langchain_tool")}));
}
