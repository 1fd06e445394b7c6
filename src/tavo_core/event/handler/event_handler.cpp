// tavo_core.event.handler.event_handler: the abstract base of event handlers and the shared colour map.
#include "runtime/classes.h"
#include "runtime/async_method.h"
#include "runtime/iter.h"

namespace {

// Defines the abstract base for event handlers, together with the module-level DEFAULT_COLOR_MAP
// and DEFAULT_COLOR. base_init resolves name (falling back to the class name) and color_map
// (falling back to DEFAULT_COLOR_MAP), then fetches a logger keyed by that name. Subclasses must
// run it before emitting, because the helpers read color_map. _get_rich_color strips event-type
// suffixes and looks up a colour, and _get_repr_event builds a display copy of an event with bytes
// values replaced. emit is abstract, while close is an async no-op with an eager variant.
rt::Ref base_init(rt::Call& c) {
    PyObject* self = c[0];
    PyObject* name = c[1];
    PyObject* color_map = c[2];
    // Truthiness test: an empty string counts as no name, so "" also falls back to the class name.
    if (rt::truthy(name)) {
        rt::setattr(self, RT_ID("name"), name);
    } else {
        // Py_TYPE(self) is the runtime class, so a ConsoleEventHandler built without a name is
        // named "ConsoleEventHandler".
        rt::Ref cls_name = rt::getattr((PyObject*)Py_TYPE(self), RT_ID("__name__"));
        rt::setattr(self, RT_ID("name"), cls_name.get());
    }
    // An empty dict also falls back to the defaults. The fallback stores the module's
    // DEFAULT_COLOR_MAP object itself, so mutating one instance's color_map changes it for every
    // instance using the default.
    if (rt::truthy(color_map)) {
        rt::setattr(self, RT_ID("color_map"), color_map);
    } else {
        rt::Ref defaults = c.global(RT_ID("DEFAULT_COLOR_MAP"));
        rt::setattr(self, RT_ID("color_map"), defaults.get());
    }
    // Must follow the name assignment, since the logger is requested under the resolved name.
    rt::Ref manager_cls = c.global(RT_ID("LoggerManager"));
    rt::Ref manager = rt::call(manager_cls.get());
    rt::Ref own_name = rt::getattr(self, RT_ID("name"));
    rt::Ref logger = rt::call_method(manager.get(), RT_ID("get_logger"), {own_name.get()});
    rt::setattr(self, RT_ID("_logger"), logger.get());
    return rt::none();
}

// Eager counterpart of close; like the coroutine, it does nothing and returns None.
rt::Ref base_close_now(rt::Call& c) { return rt::none(); }

rt::Ref get_rich_color(rt::Call& c) {
    rt::Ref value = rt::Ref::borrow(c[1]);
    rt::Ref suffixes = c.global(RT_ID("EventTypeSuffix"));
    rt::Ref it = rt::Ref::steal(PyObject_GetIter(suffixes.get()));
    // Suffixes are stripped one after another in EventTypeSuffix iteration order, so stripping one
    // can expose another. removesuffix leaves the value unchanged when it does not end with that
    // suffix.
    while (rt::Ref suffix = rt::next(it.get()))
        value = rt::call_method(value.get(), RT_ID("removesuffix"), {suffix.get()});
    rt::Ref color_map = rt::getattr(c[0], RT_ID("color_map"));
    rt::Ref fallback = c.global(RT_ID("DEFAULT_COLOR"));
    // Types missing from color_map get DEFAULT_COLOR, which is "white".
    return rt::call_method(color_map.get(), RT_ID("get"), {value.get(), fallback.get()});
}

rt::Ref get_repr_event(rt::Call& c) {
    PyObject* event = c[1];
    rt::Ref copy_fn = rt::getattr(event, RT_ID("model_copy"));
    // Deep copy, so replacing value below never alters the caller's event.
    rt::Ref repr_event = rt::call(copy_fn.get(), {}, {{"deep", Py_True}});
    rt::Ref value = rt::getattr(repr_event.get(), RT_ID("value"));
    // Bytes values, including bytes subclasses, are not shown as raw data; other values pass
    // through unchanged.
    if (PyBytes_Check(value.get()) || rt::isinstance(value.get(), (PyObject*)&PyBytes_Type)) {
        rt::Ref type = rt::getattr(event, RT_ID("type"));
        rt::Ref type_lower = rt::call_method(type.get(), RT_ID("lower"));
        rt::Ref value_type = rt::getattr(event, RT_ID("value_type"));
        rt::Ref value_type_lower = rt::call_method(value_type.get(), RT_ID("lower"));
        // %S uses str() of each part, so type "CODE" with value_type "IMAGE" yields
        // "bytes:<code_image>\n".
        rt::Ref text = rt::Ref::steal(PyUnicode_FromFormat("bytes:<%S_%S>\n", type_lower.get(),
                                                           value_type_lower.get()));
        rt::setattr(repr_event.get(), RT_ID("value"), text.get());
    }
    return repr_event;
}

}  // namespace

