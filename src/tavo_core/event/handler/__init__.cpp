// tavo_core.event.handler: the concrete event handlers under one import path.
#include "runtime/module.h"

// Exposes ConsoleEventHandler, PrintEventHandler and StreamEventHandler under one import path by
// re-binding each from its own submodule, and lists exactly these three names in __all__ for star
// imports.
RT_MODULE(tavo_core_event_handler, "tavo_core.event.handler",
          "Modules concerning the event handler modules used throughout the Gen AI applications.") {
    m.bind_from("tavo_core.event.handler.console_event_handler", "ConsoleEventHandler");
    m.bind_from("tavo_core.event.handler.print_event_handler", "PrintEventHandler");
    m.bind_from("tavo_core.event.handler.stream_event_handler", "StreamEventHandler");
    m.set("__all__", rt::list({RT_ID("ConsoleEventHandler"), RT_ID("PrintEventHandler"), RT_ID("StreamEventHandler")}));
}
