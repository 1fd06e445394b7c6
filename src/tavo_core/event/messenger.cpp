// tavo_core.event.messenger: Messenger, the component that emits one fixed or templated message.
#include "runtime/async_method.h"
#include "runtime/classes.h"
#include "runtime/iter.h"

namespace {

using rt::Call;
using rt::FnOptions;
using rt::ParamKind;
using rt::FrameRef;
using rt::Ref;

// variable_keys is computed from the message argument through self's _get_placeholder_keys, so an
// override is honoured. A message that is not a template gets an empty list.
Ref messenger_init(Call& c) {
    PyObject* self = c[0];
    PyObject* message = c[1];
    PyObject* is_template = c[2];
    rt::setattr(self, RT_ID("message"), message);
    rt::setattr(self, RT_ID("is_template"), is_template);
    Ref keys = rt::truthy(is_template) ? rt::call_method(self, RT_ID("_get_placeholder_keys"), {message}) : rt::list();
    rt::setattr(self, RT_ID("variable_keys"), keys.get());
    return rt::none();
}

Ref validate_variables(PyObject* self, PyObject* variables) {
    Ref keys = rt::getattr(self, RT_ID("variable_keys"));
    // On the fast path, an exact list of keys and an exact dict of variables are checked key by
    // key, and the function returns once all are present. An empty key list returns at once.
    if (PyList_CheckExact(keys.get()) && PyDict_CheckExact(variables)) {
        // The sets are needed only to name what is missing.
        bool all = true;
        for (Py_ssize_t i = 0; all && i < PyList_GET_SIZE(keys.get()); i++) {
            // The item is taken as a new reference and the size is re-read each turn, because the
            // membership test may run Python __eq__ or __hash__ code that changes the list.
            Ref key = Ref::steal(PyList_GetItemRef(keys.get(), i));
            all = rt::check(PyDict_Contains(variables, key.get())) != 0;
        }
        if (all) return rt::none();
    }
    // The sets are reached when a key is missing or the types are not exact. Duplicate keys
    // collapse and extra variables are ignored: keys ["name", "day"] with {"name": 1} leave
    // {'day'}.
    Ref wanted = Ref::steal(PySet_New(keys.get()));
    // The slow path only needs a keys() method, so any mapping is accepted here.
    Ref given_keys = rt::call_method(variables, RT_ID("keys"));
    Ref given = Ref::steal(PySet_New(given_keys.get()));
    Ref missing = Ref::steal(PyNumber_Subtract(wanted.get(), given.get()));
    if (rt::truthy(missing.get()))
        rt::raise(PyExc_ValueError, "The following keys are missing in the variables: %S", missing.get());
    return rt::none();
}

Ref messenger_validate_variables(Call& c) { return validate_variables(c[0], c[1]); }

/// The message of one send, formatted when the messenger holds a template; raises before anything is
/// emitted.
Ref message_of(PyObject* self, PyObject* state_variables, PyObject* own_validate) {
    Ref message = rt::getattr(self, RT_ID("message"));
    Ref is_template = rt::getattr(self, RT_ID("is_template"));
    if (rt::truthy(is_template.get())) {
        // When lookup on self finds the class's own validator, it is called directly; a subclass
        // override is called through the attribute.
        if (rt::finds_own(self, RT_ID("_validate_variables"), own_validate)) validate_variables(self, state_variables);
        else rt::call_method(self, RT_ID("_validate_variables"), {state_variables});
        Ref keys = rt::getattr(self, RT_ID("variable_keys"));
        // Only the placeholder keys are passed to format. {"name": "world", "x": 1} with "Hi
        // {name}" gives "Hi world", and "{{x}}" becomes "{x}".
        Ref picked = rt::dict();
        Ref it = Ref::steal(PyObject_GetIter(keys.get()));
        while (rt::Ref key = rt::next(it.get())) {
            Ref value = Ref::steal(PyObject_GetItem(state_variables, key.get()));
            rt::check(PyObject_SetItem(picked.get(), key.get(), value.get()));
        }
        Ref format = rt::getattr(message.get(), RT_ID("format"));
        Ref no_args = rt::tuple({});
        // format gets keyword arguments only.
        return Ref::steal(PyObject_Call(format.get(), no_args.get(), picked.get()));
    }
    // An empty dict passes this test, because send_message turns a missing dict into an empty one.
    if (rt::truthy(state_variables))
        rt::raise(PyExc_ValueError, "State variables can only be provided if `is_template` is set to True.");
    // A message that is not a template is returned as stored, with its braces left unformatted.
    return message;
}

/// `event_emitter.emit(Event(value=message), **emit_kwargs)`, started; `emit_kwargs` null when none
/// were given.
Ref start_emit(PyObject* globals, PyObject* event_emitter, PyObject* message, PyObject* emit_kwargs) {
    Ref emit = rt::attr(event_emitter, RT_ID("emit"));
    Ref event_cls = rt::load_global(globals, RT_ID("Event"));
    // The tuple of keyword names is built once and never freed.
    static PyObject* value_kw = rt::tuple({rt::intern("value")}).release();  // kept, like the name it holds
    // With zero positionals and the kwnames tuple ("value",), the message is passed as the keyword
    // argument value.
    Ref event = Ref::steal(PyObject_Vectorcall(event_cls.get(), &message, 0, value_kw));
    if (!emit_kwargs) {
        PyObject* args[] = {event.get()};
        return Ref::steal(PyObject_Vectorcall(emit.get(), args, 1, nullptr));
    }
    Ref no_args = rt::tuple({});
    // This call spreads the emit_kwargs mapping as keywords after the event.
    return rt::call_spread(emit.get(), {event.get()}, no_args.get(), emit_kwargs);
}

rt::Async messenger_send_message(rt::Args c) {
    PyObject* self = c[0];
    PyObject* event_emitter = c[1];
    // None and an empty dict act alike: both become a new empty dict.
    FrameRef state_variables = rt::truthy(c[2]) ? c.ref(2) : rt::dict();
    FrameRef emit_kwargs = rt::truthy(c[3]) ? c.ref(3) : Ref();  // none: the call takes no keywords
    FrameRef emitting;
    {
        Ref message = message_of(self, state_variables.get(), c.closure());
        emitting = start_emit(c.globals(), event_emitter, message.get(), emit_kwargs.get());
    }
    // The awaitable returned by emit is awaited here; its result is not passed on.
    co_await emitting;
    co_return rt::none();
}

/// `kwargs.get(name)`.
Ref entry(PyObject* kwargs, PyObject* name) {
    PyObject* v;
    if (PyDict_GetItemRef(kwargs, name, &v) < 0) rt::throw_error();
    // An absent key gives None, as dict.get does.
    return v ? Ref::steal(v) : rt::none();
}

rt::Async messenger_legacy_run(rt::Args c) {
    FrameRef sending;
    {
        PyObject* kwargs = c[1];
        Ref emitter = entry(kwargs, RT_ID("event_emitter"));
        Ref emitter_cls = c.global(RT_ID("EventEmitter"));
        // Both a missing key and a non-EventEmitter value end in the KeyError.
        if (!rt::isinstance(emitter.get(), emitter_cls.get())) {  // also when absent (None)
            Ref text = rt::str("The input kwargs must include an `event_emitter` key with an EventEmitter instance.");
            PyErr_SetObject(PyExc_KeyError, text.get());
            rt::throw_error();
        }
        Ref state_variables = entry(kwargs, RT_ID("state_variables"));
        Ref emit_kwargs = entry(kwargs, RT_ID("emit_kwargs"));
        // send_message is looked up on the instance, so overrides and the main wrapper apply.
        // Absent optional entries are passed as None.
        Ref send = rt::getattr(c[0], RT_ID("send_message"));
        sending = rt::call(send.get(), {emitter.get()},
                           {{"state_variables", state_variables.get()}, {"emit_kwargs", emit_kwargs.get()}});
    }
    Ref result = co_await sending;
    co_return result;
}

Ref messenger_placeholder_keys(Call& c) {
    Ref pattern = c.global(RT_ID("TEMPLATE_VALIDATOR_REGEX"));
    // With one group in the pattern, findall returns each group's text in order. "Hi {a} {{b}}
    // {a}" gives ["a", "a"].
    return rt::call_method(pattern.get(), RT_ID("findall"), {c[0]});
}

}  // namespace

