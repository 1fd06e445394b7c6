// tavo_core.event.hook.json_stringify_event_hook: replaces a map value by its JSON text.
#include "runtime/classes.h"
#include "runtime/async_method.h"

namespace {

/// `isinstance(value, dict)`, without the `__class__` look-up for the plain texts and bytes of most events.
bool is_dict(PyObject* value) {
    if (PyDict_Check(value)) return true;
    if (PyUnicode_CheckExact(value) || PyBytes_CheckExact(value)) return false;
    return rt::isinstance(value, (PyObject*)&PyDict_Type);
}

/// `event.value`: a validated Event keeps its fields in its instance dict, read there without the
/// model class's attribute hooks; anything else goes through getattr.
rt::Ref event_value(PyObject* globals, PyObject* event) {
    rt::Ref event_cls = rt::load_global(globals, RT_ID("Event"));
    if ((PyObject*)Py_TYPE(event) == event_cls.get()) {
        rt::Ref d = rt::Ref::steal(PyObject_GenericGetDict(event, nullptr));
        PyObject* v;
        if (PyDict_GetItemRef(d.get(), RT_ID("value"), &v) < 0) rt::throw_error();
        if (v) return rt::Ref::steal(v);
    }
    return rt::getattr(event, RT_ID("value"));
}

rt::Ref stringify(PyObject* globals, PyObject* event) {
    rt::Ref value = event_value(globals, event);
    if (is_dict(value.get())) {
        rt::Ref json = rt::load_global(globals, RT_ID("json"));
        rt::Ref dumps = rt::getattr(json.get(), RT_ID("dumps"));
        rt::Ref text = rt::call(dumps.get(), {value.get()});
        rt::setattr(event, RT_ID("value"), text.get());
    }
    return rt::Ref::borrow(event);
}

rt::Async stringify_body(rt::Ref globals, rt::Ref event) { co_return stringify(globals.get(), event.get()); }

/// The awaited result of `__call__`, for native callers (the body never suspends).
rt::Ref json_call_now(rt::Call& c) { return stringify(c.globals(), c[1]); }

rt::Ref json_call(rt::Call& c) {
    return rt::to_python(stringify_body(rt::Ref::borrow(c.globals()), rt::Ref::borrow(c[1])), c);
}

}  // namespace

RT_MODULE(tavo_core_event_hook_json_stringify_event_hook, "tavo_core.event.hook.json_stringify_event_hook",
          "Defines an event hook to JSON stringify the event value.") {
    m.bind_import("json");
    rt::Ref BaseEventHook = m.bind_from("tavo_core.event.hook.event_hook", "BaseEventHook");
    rt::Ref Event = m.bind_from("tavo_core.schema", "Event");

    rt::ClassBuilder b(m, "JSONStringifyEventHook", {BaseEventHook.get()});
    b.doc("An event hook to JSON stringify the event value.");
    b.method("__call__", {{"self"}, {"event", rt::ParamKind::Pos, {}, Event}}, json_call,
             {.doc = "JSON stringifies the event value when it is a dictionary.\n\n"
                     "Args:\n"
                     "    event (Event): The event to apply the hook to.\n\n"
                     "Returns:\n"
                     "    Event: The event after the hook is applied.",
              .is_async = true,
              .returns = Event,
              .eager = json_call_now});
    b.build();
}
