// tavo_core.event.hook.json_stringify_event_hook: replaces a map value by its JSON text.
#include "runtime/classes.h"
#include "runtime/coro.h"

namespace {

rt::Async stringify(rt::Ref globals, rt::Ref event) {
    rt::Ref value = rt::getattr(event.get(), RT_ID("value"));
    if (PyDict_Check(value.get()) || rt::isinstance(value.get(), (PyObject*)&PyDict_Type)) {
        rt::Ref json = rt::load_global(globals.get(), RT_ID("json"));
        rt::Ref dumps = rt::getattr(json.get(), RT_ID("dumps"));
        rt::Ref text = rt::call(dumps.get(), {value.get()});
        rt::setattr(event.get(), RT_ID("value"), text.get());
    }
    co_return event;
}

rt::Ref json_call(rt::Call& c) {
    return rt::to_python(stringify(rt::Ref::borrow(c.globals()), rt::Ref::borrow(c[1])), RT_ID("__call__"),
                         RT_ID("JSONStringifyEventHook.__call__"));
}

}  // namespace

RT_MODULE(tavo_core_event_hook_json_stringify_event_hook, "tavo_core.event.hook.json_stringify_event_hook",
          "Defines an event hook to JSON stringify the event value.") {
    m.bind_import("json");
    rt::Ref BaseEventHook = m.bind_from("tavo_core.event.hook.event_hook", "BaseEventHook");
    rt::Ref Event = m.bind_from("tavo_core.schema", "Event");

    rt::ClassBuilder b(m, "JSONStringifyEventHook", {BaseEventHook.get()});
    b.doc("An event hook to JSON stringify the event value.");
    b.method("__call__", {{"self"}, {"event", rt::Kind::Pos, {}, Event}}, json_call,
             {.doc = "JSON stringifies the event value when it is a dictionary.\n\n"
                     "Args:\n"
                     "    event (Event): The event to apply the hook to.\n\n"
                     "Returns:\n"
                     "    Event: The event after the hook is applied.",
              .is_async = true,
              .returns = Event});
    b.build();
}
