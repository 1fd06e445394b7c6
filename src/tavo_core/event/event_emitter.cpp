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

/// The names skipped by one call, or null when none is. A single text names one handler (not the set
/// of its characters).
rt::Ref disabled_set(PyObject* disabled_handlers) {
    if (!rt::truthy(disabled_handlers)) return rt::Ref();
    if (PyUnicode_Check(disabled_handlers)) {
        rt::Ref s = rt::Ref::steal(PySet_New(nullptr));
        rt::check(PySet_Add(s.get(), disabled_handlers));
        return s;
    }
    return rt::Ref::steal(PySet_New(disabled_handlers));
}

/// A for statement's walk: over a list by index, as the list iterator walks it (it sees items appended
/// on the way), over any other iterable through `iter`.
struct Items {
    rt::FrameRef seq;  // the list, or an iterator over anything else
    Py_ssize_t i = 0;  // -1: `seq` is an iterator
    void start(rt::Ref s) {
        i = 0;
        if (!PyList_CheckExact(s.get())) {
            s = rt::Ref::steal(PyObject_GetIter(s.get()));
            i = -1;
        }
        seq = std::move(s);
    }
    /// The next item; null at the end. Throws on an error.
    rt::Ref next() {
        if (i < 0) return rt::next(seq.get());
        // Pending signal handlers first, where a for loop jumps back (on every turn after the first):
        // they may change the list, whose size is read after them.
        if (i) rt::check_signals();
        if (i >= PyList_GET_SIZE(seq.get())) return rt::Ref();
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
    /// the type's dict, valid while the version holds: take a reference before anything else runs), or
    /// null.
    PyObject* method = nullptr;
    /// Whether `method` is a native function (which may run at once, see rt::call_eager).
    bool native = false;
};

/// Whether every key of the dicts of the type and its bases is a plain text. Only then does a look-up of
/// a name on the type run no Python code (a key of another type with the same hash as the name would
/// compare itself with it, when and as often as attribute look-up meets it).
bool text_keys_only(PyTypeObject* t) {
    PyObject* mro = t->tp_mro;
    if (!mro) return false;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); i++) {
        rt::Ref dict = rt::Ref::steal_or_null(PyType_GetDict((PyTypeObject*)PyTuple_GET_ITEM(mro, i)));
        if (!dict) return false;
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        while (PyDict_Next(dict.get(), &pos, &key, &value))
            if (!PyUnicode_CheckExact(key)) return false;
    }
    return true;
}

/// The facts of a type whose class dicts hold plain texts only, found without running Python code;
/// for any other type the default verdict: attribute look-up decides every read, as it does in Python.
TypeFacts compute_facts(PyTypeObject* t, std::initializer_list<PyObject*> names, PyObject* method_name) {
    if (!text_keys_only(t)) return {};
    bool plain = rt::generic_getattr(t) && ((t->tp_flags & Py_TPFLAGS_MANAGED_DICT) || t->tp_dictoffset != 0);
    for (PyObject* name : names) {
        PyObject* a = rt::type_lookup(t, name);
        if (a && Py_TYPE(a)->tp_descr_set) plain = false;
    }
    PyObject* method = nullptr;
    bool native = false;
    if (method_name) {
        PyObject* a = rt::type_lookup(t, method_name);
        native = a && rt::is_function(a);
        if (a && (native || PyFunction_Check(a))) method = a;
    }
    return TypeFacts{plain, method, native};
}

rt::TypeCache<TypeFacts, 4> g_emitter_facts, g_handler_facts, g_event_facts;  // filled and read under the GIL

// The names are made only when a type's facts are computed: a hit costs the cache's compare alone.
[[gnu::always_inline]] inline const TypeFacts& emitter_facts(PyTypeObject* type) {
    return g_emitter_facts.get(type, [](PyTypeObject* t) {
        return compute_facts(t, {RT_ID("severity"), RT_ID("hooks"), RT_ID("handlers")}, nullptr);
    });
}
[[gnu::always_inline]] inline const TypeFacts& handler_facts(PyTypeObject* type) {
    return g_handler_facts.get(type, [](PyTypeObject* t) {
        return compute_facts(t, {RT_ID("name"), RT_ID("emit")}, RT_ID("emit"));
    });
}
[[gnu::always_inline]] inline const TypeFacts& event_facts(PyTypeObject* type) {
    return g_event_facts.get(type, [](PyTypeObject* t) { return compute_facts(t, {RT_ID("level")}, nullptr); });
}

