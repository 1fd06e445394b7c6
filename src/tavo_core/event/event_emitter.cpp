// tavo_core.event.event_emitter: EventEmitter, the dispatcher from producers through hooks to handlers.
#include "runtime/async_method.h"
#include "runtime/classes.h"
#include "runtime/type_cache.h"
#include "runtime/iter.h"
#include <cstdint>
#include <optional>
#include <string>

namespace {

rt::Ref emitter_init(rt::Call& c) {
    PyObject* self = c[0];
    PyObject* handlers = c[1];
    PyObject* event_level = c[2];
    PyObject* hooks = c[3];
    if (!rt::truthy(handlers)) rt::raise(PyExc_ValueError, "The event handlers can not be empty.");
    rt::Ref validate_enum = c.global(RT_ID("validate_enum"));
    rt::Ref EventLevel = c.global(RT_ID("EventLevel"));
    rt::call(validate_enum.get(), {EventLevel.get(), event_level});
    rt::setattr(self, RT_ID("handlers"), handlers);
    rt::setattr(self, RT_ID("severity"), event_level);
    if (rt::truthy(hooks)) {
        rt::setattr(self, RT_ID("hooks"), hooks);
    } else {
        rt::Ref own = rt::list();
        rt::setattr(self, RT_ID("hooks"), own.get());
    }
    return rt::none();
}

/// The names skipped by one call. A single text names one handler (not the set of its characters).
/// `texts_only` tells whether every entry is a plain text: a membership test of a plain text then
/// runs no Python code (another entry of the same hash is compared by its own `__eq__`).
rt::Ref disabled_set(PyObject* disabled_handlers, bool& texts_only) {
    texts_only = true;
    if (disabled_handlers == Py_None || !rt::truthy(disabled_handlers)) return rt::Ref();
    if (PyUnicode_Check(disabled_handlers)) {
        rt::Ref s = rt::Ref::steal(PySet_New(nullptr));
        rt::check(PySet_Add(s.get(), disabled_handlers));
        texts_only = PyUnicode_CheckExact(disabled_handlers);
        return s;
    }
    rt::Ref s = rt::Ref::steal(PySet_New(disabled_handlers));
    rt::Ref it = rt::Ref::steal(PyObject_GetIter(s.get()));  // a set's own iterator: no Python code
    while (PyObject* name = PyIter_Next(it.get())) {
        texts_only = texts_only && PyUnicode_CheckExact(name);
        Py_DECREF(name);
    }
    if (PyErr_Occurred()) rt::throw_error();
    return s;
}

/// The next item of a list (by index, as the list iterator does: it sees items appended on the
/// way) or of any other iterable through `iter`. Null at the end; throws on an error.
struct Items {
    rt::FrameRef seq;  // the list, or an iterator over anything else
    Py_ssize_t i = 0;  // -1: `seq` is an iterator
    explicit Items(rt::Ref s) : seq(std::move(s)) {
        if (!PyList_CheckExact(seq.get())) {
            seq = rt::Ref::steal(PyObject_GetIter(seq.get()));
            i = -1;
        }
    }
    rt::Ref next() {
        if (i < 0) return rt::next(seq.get());
        if (i >= PyList_GET_SIZE(seq.get())) return rt::Ref();
        if (i) rt::check_signals();  // on every turn after the first, where a for loop jumps back
        return rt::Ref::borrow(PyList_GET_ITEM(seq.get(), i++));
    }
};

/// The class attribute `name` of `obj`'s type (a strong reference, or null when there is none).
rt::Ref type_attr(PyObject* obj, PyObject* name) { return rt::Ref::borrow(rt::type_lookup(Py_TYPE(obj), name)); }

/// What a type does with the attribute names the emitter reads on every call, checked once per type
/// version (see rt::TypeCache; nothing is owned).
struct TypeFacts {
    /// Object's own attribute access, an instance dict, and no data descriptor for any of the names:
    /// `obj.name` is then the instance dict's entry whenever there is one.
    bool plain = false;
    /// The function (written in Python, or native) the method name finds on the type (borrowed from
    /// the type's dict, valid while the version holds), or null.
    PyObject* method = nullptr;
};

TypeFacts compute_facts(PyTypeObject* t, std::initializer_list<PyObject*> names, PyObject* method_name) {
    bool plain = rt::generic_getattr(t) && ((t->tp_flags & Py_TPFLAGS_MANAGED_DICT) || t->tp_dictoffset != 0);
    for (PyObject* name : names) {
        PyObject* a = rt::type_lookup(t, name);
        if (a && Py_TYPE(a)->tp_descr_set) plain = false;
    }
    PyObject* method = nullptr;
    if (method_name) {
        PyObject* a = rt::type_lookup(t, method_name);
        if (a && (PyFunction_Check(a) || rt::is_function(a))) method = a;
    }
    return TypeFacts{plain, method};
}

rt::TypeCache<TypeFacts, 4> g_emitter_facts, g_handler_facts, g_event_facts;  // filled and read under the GIL

// The names are made only when a type's facts are computed: a hit costs the cache's compare alone.
[[gnu::always_inline]] inline TypeFacts emitter_facts(PyTypeObject* type) {
    return g_emitter_facts.get(type, [](PyTypeObject* t) {
        return compute_facts(t, {RT_ID("severity"), RT_ID("hooks"), RT_ID("handlers")}, nullptr);
    });
}
[[gnu::always_inline]] inline TypeFacts handler_facts(PyTypeObject* type) {
    return g_handler_facts.get(type, [](PyTypeObject* t) {
        return compute_facts(t, {RT_ID("name"), RT_ID("emit")}, RT_ID("emit"));
    });
}
[[gnu::always_inline]] inline TypeFacts event_facts(PyTypeObject* type) {
    return g_event_facts.get(type, [](PyTypeObject* t) { return compute_facts(t, {RT_ID("level")}, nullptr); });
}

/// Reads of several attributes of one object. What its class says (`Facts`) is found at the first
/// read and, when attribute look-up reads the instance dict, so is the dict; both serve the next
/// reads and are found again after anything that may have run Python code (a class `__getattr__` for
/// a missing name; the caller's `refresh`), which may have changed the class or replaced the dict.
template <TypeFacts (*Facts)(PyTypeObject*)>
class Attrs {
public:
    explicit Attrs(PyObject* obj) : obj_(obj) {}
    rt::Ref get(PyObject* name) {
        if (facts().plain) {
            if (PyObject* v = PyDict_GetItemWithError(dict(), name)) return rt::Ref::borrow(v);
            if (PyErr_Occurred()) rt::throw_error();
        }
        refresh();
        return rt::getattr(obj_, name);
    }
    const TypeFacts& facts() {
        if (!known_) {
            facts_ = Facts(Py_TYPE(obj_));  // the class of now: `__class__` may have been assigned
            known_ = true;
        }
        return facts_;
    }
    /// Whether the instance dict holds `name` (`plain` objects only).
    bool in_dict(PyObject* name) { return rt::check(PyDict_Contains(dict(), name)) != 0; }
    void refresh() {
        known_ = false;
        dict_ = rt::Ref();
    }

private:
    PyObject* dict() {
        if (!dict_) {
            dict_ = rt::Ref::steal(PyObject_GenericGetDict(obj_, nullptr));
            if (!dict_) rt::throw_error();
        }
        return dict_.get();
    }
    PyObject* obj_;
    bool known_ = false;
    TypeFacts facts_;
    rt::Ref dict_;
};
using EmitterAttrs = Attrs<emitter_facts>;

/// Whether comparing `o` is int's own comparison (no Python code runs): the event levels.
bool int_compare(PyObject* o) { return Py_TYPE(o)->tp_richcompare == PyLong_Type.tp_richcompare; }

/// `hook(event)`, started: `done` holds the event when the hook's `__call__` is a native one that never
/// suspends (no coroutine is made); else `pending` holds the awaitable. A `__call__` function on the
/// class is called as the call protocol would call it, without looking it up again.
struct HookStart {
    rt::Ref done, pending;
};

HookStart start_hook(PyObject* hook, PyObject* event) {
    rt::Ref call = type_attr(hook, RT_ID("__call__"));
    PyObject* args[] = {hook, event};
    if (call && rt::is_function(call.get())) {
        if (rt::Ref now = rt::call_eager(call.get(), args, 2)) return {std::move(now), {}};
    } else if (!call || !PyFunction_Check(call.get())) {
        return {{}, rt::call_object(hook, {event})};
    }
    return {{}, rt::Ref::steal(PyObject_Vectorcall(call.get(), args, 2, nullptr))};
}

/// `obj.name(arg)` (or `obj.name()` when `arg` is null), started. A native method whose body never
/// suspends runs at once and `done` holds what awaiting it gives; otherwise `pending` holds the
/// awaitable to await. The class is asked first, so methods written in Python cost one cached look-up.
struct Started {
    rt::Ref done, pending;
};

Started start_method(PyObject* obj, PyObject* name, PyObject* arg) {
    rt::Ref candidate = type_attr(obj, name);
    if (!candidate || !rt::is_function(candidate.get())) {
        if (arg) return {{}, rt::call_method(obj, name, {arg})};
        return {{}, rt::call_method(obj, name)};
    }
    // The instance may shadow the method: take what attribute look-up gives.
    rt::Ref bound = rt::getattr(obj, name);
    if (PyMethod_Check(bound.get()) && PyMethod_GET_FUNCTION(bound.get()) == candidate.get() &&
        PyMethod_GET_SELF(bound.get()) == obj) {
        PyObject* args[] = {obj, arg};
        if (rt::Ref result = rt::call_eager(candidate.get(), args, arg ? 2 : 1)) return {std::move(result), {}};
    }
    if (arg) return {{}, rt::call(bound.get(), {arg})};
    return {{}, rt::call(bound.get())};
}

// What emit does between its awaits runs in plain functions: their locals live on the C stack, while
// every local of a coroutine body lives in its frame, where each reference is tracked for the collector.

/// What the handlers are dispatched with, found in the order a for statement over `self.handlers`
/// after `disabled = set(disabled_handlers)` finds them: building the set may run Python code.
struct Dispatch {
    rt::Ref handlers, disabled;
    bool texts_only = true;  // see disabled_set
};

[[gnu::always_inline]] inline Dispatch dispatch(EmitterAttrs& emitter, PyObject* disabled_handlers) {
    Dispatch d;
    if (disabled_handlers != Py_None) {
        d.disabled = disabled_set(disabled_handlers, d.texts_only);
        emitter.refresh();  // iterating and hashing the names may run Python code
    }
    d.handlers = emitter.get(RT_ID("handlers"));
    return d;
}

/// After the hooks, which may have changed the emitter's class and dict: both are looked at anew.
Dispatch dispatch_after_hooks(PyObject* self, PyObject* disabled_handlers) {
    EmitterAttrs emitter(self);
    return dispatch(emitter, disabled_handlers);
}

/// The emit up to its first await. Nothing at all when `event` is below the emitter's severity;
/// else the hooks, when there are any, or what the handlers are dispatched with.
struct EmitStart {
    rt::Ref hooks;
    Dispatch dispatch;
};

[[gnu::hot]] EmitStart start_emit(PyObject* self, PyObject* event, PyObject* disabled_handlers) {
    // A validated Event keeps its fields in its instance dict.
    rt::Ref level = Attrs<event_facts>(event).get(RT_ID("level"));
    EmitterAttrs emitter(self);
    rt::Ref severity = emitter.get(RT_ID("severity"));
    if (rt::check(PyObject_RichCompareBool(level.get(), severity.get(), Py_LT))) return {};
    if (!int_compare(level.get()) || !int_compare(severity.get())) emitter.refresh();
    rt::Ref hooks = emitter.get(RT_ID("hooks"));
    if (!PyList_CheckExact(hooks.get()) || PyList_GET_SIZE(hooks.get()))
        return {std::move(hooks), {}};  // most have none
    return {{}, dispatch(emitter, disabled_handlers)};
}

/// Starts `handler.emit(event)` unless the handler is disabled: the awaitable to await, or null when
/// there is nothing to await (skipped, or run to its end at once).
[[gnu::hot]] rt::Ref start_handler(PyObject* h, PyObject* event, PyObject* disabled, bool texts_only) {
    Attrs<handler_facts> handler(h);
    rt::Ref name = handler.get(RT_ID("name"));
    if (!PyUnicode_CheckExact(name.get())) handler.refresh();  // its hash or comparison may run Python code
    if (disabled) {
        if (rt::check(PySet_Contains(disabled, name.get()))) return rt::Ref();
        if (!texts_only) handler.refresh();  // an entry's own __eq__ may have run
    } else if (!PyUnicode_CheckExact(name.get()) && PyObject_Hash(name.get()) == -1) {
        rt::throw_error();  // what the membership test of an empty set would raise
    }
    const TypeFacts facts = handler.facts();
    rt::Ref emit_fn = rt::Ref::borrow(facts.method);  // held: the dict look-up may run Python code
    if (facts.plain && emit_fn && !handler.in_dict(RT_ID("emit"))) {
        // A function on the class that the instance does not shadow: called as the bound method
        // would be, or run now when it is native and never suspends.
        PyObject* args[] = {h, event};
        if (rt::is_function(emit_fn.get()) && rt::call_eager(emit_fn.get(), args, 2)) return rt::Ref();
        return rt::Ref::steal(PyObject_Vectorcall(emit_fn.get(), args, 2, nullptr));
    }
    return start_method(h, RT_ID("emit"), event).pending;
}

[[gnu::hot]] rt::Async emit_body(rt::Ref self, rt::Ref event, rt::Ref disabled_handlers) {
    // Only what each await needs after it is kept across it: the hook or handler is dropped once it
    // gave its awaitable, which the await takes over (`std::move`).
    Dispatch d;  // empty while hooks are awaited
    if (EmitStart start = start_emit(self.get(), event.get(), disabled_handlers.get()); start.hooks) {
        Items hooks(std::move(start.hooks));
        while (true) {
            rt::Ref applying;
            {
                rt::Ref hook = hooks.next();
                if (!hook) break;
                HookStart started = start_hook(hook.get(), event.get());
                if (started.done) {
                    event = std::move(started.done);
                    continue;
                }
                applying = std::move(started.pending);
            }
            rt::Ref result = co_await std::move(applying);
            event = std::move(result);
        }
    } else if (start.dispatch.handlers) {
        d = std::move(start.dispatch);
    } else {
        co_return rt::none();  // below the severity
    }

    if (!d.handlers) d = dispatch_after_hooks(self.get(), disabled_handlers.get());
    disabled_handlers = std::move(d.disabled);  // the parameter's slot: seen while suspended
    const bool texts_only = d.texts_only;
    Items handlers(std::move(d.handlers));
    while (true) {
        rt::Ref emitting;
        {
            rt::Ref handler = handlers.next();
            if (!handler) break;
            emitting = start_handler(handler.get(), event.get(), disabled_handlers.get(), texts_only);
        }
        if (emitting) co_await std::move(emitting);
    }
    co_return rt::none();
}

[[gnu::hot]] rt::Ref emitter_emit(rt::Call& c) {
    return rt::to_python(emit_body(rt::Ref::borrow(c[0]), rt::Ref::borrow(c[1]), rt::Ref::borrow(c[2])), c);
}

/// Closes every handler, even after one failed, then raises the first failure. Cancellation and
/// other exits that are no Exception end the call at once.
rt::Async close_body(rt::Ref self) {
    Items handlers(rt::getattr(self.get(), RT_ID("handlers")));
    std::optional<rt::Error> first;
    while (rt::FrameRef handler = handlers.next()) {
        std::optional<rt::Error> failed;
        rt::FrameRef closing;
        try {
            closing = start_method(handler.get(), RT_ID("close"), nullptr).pending;
        } catch (rt::Error& e) {
            failed = e;
        }
        if (closing) {
            try {
                co_await closing;
            } catch (rt::Error& e) {
                failed = e;
            }
        }
        if (failed) {
            if (!failed->matches(PyExc_Exception)) throw *failed;
            if (!first) first = std::move(failed);
        }
    }
    if (first) throw *first;
    co_return rt::none();
}

rt::Ref emitter_close(rt::Call& c) { return rt::to_python(close_body(rt::Ref::borrow(c[0])), c); }

rt::Ref emitter_stream(rt::Call& c) {
    rt::Ref StreamEventHandler = c.global(RT_ID("StreamEventHandler"));
    rt::Ref handlers = rt::getattr(c[0], RT_ID("handlers"));
    rt::Ref it = rt::Ref::steal(PyObject_GetIter(handlers.get()));
    rt::Ref found;
    Py_ssize_t count = 0;
    while (rt::Ref handler = rt::next(it.get())) {
        if (!rt::isinstance(handler.get(), StreamEventHandler.get())) continue;
        if (!count++) found = handler;
    }
    if (count != 1)
        rt::raise(PyExc_ValueError, "The event emitter must have exactly one stream handler. Found %zd instances.",
                  count);
    return rt::call_method(found.get(), RT_ID("stream"));
}

rt::Ref make_emitter(rt::Call& c, PyObject* handler) {
    PyObject* cls = c[0];
    rt::Ref handlers = rt::list({handler});
    return rt::call(cls, {}, {{"handlers", handlers.get()}, {"event_level", c[1]}, {"hooks", c[2]}});
}

rt::Ref with_console_handler(rt::Call& c) {
    rt::Ref cls = c.global(RT_ID("ConsoleEventHandler"));
    rt::Ref handler = rt::call(cls.get(), {}, {{"name", c[3]}, {"color_map", c[4]}});
    return make_emitter(c, handler.get());
}

rt::Ref with_print_handler(rt::Call& c) {
    rt::Ref cls = c.global(RT_ID("PrintEventHandler"));
    rt::Ref handler = rt::call(cls.get(), {}, {{"name", c[3]}, {"color_map", c[4]}, {"padding_char", c[5]}});
    return make_emitter(c, handler.get());
}

rt::Ref with_stream_handler(rt::Call& c) {
    rt::Ref cls = c.global(RT_ID("StreamEventHandler"));
    rt::Ref handler = rt::call(cls.get(), {}, {{"name", c[3]}, {"stream_delay", c[4]}});
    return make_emitter(c, handler.get());
}

}  // namespace

