// tavo_core.adapters.tool: the converters of outside tool definitions into Tool records.
#include "runtime/module.h"

RT_MODULE(tavo_core_adapters_tool, "tavo_core.adapters.tool", "Tool adapters for external formats.") {
    m.bind_from("tavo_core.adapters.tool.google_adk", "from_google_function");
    m.bind_from("tavo_core.adapters.tool.langchain", "from_langchain_tool");
    m.bind_from("tavo_core.adapters.tool.mcp", "from_mcp_tool");
    m.set("__all__", rt::list({RT_ID("from_langchain_tool"), RT_ID("from_google_function"), RT_ID("from_mcp_tool")}));
}
