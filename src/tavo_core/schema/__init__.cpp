// tavo_core.schema: the package facade of the schema modules.
//
// Its first import, tavo_core.schema.chunk, reaches tavo_core.utils.repr, so the tavo_core.utils facade
// runs inside it; every module of either layer therefore imports the other layer by module path only.
// The names are bound after their modules load, so `tool` is the decorator, hiding the submodule.
#include "runtime/module.h"

RT_MODULE(tavo_core_schema, "tavo_core.schema",
          "Modules concerning the schemas used throughout the Gen AI applications.") {
    m.bind_from("tavo_core.schema.chunk", {"Chunk"});
    m.bind_from("tavo_core.schema.component", {"Component", "main"});
    m.bind_from("tavo_core.schema.context_config", {"ContextConfig"});
    m.bind_from("tavo_core.schema.dynamic_component", {"DynamicComponent", "Lazy"});
    m.bind_from("tavo_core.schema.event", {"Event"});
    m.bind_from("tavo_core.schema.graph", {"Edge", "Graph", "Node"});
    m.bind_from("tavo_core.schema.tool", {"Tool", "load_mcp_tools", "tool"});

    m.set_all({"Chunk", "Component", "ContextConfig", "DynamicComponent", "Edge", "Event", "Graph", "Lazy", "Node",
               "Tool", "load_mcp_tools", "main", "tool"});
}