RT_MODULE(tavo_core_event_event_emitter, "tavo_core.event.event_emitter",
          "Defines the event emitter module used throughout the Gen AI applications.") {
    rt::Ref AsyncGenerator = m.bind_from("typing", "AsyncGenerator");
    rt::Ref EventLevel = m.bind_from("tavo_core.constants", "EventLevel");
    m.bind_from("tavo_core.event.handler", "ConsoleEventHandler");
    m.bind_from("tavo_core.event.handler", "PrintEventHandler");
    m.bind_from("tavo_core.event.handler", "StreamEventHandler");
    rt::Ref BaseEventHandler = m.bind_from("tavo_core.event.handler.event_handler", "BaseEventHandler");
    rt::Ref BaseEventHook = m.bind_from("tavo_core.event.hook.event_hook", "BaseEventHook");
    rt::Ref Event = m.bind_from("tavo_core.schema", "Event");
    m.bind_from("tavo_core.utils", "validate_enum");

    PyObject* str_t = (PyObject*)&PyUnicode_Type;
    PyObject* list_t = (PyObject*)&PyList_Type;
    rt::Ref handler_list = rt::Ref::steal(Py_GenericAlias(list_t, BaseEventHandler.get()));
    rt::Ref hook_list = rt::Ref::steal(Py_GenericAlias(list_t, BaseEventHook.get()));
    rt::Ref optional_hooks = rt::Ref::steal(PyNumber_Or(hook_list.get(), Py_None));
    rt::Ref str_list = rt::Ref::steal(Py_GenericAlias(list_t, str_t));
    rt::Ref optional_names = rt::Ref::steal(PyNumber_Or(str_list.get(), Py_None));
    rt::Ref optional_str = rt::Ref::steal(PyNumber_Or(str_t, Py_None));
    rt::Ref str_str = rt::Ref::steal(Py_GenericAlias((PyObject*)&PyDict_Type, rt::tuple({str_t, str_t}).get()));
    rt::Ref optional_map = rt::Ref::steal(PyNumber_Or(str_str.get(), Py_None));
    rt::Ref info = rt::getattr(EventLevel.get(), "INFO");
    rt::Ref self_ann = rt::str("EventEmitter");

    rt::ClassBuilder b(m, "EventEmitter");
    b.doc("Handles events emitting using event handlers with various levels and types.\n\n"
          "The event emitter drops events below its severity, passes the rest through its hooks in order and "
          "hands the result to each of its handlers in order.\n\n"
          "Attributes:\n"
          "    handlers (list[BaseEventHandler]): The event handlers, in the order of dispatch.\n"
          "    severity (EventLevel): The minimum level of the events to emit.\n"
          "    hooks (list[BaseEventHook]): The hooks applied to each event before the handlers.");
    b.method("__init__",
             {{"self"},
              {"handlers", rt::ParamKind::Pos, {}, handler_list},
              {"event_level", rt::ParamKind::Pos, info, EventLevel},
              {"hooks", rt::ParamKind::Pos, rt::none(), optional_hooks}},
             emitter_init,
             {.doc = "Initializes a new instance of the EventEmitter class.\n\n"
                     "Args:\n"
                     "    handlers (list[BaseEventHandler]): The event handlers.\n"
                     "    event_level (EventLevel, optional): The minimum level of the events to emit. Defaults to "
                     "EventLevel.INFO.\n"
                     "    hooks (list[BaseEventHook] | None, optional): The hooks applied to each event. Defaults to "
                     "None.\n\n"
                     "Raises:\n"
                     "    ValueError: If the event handlers are empty or the event level is invalid."});
    b.method("emit",
             {{"self"},
              {"event", rt::ParamKind::Pos, {}, Event},
              {"disabled_handlers", rt::ParamKind::Pos, rt::none(), optional_names}},
             emitter_emit,
             {.doc = "Emits an event through the hooks to every handler that is not disabled.\n\n"
                     "Events whose level is below the severity of the emitter are dropped.\n\n"
                     "Args:\n"
                     "    event (Event): The event to emit.\n"
                     "    disabled_handlers (list[str] | None, optional): The names of the handlers to skip for "
                     "this call. A single name may be given as a text. Defaults to None.",
              .is_async = true,
              .returns = rt::none()});
    b.method("close", {{"self"}}, emitter_close,
             {.doc = "Closes every handler.\n\n"
                     "Every handler is closed even when one fails; the first failure is raised afterwards.",
              .is_async = true,
              .returns = rt::none()});
    b.method("stream", {{"self"}}, emitter_stream,
             {.doc = "Returns the stream of the single stream handler of the emitter.\n\n"
                     "Returns:\n"
                     "    AsyncGenerator: The asynchronous generator of the JSON texts of the events.\n\n"
                     "Raises:\n"
                     "    ValueError: If the emitter does not have exactly one stream handler.",
              .returns = AsyncGenerator});
    // The three factories: the same leading parameters and docstring frame around the handler's options.
    auto factory = [&](const char* name, const char* handler, std::vector<rt::Param> options, const char* options_doc,
                       rt::Impl impl) {
        std::vector<rt::Param> params{{"cls"},
                                      {"event_level", rt::ParamKind::Pos, info, EventLevel},
                                      {"hooks", rt::ParamKind::Pos, rt::none(), optional_hooks},
                                      {"name", rt::ParamKind::KwOnly, rt::none(), optional_str}};
        for (rt::Param& p : options) params.push_back(std::move(p));
        std::string single = std::string("a single ") + handler;
        std::string doc = "Creates a new instance of the EventEmitter class with " + single +
                          ".\n\n"
                          "Args:\n"
                          "    event_level (EventLevel, optional): The minimum level of the events to emit. "
                          "Defaults to EventLevel.INFO.\n"
                          "    hooks (list[BaseEventHook] | None, optional): The hooks applied to each event. "
                          "Defaults to None.\n"
                          "    name (str | None, optional): The name of the handler. Defaults to the class name.\n" +
                          options_doc +
                          "\n\n"
                          "Returns:\n"
                          "    EventEmitter: A new instance of the EventEmitter class with " +
                          single + ".";
        b.classmethod(name, std::move(params), impl, {.doc = doc.c_str(), .returns = self_ann});
    };
    const char* color_map_doc =
        "    color_map (dict[str, str] | None, optional): The color map of the handler. Defaults to None, in "
        "which case the DEFAULT_COLOR_MAP will be used.";
    factory("with_console_handler", "ConsoleEventHandler",
            {{"color_map", rt::ParamKind::KwOnly, rt::none(), optional_map}}, color_map_doc, with_console_handler);
    std::string print_doc = std::string(color_map_doc) +
                            "\n"
                            "    padding_char (str, optional): The padding character of the handler. Defaults to "
                            "\"=\".";
    factory("with_print_handler", "PrintEventHandler",
            {{"color_map", rt::ParamKind::KwOnly, rt::none(), optional_map},
             {"padding_char", rt::ParamKind::KwOnly, rt::str("="), rt::Ref::borrow(str_t)}},
            print_doc.c_str(), with_print_handler);
    factory("with_stream_handler", "StreamEventHandler",
            {{"stream_delay", rt::ParamKind::KwOnly, rt::floating(0.0), rt::Ref::borrow((PyObject*)&PyFloat_Type)}},
            "    stream_delay (float, optional): The number of seconds to pause after each event. Defaults to 0.0.",
            with_stream_handler);
    b.build();
}
