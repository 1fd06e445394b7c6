// tavo_core.schema: the package facade of the schema modules.
#include "runtime/module.h"

RT_MODULE(tavo_core_schema, "tavo_core.schema",
          "Modules concerning the schemas used throughout the Gen AI applications.") {
    // Interim: re-exports the records built so far; the others join in the order of the full facade.
    m.bind_from("tavo_core.schema.component", "Component");
    m.bind_from("tavo_core.schema.component", "main");
    m.bind_from("tavo_core.schema.dynamic_component", "DynamicComponent");
    m.bind_from("tavo_core.schema.dynamic_component", "Lazy");
    m.bind_from("tavo_core.schema.event", "Event");
    m.bind_from("tavo_core.schema.tool", "Tool");
    m.bind_from("tavo_core.schema.tool", "load_mcp_tools");
    m.bind_from("tavo_core.schema.tool", "tool");
    m.set("__all__", rt::list({RT_ID("Component"), RT_ID("DynamicComponent"), RT_ID("Event"), RT_ID("Lazy"),
                               RT_ID("Tool"), RT_ID("load_mcp_tools"), RT_ID("main"), RT_ID("tool")}));
}
