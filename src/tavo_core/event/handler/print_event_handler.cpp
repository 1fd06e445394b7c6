// tavo_core.event.handler.print_event_handler: events rendered for a person watching a terminal.
#include "runtime/classes.h"
#include "runtime/async_method.h"
#include "runtime/iter.h"

namespace {

// Matches rich's MarkupError by module and class name; it is the only error that console_print
// retries.
bool is_markup_error(const rt::Error& e) { return rt::matches_class(e, "rich.errors", "MarkupError"); }

/// The keywords of one print: `end` and `style` when given, then `markup=False` when asked. Made anew for
/// each call, so no code a call runs can change what the next one passes.
rt::Ref print_keywords(PyObject* end, PyObject* style, bool plain) {
    rt::Ref kw = rt::dict();
    if (end) rt::check(PyDict_SetItem(kw.get(), RT_ID("end"), end));
    if (style) rt::check(PyDict_SetItem(kw.get(), RT_ID("style"), style));
    // With markup=False, rich prints the text as written, so brackets in it are not read as style
    // tags.
    if (plain) rt::check(PyDict_SetItem(kw.get(), RT_ID("markup"), Py_False));
    return kw;
}

/// `console.print(*args, end=end, style=style)`, each keyword passed when given. Event text that is no
/// valid markup (a stray closing tag in model output) is printed again as written, with markup off,
/// instead of failing the emission.
void console_print(PyObject* self, std::initializer_list<PyObject*> args, PyObject* style = nullptr,
                   PyObject* end = nullptr) {
    // The console is read from self on every print, so a console assigned after construction takes
    // effect at once.
    rt::Ref console = rt::getattr(self, RT_ID("console"));
    rt::Ref print = rt::getattr(console.get(), RT_ID("print"));
    rt::Ref argv = rt::tuple(args);
    try {
        // When neither style nor end is given, kw stays null and print gets the positionals only.
        rt::Ref kw = style || end ? print_keywords(end, style, false) : rt::Ref();
        // The return value of print is dropped; a failed call surfaces as rt::Error and is caught
        // below.
        rt::Ref::steal(PyObject_Call(print.get(), argv.get(), kw.get()));
        return;
    } catch (rt::Error& e) {
        // Any error other than a markup error propagates unchanged, and nothing is printed again.
        if (!is_markup_error(e)) throw;
    }
    // The retry passes the same arguments with markup off; if it fails too, that error propagates.
    rt::Ref plain = print_keywords(end, style, true);
    rt::Ref::steal(PyObject_Call(print.get(), argv.get(), plain.get()));
}

// Same as f"{o}": format() with an empty spec. The interned empty text is made once and kept for
// the life of the process.
rt::Ref text_form(PyObject* o) {
    static PyObject* empty = rt::intern("");
    return rt::Ref::steal(PyObject_Format(o, empty));
}

// Style is read from the module globals on each call, so a rebound Style is used from then on.
rt::Ref make_style(PyObject* globals, std::initializer_list<rt::KW> kw) {
    rt::Ref Style = rt::load_global(globals, RT_ID("Style"));
    return rt::call(Style.get(), {}, kw);
}

// The base __init__ gets name and color_map first, then padding_char and a Console with
// highlight=False are set. The highlight setting stops rich from colouring numbers or other
// patterns in event text on its own. Called with no arguments, this passes None, None and stores
// "=".
rt::Ref print_init(rt::Call& c) {
    PyObject* self = c[0];
    // The class cell holds the class being built, which gives the same lookup as a zero-argument
    // super() in Python.
    rt::Ref base = rt::super(c.state<rt::ClassCell>().cls.get(), self);
    rt::Ref init = rt::getattr(base.get(), RT_ID("__init__"));
    rt::call(init.get(), {c[1], c[2]});
    rt::setattr(self, RT_ID("padding_char"), c[3]);
    rt::Ref Console = c.global(RT_ID("Console"));
    rt::Ref console = rt::call(Console.get(), {}, {{"highlight", Py_False}});
    rt::setattr(self, RT_ID("console"), console.get());
    return rt::none();
}

/// `EventType.name`, the module's `EventType` looked up now.
rt::Ref member(PyObject* globals, PyObject* name) {
    rt::Ref cls = rt::load_global(globals, RT_ID("EventType"));
    return rt::getattr(cls.get(), name);
}

/// `value == EventType.name`.
bool is_member(PyObject* globals, PyObject* value, PyObject* name) {
    rt::Ref m = member(globals, name);
    return rt::check(PyObject_RichCompareBool(value, m.get(), Py_EQ));
}

/// `text.endswith(EventTypeSuffix.suffix)`, the module's `EventTypeSuffix` looked up now.
bool ends_with(PyObject* globals, PyObject* text, PyObject* suffix_name) {
    rt::Ref method = rt::getattr(text, RT_ID("endswith"));
    rt::Ref cls = rt::load_global(globals, RT_ID("EventTypeSuffix"));
    rt::Ref suffix = rt::getattr(cls.get(), suffix_name);
    rt::Ref r = rt::call(method.get(), {suffix.get()});
    return rt::truthy(r.get());
}

// Dispatch order is STATUS, then ACTIVITY, then a START or END suffix, then running text. A type
// that matches an earlier test never reaches a later one.
void print_event(PyObject* globals, PyObject* self, PyObject* event) {
    // Each condition reads the module's names afresh, as Python code does: comparing a type that is no
    // plain text (one assigned to the event) may run Python code that rebinds them.
    rt::Ref repr_event = rt::call_method(self, RT_ID("_get_repr_event"), {event});
    rt::Ref type = rt::getattr(repr_event.get(), RT_ID("type"));
    if (is_member(globals, type.get(), RT_ID("STATUS"))) {
        // The pieces of the line are read and formatted in turn, as a formatted string literal does.
        rt::Ref level = rt::getattr(repr_event.get(), RT_ID("level"));
        rt::Ref level_name = rt::getattr(level.get(), RT_ID("name"));
        rt::Ref a = text_form(level_name.get());
        rt::Ref timestamp = rt::getattr(repr_event.get(), RT_ID("timestamp"));
        rt::Ref b = text_form(timestamp.get());
        rt::Ref value = rt::getattr(repr_event.get(), RT_ID("value"));
        rt::Ref v = text_form(value.get());
        // Every %U needs a str, which text_form guarantees. For example, level name INFO,
        // timestamp T and value ready give "[INFO][T] ready".
        rt::Ref line = rt::Ref::steal(PyUnicode_FromFormat("[%U][%U] %U", a.get(), b.get(), v.get()));
        console_print(self, {line.get()});
        return;
    }
    if (is_member(globals, type.get(), RT_ID("ACTIVITY"))) {
        rt::Ref value = rt::getattr(repr_event.get(), RT_ID("value"));
        rt::call_method(self, RT_ID("_print_activity"), {value.get()});
        return;
    }
    // START is tested first; `||` short-circuits, so the END suffix is not looked up when START
    // matches.
    if (ends_with(globals, type.get(), RT_ID("START")) || ends_with(globals, type.get(), RT_ID("END"))) {
        rt::call_method(self, RT_ID("_print_start_end"), {type.get()});
        return;
    }
    // The colour comes from the handler's _get_rich_color for the type, which lets a subclass
    // override it.
    rt::Ref color = rt::call_method(self, RT_ID("_get_rich_color"), {type.get()});
    rt::Ref style = make_style(globals, {{"color", color.get()}});
    rt::Ref value = rt::getattr(repr_event.get(), RT_ID("value"));
    // With end set to the empty text, successive events of this kind run on one line, as streamed
    // pieces of text do.
    console_print(self, {value.get()}, style.get(), RT_ID(""));
}

// Runs the whole print synchronously; the coroutine finishes at its first resume without
// suspending.
rt::Async emit_body(rt::Ref globals, rt::Ref self, rt::Ref event) {
    print_event(globals.get(), self.get(), event.get());
    co_return rt::none();
}

// Does the same work as emit without making a coroutine; the builder registers it as emit's eager
// form.
rt::Ref print_emit_now(rt::Call& c) {
    print_event(c.globals(), c[0], c[1]);
    return rt::none();
}

rt::Ref print_emit(rt::Call& c) {
    // The globals, self and event are held as references by the coroutine, so they stay alive
    // until it runs.
    return rt::to_python(emit_body(rt::Ref::borrow(c.globals()), rt::Ref::borrow(c[0]), rt::Ref::borrow(c[1])), c);
}

void print_panel(PyObject* self, PyObject* value, PyObject* color) {
    rt::Ref panel = rt::call_method(self, RT_ID("_create_separator_panel"), {value, color});
    // A print with no arguments writes an empty line. It ends any running text left open by end=""
    // before the panel appears.
    console_print(self, {});
    console_print(self, {panel.get()});
}

rt::Ref print_activity(rt::Call& c) {
    PyObject* self = c[0];
    // A single colour, the one for ACTIVITY, is used for the panel and for every item line.
    rt::Ref color = rt::call_method(self, RT_ID("_get_rich_color"), {member(c.globals(), RT_ID("ACTIVITY")).get()});
    // Read again: the colour look-up may run Python code that rebinds the module's EventType.
    print_panel(self, member(c.globals(), RT_ID("ACTIVITY")).get(), color.get());
    // Each item must unpack into exactly two elements. Key and value are each formatted as f"{x}",
    // so {"tool": "search"} prints ">>> tool: search".
    rt::Ref items = rt::call_method(c[1], RT_ID("items"));
    rt::Ref it = rt::Ref::steal(PyObject_GetIter(items.get()));
    while (rt::Ref item = rt::next(it.get())) {
        rt::Ref pair = rt::unpack(item.get(), 2);
        rt::Ref k = text_form(PyTuple_GET_ITEM(pair.get(), 0)), v = text_form(PyTuple_GET_ITEM(pair.get(), 1));
        rt::Ref line = rt::Ref::steal(PyUnicode_FromFormat(">>> %U: %U", k.get(), v.get()));
        // A fresh Style is built for each line, reading the module's Style anew every time.
        rt::Ref style = make_style(c.globals(), {{"color", color.get()}});
        console_print(self, {line.get()}, style.get());
    }
    return rt::none();
}

rt::Ref print_start_end(rt::Call& c) {
    PyObject* self = c[0];
    rt::Ref color = rt::call_method(self, RT_ID("_get_rich_color"), {c[1]});
    // The event type itself becomes the panel text.
    print_panel(self, c[1], color.get());
    return rt::none();
}

rt::Ref create_separator_panel(rt::Call& c) {
    // The text's underscores become spaces, then it is uppercased and stripped: "agent_step_end"
    // becomes "AGENT STEP END".
    rt::Ref replaced = rt::call_method(c[1], RT_ID("replace"), {RT_ID("_"), RT_ID(" ")});
    rt::Ref upper = rt::call_method(replaced.get(), RT_ID("upper"));
    rt::Ref text = rt::call_method(upper.get(), RT_ID("strip"));
    // One bold style colours both the text and the border.
    rt::Ref style = make_style(c.globals(), {{"color", c[2]}, {"bold", Py_True}});
    rt::Ref Panel = c.global(RT_ID("Panel"));
    rt::Ref fit = rt::getattr(Panel.get(), RT_ID("fit"));
    // Rich reads a padding pair as (vertical, horizontal): no blank rows and five spaces on each
    // side. Panel.fit sizes the panel to its content instead of the full width.
    rt::Ref zero = rt::integer(0), five = rt::integer(5);
    rt::Ref padding = rt::tuple({zero.get(), five.get()});
    return rt::call(fit.get(), {text.get()},
                    {{"style", style.get()}, {"border_style", style.get()}, {"padding", padding.get()}});
}

}  // namespace

