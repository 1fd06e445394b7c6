// tavo_core.event: the import point of EventEmitter and Messenger.
#include "runtime/module.h"

RT_MODULE(tavo_core_event, "tavo_core.event",
          "Modules concerning the event handling system used throughout the Gen AI applications.") {
    // First: the messenger module imports EventEmitter from this package while it is still initialising.
    m.bind_from("tavo_core.event.event_emitter", "EventEmitter");
    m.bind_from("tavo_core.event.messenger", "Messenger");
    m.set("__all__", rt::list({RT_ID("EventEmitter"), RT_ID("Messenger")}));
}