/// Reads of attributes of one object. At every read the class is asked what it does with the name (a
/// hit of the cache costs its compare) and the instance dict the object has then is read: Python code
/// run since the last read (a comparison, a hash, a hook, a key of the same hash met by the last
/// look-up) may have assigned `__class__`, changed the class or replaced the dict.
template <const TypeFacts& (*Facts)(PyTypeObject*)>
class Attrs {
public:
    explicit Attrs(PyObject* obj) : obj_(obj) {}
    /// `obj.name`: the instance dict's entry when the class leaves the name to it, else (or when the
    /// dict lacks it) what attribute look-up gives.
    rt::Ref get(PyObject* name) {
        while (facts().plain) {
            if (!find_dict()) continue;
            if (!dict_) break;
            PyObject* v;
            if (rt::check(PyDict_GetItemRef(dict_.get(), name, &v))) return rt::Ref::steal_or_null(v);
            break;
        }
        return rt::getattr(obj_, name);
    }
    /// `obj.name` as `get` reads it, for an object read once.
    static rt::Ref get_once(PyObject* obj, PyObject* name) {
        if (Facts(Py_TYPE(obj)).plain) {
            // Held through the look-up, whose Python code may replace it.
            rt::Ref d = rt::Ref::steal(PyObject_GenericGetDict(obj, nullptr));
            PyObject* v;
            if (rt::check(PyDict_GetItemRef(d.get(), name, &v))) return rt::Ref::steal_or_null(v);
        }
        return rt::getattr(obj, name);
    }
    /// What the object's class says now, asked after a dict held is found to be the object's still
    /// (see find_dict). A reference into the cache: copy what is needed before anything else runs.
    const TypeFacts& settled_facts() {
        while (true) {
            const TypeFacts& f = facts();
            if ((!f.plain && !dict_) || find_dict()) return f;
        }
    }
    /// Whether the instance dict held holds `name` (after settled_facts, for `plain` objects).
    bool in_dict(PyObject* name) { return dict_ && rt::check(PyDict_Contains(dict_.get(), name)); }

private:
    const TypeFacts& facts() { return Facts(Py_TYPE(obj_)); }
    /// Holds the instance dict the object has now (null when it has none): a look-up's Python code may
    /// replace it while it is looked in. False when the one held was another by now and is let go of:
    /// that may run Python code (its values' finalizers, which ran when it was replaced in a Python
    /// program), so what was asked before is asked again.
    bool find_dict() {
        if (!slot_ && !(slot_ = rt::instance_dict_slot(obj_))) return true;  // the slot stays where it is
        if (*slot_ == dict_.get()) return true;
        if (dict_) {
            dict_.reset();
            return false;
        }
        dict_ = rt::Ref::borrow(*slot_);
        return true;
    }
    PyObject* obj_;
    PyObject** slot_ = nullptr;
    rt::Ref dict_;
};
using EmitterAttrs = Attrs<emitter_facts>;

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

/// A method call, started: a native method whose body never suspends runs at once and `done` holds
/// what awaiting it gives; otherwise `pending` holds the awaitable to await.
struct Started {
    rt::Ref done, pending;
};

/// `obj.name(arg)` (or `obj.name()` when `arg` is null), started, where `candidate` is the native
/// function (held) that the class has under the name: the instance may shadow it, so what attribute
/// look-up gives is called, and run at once when it is `candidate` bound to `obj`.
Started start_bound(PyObject* obj, PyObject* name, PyObject* arg, PyObject* candidate) {
    rt::Ref bound = rt::getattr(obj, name);
    if (PyMethod_Check(bound.get()) && PyMethod_GET_FUNCTION(bound.get()) == candidate &&
        PyMethod_GET_SELF(bound.get()) == obj) {
        PyObject* args[] = {obj, arg};
        if (rt::Ref result = rt::call_eager(candidate, args, arg ? 2 : 1)) return {std::move(result), {}};
    }
    if (arg) return {{}, rt::call(bound.get(), {arg})};
    return {{}, rt::call(bound.get())};
}

/// `obj.name(arg)`, started. The class is asked first, so methods written in Python cost one cached
/// look-up.
Started start_method(PyObject* obj, PyObject* name, PyObject* arg) {
    rt::Ref candidate = type_attr(obj, name);
    if (!candidate || !rt::is_function(candidate.get())) {
        if (arg) return {{}, rt::call_method(obj, name, {arg})};
        return {{}, rt::call_method(obj, name)};
    }
    return start_bound(obj, name, arg, candidate.get());
}

// What emit does between its awaits runs in plain functions: their locals live on the C stack, while
// every local of a coroutine body lives in its frame, where each reference is tracked for the collector.

/// What one emit walks: its hooks, then its handlers. The set of the names skipped, when there is
/// one, goes into the parameter's slot beside the caller's `disabled_handlers`, as
/// `(disabled_handlers, set)`: the caller's object stays alive until the emit ends, as a Python frame
/// keeps its arguments, and an emit without names to skip keeps nothing more in its frame.
struct Walk {
    Items items;
    bool skips = false;  // the parameter's slot holds `(disabled_handlers, set)`
};