// Binds into the module globals the names the functions above read by name at call time: Console,
// Style, Panel, EventType and EventTypeSuffix.
RT_MODULE(tavo_core_event_handler_print_event_handler, "tavo_core.event.handler.print_event_handler",
          "Defines an event handler class to print events with human readable format.") {
    rt::Ref Any = m.bind_from("typing", "Any");
    m.bind_from("rich.console", "Console");
    rt::Ref Panel = m.bind_from("rich.panel", "Panel");
    m.bind_from("rich.style", "Style");
    m.bind_from("tavo_core.constants", "EventType");
    m.bind_from("tavo_core.constants", "EventTypeSuffix");
    rt::Ref BaseEventHandler = m.bind_from("tavo_core.event.handler.event_handler", "BaseEventHandler");
    rt::Ref Event = m.bind_from("tavo_core.schema", "Event");

    PyObject* str_t = (PyObject*)&PyUnicode_Type;
    rt::Ref str_ann = rt::Ref::borrow(str_t);
    // The annotations are real objects: str | None, dict[str, str] | None and dict[str, Any].
    rt::Ref optional_str = rt::Ref::steal(PyNumber_Or(str_t, Py_None));
    rt::Ref str_str = rt::Ref::steal(Py_GenericAlias((PyObject*)&PyDict_Type, rt::tuple({str_t, str_t}).get()));
    rt::Ref optional_map = rt::Ref::steal(PyNumber_Or(str_str.get(), Py_None));
    rt::Ref str_any = rt::Ref::steal(Py_GenericAlias((PyObject*)&PyDict_Type, rt::tuple({str_t, Any.get()}).get()));

    rt::ClassBuilder b(m, "PrintEventHandler", {BaseEventHandler.get()});
    b.doc("An event handler that prints the event with human readable format.\n\n"
          "Attributes:\n"
          "    name (str): The name assigned to the event handler.\n"
          "    color_map (dict[str, str]): The dictionary that maps certain event types to their corresponding "
          "colors in Rich format.\n"
          "    padding_char (str): The character to use for padding.\n"
          "    console (Console): The Rich Console object to use for printing.");
    // The cell is passed as __init__'s closure, which gives print_init the class for its super()
    // call.
    rt::Ref cell = b.class_cell();
    b.method("__init__",
             {{"self"},
              {"name", rt::ParamKind::Pos, rt::none(), optional_str},
              {"color_map", rt::ParamKind::Pos, rt::none(), optional_map},
              {"padding_char", rt::ParamKind::Pos, rt::str("="), str_ann}},
             print_init,
             {.doc = "Initializes a new instance of the PrintEventHandler class.\n\n"
                     "Args:\n"
                     "    name (str | None, optional): The name assigned to the event handler. Defaults to the class "
                     "name.\n"
                     "    color_map (dict[str, str] | None, optional): The dictionary that maps certain event types "
                     "to their corresponding colors in Rich format. Defaults to None, in which case the "
                     "DEFAULT_COLOR_MAP will be used.\n"
                     "    padding_char (str, optional): The character to use for padding. Defaults to \"=\".",
              .closure = cell});
    // emit is a coroutine function for Python callers, while native callers can use print_emit_now
    // instead.
    b.method("emit", {{"self"}, {"event", rt::ParamKind::Pos, {}, Event}}, print_emit,
             {.doc = "Prints the event in a human readable format.\n\n"
                     "Status events become timestamped lines, activity events a panel with one line per item, "
                     "block start and end events separator panels, and every other event running text in the "
                     "color of its type.\n\n"
                     "Args:\n"
                     "    event (Event): The event to be emitted.",
              .is_async = true,
              .returns = rt::none(),
              .eager = print_emit_now});
    b.method("_print_activity", {{"self"}, {"activity", rt::ParamKind::Pos, {}, str_any}}, print_activity,
             {.doc = "Prints an activity panel followed by one line per item of the activity.\n\n"
                     "Args:\n"
                     "    activity (dict[str, Any]): The activity to print.",
              .returns = rt::none()});
    b.method("_print_start_end", {{"self"}, {"event_type", rt::ParamKind::Pos, {}, str_ann}}, print_start_end,
             {.doc = "Prints the separator panel of a block start or end event.\n\n"
                     "Args:\n"
                     "    event_type (str): The type of the event.",
              .returns = rt::none()});
    b.method("_create_separator_panel",
             {{"self"}, {"value", rt::ParamKind::Pos, {}, str_ann}, {"color", rt::ParamKind::Pos, {}, str_ann}},
             create_separator_panel,
             {.doc = "Creates a separator panel.\n\n"
                     "Args:\n"
                     "    value (str): The text of the panel.\n"
                     "    color (str): The color of the panel.\n\n"
                     "Returns:\n"
                     "    Panel: The separator panel.",
              .returns = Panel});
    b.build();
}