RT_MODULE(tavo_core_event_handler_event_handler, "tavo_core.event.handler.event_handler",
          "Defines an abstract base class for all event handlers used throughout the Gen AI applications.") {
    rt::Ref ABC = m.bind_from("abc", "ABC");
    rt::Ref abstractmethod = m.bind_from("abc", "abstractmethod");
    rt::Ref EventType = m.bind_from("tavo_core.constants", "EventType");
    m.bind_from("tavo_core.constants", "EventTypeSuffix");
    rt::Ref Event = m.bind_from("tavo_core.schema", "Event");
    m.bind_from("tavo_core.utils", "LoggerManager");

    // Keys are EventType members rather than plain strings; five types get colours, and all others
    // use DEFAULT_COLOR.
    rt::Ref colors = rt::dict();
    for (auto [member, color] : {std::pair{"ACTIVITY", "bright_blue"},
                                 {"CODE", "bright_red"},
                                 {"REFERENCE", "bright_green"},
                                 {"STATUS", "grey78"},
                                 {"THINKING", "bright_yellow"}}) {
        rt::Ref key = rt::getattr(EventType.get(), member);
        rt::Ref value = rt::str(color);
        rt::check(PyDict_SetItem(colors.get(), key.get(), value.get()));
    }
    m.set("DEFAULT_COLOR_MAP", colors);
    m.set("DEFAULT_COLOR", rt::str("white"));

    // Annotation objects str | None and dict[str, str] | None for the __init__ signature.
    PyObject* str_t = (PyObject*)&PyUnicode_Type;
    rt::Ref optional_str = rt::Ref::steal(PyNumber_Or(str_t, Py_None));
    rt::Ref str_str = rt::Ref::steal(Py_GenericAlias((PyObject*)&PyDict_Type, rt::tuple({str_t, str_t}).get()));
    rt::Ref optional_map = rt::Ref::steal(PyNumber_Or(str_str.get(), Py_None));

    rt::ClassBuilder b(m, "BaseEventHandler", {ABC.get()});
    b.doc("An abstract base class for all event handlers used throughout the Gen AI applications.\n\n"
          "Attributes:\n"
          "    name (str): The name assigned to the event handler.\n"
          "    color_map (dict[str, str]): The dictionary that maps certain event types to their corresponding "
          "colors in Rich format.");
    b.method("__init__",
             {{"self"},
              {"name", rt::ParamKind::Pos, rt::none(), optional_str},
              {"color_map", rt::ParamKind::Pos, rt::none(), optional_map}},
             base_init,
             {.doc = "Initializes a new instance of the BaseEventHandler class.\n\n"
                     "Args:\n"
                     "    name (str | None, optional): The name assigned to the event handler. Defaults to the class "
                     "name.\n"
                     "    color_map (dict[str, str] | None, optional): The dictionary that maps certain event types "
                     "to their corresponding colors in Rich format. Defaults to None, in which case the "
                     "DEFAULT_COLOR_MAP will be used."});
    // The default body raises not-implemented; it is built as a plain function first so it can be
    // wrapped below.
    rt::Ref emit = b.fn("emit", {{"self"}, {"event", rt::ParamKind::Pos, {}, Event}},
                        rt::async_method<rt::not_implemented>,
                        {.doc = "Emits the given event.\n\n"
                                "This abstract method must be implemented by subclasses to define how an event is "
                                "emitted.\n\n"
                                "Args:\n"
                                "    event (Event): The event to be emitted.",
                         .is_async = true,
                         .returns = rt::none()});
    // Wrapping with abstractmethod makes the ABC refuse to instantiate any subclass that does not
    // override emit.
    b.attr("emit", rt::call(abstractmethod.get(), {emit.get()}));
    // Subclasses may override close for cleanup; the base coroutine just returns None.
    b.method("close", {{"self"}}, rt::async_method<rt::returns_none>,
             {.doc = "Closes the event handler.\n\n"
                     "By default, this method does nothing. Subclasses can override this method to perform "
                     "cleanup tasks.",
              .is_async = true,
              .returns = rt::none(),
              .eager = base_close_now});
    b.method("_get_rich_color", {{"self"}, {"value", rt::ParamKind::Pos, {}, rt::Ref::borrow(str_t)}}, get_rich_color,
             {.doc = "Gets the Rich color for the given event type.\n\n"
                     "The block suffixes are removed before the look-up.\n\n"
                     "Args:\n"
                     "    value (str): The event type.\n\n"
                     "Returns:\n"
                     "    str: The Rich color of the event type, or DEFAULT_COLOR when it has none.",
              .returns = rt::Ref::borrow(str_t)});
    b.method("_get_repr_event", {{"self"}, {"event", rt::ParamKind::Pos, {}, Event}}, get_repr_event,
             {.doc = "Gets a copy of the event that is safe to show.\n\n"
                     "A bytes value is replaced by a short placeholder naming the event type and value type.\n\n"
                     "Args:\n"
                     "    event (Event): The event to represent.\n\n"
                     "Returns:\n"
                     "    Event: The copy of the event to show.",
              .returns = Event});
    b.build();
}
