// tavo_core.event.hook: the event hooks package.
#include "runtime/module.h"

RT_MODULE(tavo_core_event_hook, "tavo_core.event.hook",
          "Defines the event hooks module used throughout the Gen AI applications.") {
    m.bind_from("tavo_core.event.hook.json_stringify_event_hook", "JSONStringifyEventHook");
    // The package re-exports the JSON stringify hook, and __all__ limits star imports to that
    // name.
    m.set("__all__", rt::list({RT_ID("JSONStringifyEventHook")}));
}