RT_MODULE(tavo_core_event_messenger, "tavo_core.event.messenger",
          "Defines the Messenger component, which emits custom messages between the steps of a pipeline.") {
    Ref re = m.bind_import("re");
    Ref Any = m.bind_from("typing", "Any");
    // The package is still initialising here; it binds EventEmitter before it imports this module.
    Ref EventEmitter = m.bind_from("tavo_core.event", "EventEmitter");
    Ref Component = m.bind_from("tavo_core.schema", "Component");
    m.bind_from("tavo_core.schema", "Event");
    Ref main = m.bind_from("tavo_core.schema", "main");

    Ref pattern = rt::str("(?<!\\{)\\{(?!\\{)(.*?)(?<!\\})\\}(?!\\})");
    // The pattern is compiled once at import; the placeholder search reads it from the globals at
    // each call.
    m.set("TEMPLATE_VALIDATOR_REGEX", rt::call_method(re.get(), RT_ID("compile"), {pattern.get()}));

    // Annotations are evaluated, as the interpreter does without postponed evaluation.
    PyObject* str_t = (PyObject*)&PyUnicode_Type;
    Ref str_any = rt::tuple({str_t, Any.get()});
    Ref variables_ann = Ref::steal(Py_GenericAlias((PyObject*)&PyDict_Type, str_any.get()));
    Ref optional_variables = Ref::steal(PyNumber_Or(variables_ann.get(), Py_None));
    Ref str_list = Ref::steal(Py_GenericAlias((PyObject*)&PyList_Type, str_t));

    rt::ClassBuilder b(m, "Messenger", {Component.get()});
    b.doc("Emits a custom message as an event when it runs, between the other steps of a pipeline.\n\n"
          "The message is fixed at construction. When it is a template, its single-brace placeholders are\n"
          "filled from the state variables passed with the run (doubled braces stand for literal braces).\n\n"
          "Attributes:\n"
          "    message (str): The message or template.\n"
          "    is_template (bool): Whether the message is a template.\n"
          "    variable_keys (list[str]): The placeholder keys of the template, in order of occurrence.");
    b.method("__init__",
             {{"self"},
              {"message", ParamKind::Pos, {}, Ref::borrow(str_t)},
              {"is_template", ParamKind::Pos, rt::boolean(true), Ref::borrow((PyObject*)&PyBool_Type)}},
             messenger_init,
             FnOptions{.doc = "Initializes a new instance of the Messenger class.\n\n"
                              "Args:\n"
                              "    message (str): The message, or a template whose placeholders are filled at each "
                              "run.\n"
                              "    is_template (bool, optional): Whether the message is a template. Defaults to True.",
                       .returns = rt::none()});
    b.method("_run", {{"self"}, {"kwargs", ParamKind::VarKw, {}, Any}}, rt::async_method<messenger_legacy_run>,
             FnOptions{.doc = "Emits the message; the deprecated entry point, kept for direct callers.\n\n"
                              "Args:\n"
                              "    **kwargs (Any): `event_emitter` (required), and optionally `state_variables` and "
                              "`emit_kwargs`;\n"
                              "        other keyword arguments are ignored.\n\n"
                              "Raises:\n"
                              "    KeyError: If no EventEmitter is given as `event_emitter`.",
                       .is_async = true,
                       .returns = rt::none()});
    // Made first: send_message validates directly while a class keeps this one.
    Ref validate = b.fn("_validate_variables", {{"self"}, {"variables", ParamKind::Pos, {}, variables_ann}},
                        messenger_validate_variables,
                        FnOptions{.doc = "Checks that every placeholder key has a value.\n\n"
                                         "Raises:\n"
                                         "    ValueError: If keys are missing in the variables.",
                                  .returns = rt::none()});
    // The closure is the original validator; message_of compares it with what lookup on self
    // finds.
    Ref send_message = b.fn(
        "send_message",
        {{"self"},
         {"event_emitter", ParamKind::Pos, {}, EventEmitter},
         {"state_variables", ParamKind::Pos, rt::none(), optional_variables},
         {"emit_kwargs", ParamKind::Pos, rt::none(), optional_variables}},
        rt::async_method<messenger_send_message>,
        FnOptions{.doc = "Emits the message as one event through the event emitter.\n\n"
                         "Args:\n"
                         "    event_emitter (EventEmitter): The event emitter.\n"
                         "    state_variables (dict[str, Any] | None, optional): The values of the template's "
                         "placeholders.\n"
                         "        Defaults to None.\n"
                         "    emit_kwargs (dict[str, Any] | None, optional): Keyword arguments of the emitter's "
                         "`emit`.\n"
                         "        Defaults to None.\n\n"
                         "Raises:\n"
                         "    ValueError: If a placeholder has no value, or state variables are given for a message "
                         "that\n"
                         "        is not a template.",
                  .is_async = true,
                  .closure = validate,
                  .returns = rt::none()});
    // The class attribute is main applied to the coroutine function, not the bare function.
    b.attr("send_message", rt::call(main.get(), {send_message.get()}));
    b.staticmethod("_get_placeholder_keys", {{"template", ParamKind::Pos, {}, Ref::borrow(str_t)}},
                   messenger_placeholder_keys,
                   FnOptions{.doc = "Returns the placeholder keys of a template, in order, duplicates kept.",
                             .returns = str_list});
    // The validator is attached to the class after send_message takes it as its closure, so the
    // direct-call check matches unless a subclass overrides it.
    b.attr("_validate_variables", validate);
    // The attributes assigned on self, sorted, in the form the interpreter records for a class
    // defined in Python.
    b.attr("__static_attributes__", rt::tuple({RT_ID("is_template"), RT_ID("message"), RT_ID("variable_keys")}));
    b.build();
}
