// tavo_core.adapters: the package of the tool converters and the MCP server adapter.
#include "runtime/module.h"

RT_MODULE(tavo_core_adapters, "tavo_core.adapters", "Adapters for external formats.") {
    // Interim: binds from_google_function and from_langchain_tool from tavo_core.adapters.tool, and lists
    // them in __all__, once that package is built.
    m.set("__all__", rt::list());
}
