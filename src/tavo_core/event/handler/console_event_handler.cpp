// tavo_core.event.handler.console_event_handler: each event as one colour-tagged JSON line.
#include "runtime/classes.h"
#include "runtime/async_method.h"

namespace {

// Prints each event to a Rich console as one line of JSON wrapped in colour markup chosen by its
// type, and falls back to a plain styled Text when that markup fails to parse. console_init runs
// the base initializer first, which sets name, color_map and _logger, and then stores a Console
// with highlighting off as the console attribute. print_event does all the work, using the base
// class helpers _get_rich_color and _get_repr_event. Both the async emit and its eager variant
// call print_event. The module body binds the dependencies and registers the class.
bool is_markup_error(const rt::Error& e) { return rt::matches_class(e, "rich.errors", "MarkupError"); }

rt::Ref console_init(rt::Call& c) {
    PyObject* self = c[0];
    // The class cell holds ConsoleEventHandler itself (passed as the closure in the module body),
    // so super() resolves past this class even when self is a subclass instance.
    rt::Ref base = rt::super(c.state<rt::ClassCell>().cls.get(), self);
    rt::Ref init = rt::getattr(base.get(), RT_ID("__init__"));
    // Base __init__ must run first: it sets color_map, which _get_rich_color reads on every emit.
    rt::call(init.get(), {c[1], c[2]});
    rt::Ref Console = c.global(RT_ID("Console"));
    // highlight=False turns off Rich's automatic highlighting, so only the event's colour markup
    // styles the line.
    rt::Ref console = rt::call(Console.get(), {}, {{"highlight", Py_False}});
    rt::setattr(self, RT_ID("console"), console.get());
    return rt::none();
}

void print_event(PyObject* self, PyObject* event) {
    rt::Ref type = rt::getattr(event, RT_ID("type"));
    rt::Ref color = rt::call_method(self, RT_ID("_get_rich_color"), {type.get()});
    rt::Ref repr_event = rt::call_method(self, RT_ID("_get_repr_event"), {event});
    rt::Ref json = rt::call_method(repr_event.get(), RT_ID("model_dump_json"));
    rt::Ref empty = rt::str("");
    // Formatting with an empty spec gives the str() form of each value.
    rt::Ref color_text = rt::Ref::steal(PyObject_Format(color.get(), empty.get()));
    rt::Ref json_text = rt::Ref::steal(PyObject_Format(json.get(), empty.get()));
    // With colour "bright_red" and JSON {"type": ...}, the result is "[bright_red]{"type":
    // ...}[/]".
    rt::Ref text = rt::Ref::steal(PyUnicode_FromFormat("[%U]%U[/]", color_text.get(), json_text.get()));
    rt::Ref console = rt::getattr(self, RT_ID("console"));
    try {
        rt::call_method(console.get(), RT_ID("print"), {text.get()});
        return;
    } catch (rt::Error& e) {
        // Only markup parse errors are recovered; any other print failure propagates to the
        // caller.
        if (!is_markup_error(e)) throw;
    }
    // Event text that is no valid markup (a stray closing tag in model output) is shown as written,
    // in the event's colour, instead of failing the emission.
    rt::Ref Text = rt::getattr(rt::import("rich.text").get(), RT_ID("Text"));
    // Text with a style applies the colour without parsing markup, so brackets inside the JSON
    // print literally.
    rt::Ref plain = rt::call(Text.get(), {json_text.get()}, {{"style", color_text.get()}});
    rt::call_method(console.get(), RT_ID("print"), {plain.get()});
}

// The coroutine never awaits; printing happens synchronously on its first step.
rt::Async emit_body(rt::Ref self, rt::Ref event) {
    print_event(self.get(), event.get());
    co_return rt::none();
}

// Eager entry point: it prints directly without creating a coroutine, with the same output as
// emit.
rt::Ref console_emit_now(rt::Call& c) {
    print_event(c[0], c[1]);
    return rt::none();
}

rt::Ref console_emit(rt::Call& c) { return rt::to_python(emit_body(rt::Ref::borrow(c[0]), rt::Ref::borrow(c[1])), c); }

}  // namespace

RT_MODULE(tavo_core_event_handler_console_event_handler, "tavo_core.event.handler.console_event_handler",
          "Defines an event handler class to print events to console.") {
    m.bind_from("rich.console", "Console");
    rt::Ref BaseEventHandler = m.bind_from("tavo_core.event.handler.event_handler", "BaseEventHandler");
    rt::Ref Event = m.bind_from("tavo_core.schema", "Event");

    // Builds the annotation objects str | None and dict[str, str] | None for the __init__
    // signature.
    PyObject* str_t = (PyObject*)&PyUnicode_Type;
    rt::Ref optional_str = rt::Ref::steal(PyNumber_Or(str_t, Py_None));
    rt::Ref str_str = rt::Ref::steal(Py_GenericAlias((PyObject*)&PyDict_Type, rt::tuple({str_t, str_t}).get()));
    rt::Ref optional_map = rt::Ref::steal(PyNumber_Or(str_str.get(), Py_None));

    rt::ClassBuilder b(m, "ConsoleEventHandler", {BaseEventHandler.get()});
    b.doc("An event handler that prints the event to the console.\n\n"
          "Attributes:\n"
          "    name (str): The name assigned to the event handler.\n"
          "    color_map (dict[str, str]): The dictionary that maps certain event types to their corresponding "
          "colors in Rich format.\n"
          "    console (Console): The Rich Console object to use for printing.");
    // The cell must exist before __init__ is registered, because console_init reads the class from
    // it through super().
    rt::Ref cell = b.class_cell();
    b.method("__init__",
             {{"self"},
              {"name", rt::ParamKind::Pos, rt::none(), optional_str},
              {"color_map", rt::ParamKind::Pos, rt::none(), optional_map}},
             console_init,
             {.doc = "Initializes a new instance of the ConsoleEventHandler class.\n\n"
                     "Args:\n"
                     "    name (str | None, optional): The name assigned to the event handler. Defaults to the class "
                     "name.\n"
                     "    color_map (dict[str, str] | None, optional): The dictionary that maps certain event types "
                     "to their corresponding colors in Rich format. Defaults to None, in which case the "
                     "DEFAULT_COLOR_MAP will be used.",
              .closure = cell});
    // emit overrides the abstract base method; it is async, and console_emit_now is registered as
    // its eager variant.
    b.method("emit", {{"self"}, {"event", rt::ParamKind::Pos, {}, Event}}, console_emit,
             {.doc = "Prints the JSON form of the event in the color of its type.\n\n"
                     "Args:\n"
                     "    event (Event): The event to be emitted.",
              .is_async = true,
              .returns = rt::none(),
              .eager = console_emit_now});
    b.build();
}