/// The handlers' walk, found in the order a for statement over `self.handlers` after `disabled =
/// set(disabled_handlers)` finds them: building the set may run Python code.
[[gnu::always_inline]] inline void start_dispatch(EmitterAttrs& emitter, rt::Ref& disabled_handlers, Walk& w) {
    if (!disabled_handlers.is_none()) {
        if (rt::Ref names = disabled_set(disabled_handlers.get())) {
            disabled_handlers = rt::tuple({disabled_handlers.get(), names.get()});
            w.skips = true;
        }
    }
    w.items.start(emitter.get(RT_ID("handlers")));
}

/// After the hooks, which may have changed the emitter's class and dict.
void dispatch_after_hooks(PyObject* self, rt::Ref& disabled_handlers, Walk& w) {
    EmitterAttrs emitter(self);
    start_dispatch(emitter, disabled_handlers, w);
}

enum class Stage { dropped, hooks, handlers };

/// The emit up to its first await: nothing at all when `event` is below the emitter's severity; else
/// the walk over the hooks when there are any, or over the handlers.
[[gnu::always_inline]] inline Stage start_emit(PyObject* self, PyObject* event, rt::Ref& disabled_handlers, Walk& w) {
    // A validated Event keeps its fields in its instance dict.
    rt::Ref level = Attrs<event_facts>::get_once(event, RT_ID("level"));
    EmitterAttrs emitter(self);
    rt::Ref severity = emitter.get(RT_ID("severity"));
    if (rt::check(PyObject_RichCompareBool(level.get(), severity.get(), Py_LT))) return Stage::dropped;
    rt::Ref hooks = emitter.get(RT_ID("hooks"));
    if (!PyList_CheckExact(hooks.get()) || PyList_GET_SIZE(hooks.get())) {
        w.items.start(std::move(hooks));
        return Stage::hooks;
    }
    start_dispatch(emitter, disabled_handlers, w);  // most have no hooks
    return Stage::handlers;
}

/// Starts `handler.emit(event)` unless the handler is disabled: the awaitable to await, or null when
/// there is nothing to await (skipped, or run to its end at once).
[[gnu::hot]] rt::Ref start_handler(PyObject* h, PyObject* event, PyObject* disabled) {
    Attrs<handler_facts> handler(h);
    rt::Ref name = handler.get(RT_ID("name"));
    if (disabled) {
        if (rt::check(PySet_Contains(disabled, name.get()))) return rt::Ref();
    } else if (!PyUnicode_CheckExact(name.get()) && PyObject_Hash(name.get()) == -1) {
        rt::throw_error();  // what the membership test of an empty set would raise
    }
    // The reads and the membership test may have run Python code: the class is asked now, and its
    // method held before anything else runs.
    const TypeFacts& facts = handler.settled_facts();
    const bool plain = facts.plain, native = facts.native;
    rt::Ref emit_fn = rt::Ref::borrow(facts.method);
    if (emit_fn) {
        // Attribute look-up takes the class's function before it reads the instance dict, whose
        // look-up may change the class: the function held is the one it would bind.
        if (plain && !handler.in_dict(RT_ID("emit"))) {
            // Called as the bound method would be, or run now when it is native and never suspends.
            PyObject* args[] = {h, event};
            if (native && rt::call_eager(emit_fn.get(), args, 2)) return rt::Ref();
            return rt::Ref::steal(PyObject_Vectorcall(emit_fn.get(), args, 2, nullptr));
        }
        if (native) return start_bound(h, RT_ID("emit"), event, emit_fn.get()).pending;
    }
    return rt::call_method(h, RT_ID("emit"), {event});
}

[[gnu::hot]] rt::Async emit_body(rt::Ref self, rt::Ref event, rt::Ref disabled_handlers) {
    // Only what each await needs after it is kept across it: the hook or handler is dropped once it
    // gave its awaitable, which the await takes over (`std::move`).
    Walk w;
    const Stage stage = start_emit(self.get(), event.get(), disabled_handlers, w);
    if (stage == Stage::dropped) co_return rt::none();
    if (stage == Stage::hooks) {
        while (true) {
            rt::Ref applying;
            {
                rt::Ref hook = w.items.next();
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
        w.items.seq.reset();  // let go of as an exhausted iterator does, before the handlers are read
        dispatch_after_hooks(self.get(), disabled_handlers, w);
    }
    while (true) {
        rt::Ref emitting;
        {
            rt::Ref handler = w.items.next();
            if (!handler) break;
            emitting = start_handler(handler.get(), event.get(),
                                     w.skips ? PyTuple_GET_ITEM(disabled_handlers.get(), 1) : nullptr);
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
    Items handlers;
    handlers.start(rt::getattr(self.get(), RT_ID("handlers")));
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
    rt::Ref handlers = rt::getattr(c[0], RT_ID("handlers"));
    rt::Ref it = rt::Ref::steal(PyObject_GetIter(handlers.get()));
    rt::Ref found;
    Py_ssize_t count = 0;
    while (rt::Ref handler = rt::next(it.get())) {
        // Looked up on every turn, as a comprehension's global is: an instance test may run Python code.
        rt::Ref StreamEventHandler = c.global(RT_ID("StreamEventHandler"));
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
