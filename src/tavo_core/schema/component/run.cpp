// Component.run: the span, the lifecycle markers and the main method of one run, and the members
// it calls directly while a class keeps Component's own.
#include "component.h"
#include "runtime/fast_paths.h"
#include "runtime/with.h"

namespace tavo::component {

namespace {

/// Members that run() calls on the instance. When the instance's class has not replaced one (and the
/// instance does not shadow it), run() does its work directly instead of making and awaiting a
/// coroutine object for it. The values are bit positions in ComponentState::own_members.
enum Own : int {
    kExecuteMain,
    kEmitLifecycle,
    kLogIoEvent,
    kGetMain,
    kLoggerProperty,
    kCaptureInput,
    kCaptureOutput,
    kOwnCount
};

/// The attribute names of the members in `Own`.
PyObject* member_name(Own i) {
    switch (i) {
        case kExecuteMain: return RT_ID("_execute_main");
        case kEmitLifecycle: return RT_ID("_emit_lifecycle_event");
        case kLogIoEvent: return RT_ID("_log_io_event");
        case kGetMain: return RT_ID("get_main");
        case kLoggerProperty: return RT_ID("_logger");
        case kCaptureInput: return RT_ID("_capture_span_input");
        case kCaptureOutput: return RT_ID("_capture_span_output");
        default: return nullptr;
    }
}

/// Component's own member `i`, as the class body made it.
PyObject* own_member(const ComponentState& s, Own i) {
    switch (i) {
        case kExecuteMain: return s.execute_main.get();
        case kEmitLifecycle: return s.emit_lifecycle_event.get();
        case kLogIoEvent: return s.log_io_event.get();
        case kGetMain: return s.get_main.get();
        case kLoggerProperty: return s.logger_property.get();
        case kCaptureInput: return s.capture_input.get();
        case kCaptureOutput: return s.capture_output.get();
        default: return nullptr;
    }
}

/// Which members a class still finds as Component's own, by bit.
uint32_t own_members(PyTypeObject* tp, ComponentState& s) {
    return s.own_members.get(tp, [&](PyTypeObject* t) {
        uint32_t bits = 0;
        if (t->tp_getattro == PyObject_GenericGetAttr)
            for (int i = 0; i < kOwnCount; i++)
                if (rt::type_lookup(t, member_name(Own(i))) == own_member(s, Own(i))) bits |= 1u << i;
        return bits;
    });
}

/// The methods in `bits` whose names the instance's dict does not hold (a shadowing instance
/// attribute would be found first). A small dict of plain string keys is walked once, instead of
/// one look-up per name.
uint32_t unshadowed(PyObject* self, uint32_t bits) {
    uint32_t methods = bits & ~(1u << kLoggerProperty);
    if (!methods) return 0;
    PyObject* d = PyObject_GenericGetDict(self, nullptr);
    if (!d) {
        PyErr_Clear();
        return methods;
    }
    Ref held = Ref::steal(d);
    // The member names and their hashes, by `Own` index (interned names live as long as the process).
    static const struct Names {
        PyObject* name[kOwnCount] = {};
        Py_hash_t hash[kOwnCount] = {};
        uint64_t filter = 0;  // one bit per name, by the low bits of its hash: most keys fail it
        Names() {
            for (int i = 0; i < kOwnCount; i++)
                if ((name[i] = member_name(static_cast<Own>(i)))) {
                    hash[i] = PyObject_Hash(name[i]);
                    filter |= uint64_t{1} << (hash[i] & 63);
                }
        }
    } names;
    if (PyDict_Check(d) && PyDict_GET_SIZE(d) <= 16) {
        uint32_t result = methods;
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        bool plain = true;
        while (result && PyDict_Next(d, &pos, &key, &value)) {
            if (!PyUnicode_CheckExact(key)) {
                plain = false;
                break;
            }
            const Py_hash_t hash = PyObject_Hash(key);  // kept in the string: no work, no failure
            if (!((names.filter >> (hash & 63)) & 1)) continue;
            for (uint32_t rest = result; rest; rest &= rest - 1) {
                const int i = __builtin_ctz(rest);
                if (hash == names.hash[i] && (key == names.name[i] || PyUnicode_Compare(key, names.name[i]) == 0))
                    result &= ~(1u << i);
            }
        }
        if (plain) return result;
    }
    uint32_t result = 0;
    for (uint32_t rest = methods; rest; rest &= rest - 1) {
        const Own i = static_cast<Own>(__builtin_ctz(rest));
        PyObject* name = member_name(i);
        int shadowed = PyDict_Check(d) ? PyDict_Contains(d, name) : PySequence_Contains(d, name);
        if (rt::check(shadowed) == 0) result |= 1u << i;
    }
    return result;
}

/// Which of Component's own members `self.<member>` would find, for one stretch of a run. The
/// instance's dict is read at the first question and again after `forget()`, which the run calls
/// once other code (the main method, a handler, a logger, an override) may have changed it.
class Members {
public:
    Members(PyObject* self, ComponentState& state) : self(self), state(state) {}

    /// True when `self.<member>` would find exactly Component's own member: the class has not
    /// replaced it and, for a method, the instance's dict does not shadow it.
    bool own(Own which) {
        const uint32_t bits = own_members(Py_TYPE(self), state);
        if (!(bits & (1u << which))) return false;
        if (which == kLoggerProperty) return true;  // a data descriptor wins over the instance dict
        if (!scanned_) {
            unshadowed_ = unshadowed(self, bits);
            scanned_ = true;
        }
        return unshadowed_ & (1u << which);
    }

    void forget() { scanned_ = false; }

    PyObject* const self;
    ComponentState& state;

private:
    uint32_t unshadowed_ = 0;
    bool scanned_ = false;
};

/// `method(*args, **kw)` on `self` through the ordinary method look-up, with fixed keyword names.
Ref call_method_kw(PyObject* self, PyObject* name, std::initializer_list<PyObject*> args, PyObject* kwnames) {
    const size_t n = args.size();
    return Ref::steal(PyObject_VectorcallMethod(name, const_cast<PyObject**>(args.begin()),
                                                (n - PyTuple_GET_SIZE(kwnames)) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                                kwnames));
}

enum class Marker { Start, Finished };

/// "[Start 'Name']" or "[Finished 'Name']" for the instance's class, kept per class name (a handful
/// of texts, made once instead of formatted at every run).
Ref marker(ComponentState& state, Marker which, PyObject* self) {
    Ref name = type_name(self);
    const Py_ssize_t index = which == Marker::Start ? 0 : 1;
    PyObject* cache = state.markers.get();
    if (PyUnicode_CheckExact(name.get())) {
        PyObject* pair;
        if (PyDict_GetItemRef(cache, name.get(), &pair) < 0) rt::throw_error();
        if (pair) {
            Ref held = Ref::steal(pair);
            return Ref::borrow(PyTuple_GET_ITEM(pair, index));
        }
    }
    Ref start = Ref::steal(PyUnicode_FromFormat("[Start %R]", name.get()));
    Ref finished = Ref::steal(PyUnicode_FromFormat("[Finished %R]", name.get()));
    if (PyUnicode_CheckExact(name.get())) {
        if (PyDict_GET_SIZE(cache) >= 1024) PyDict_Clear(cache);  // bounded, for classes made on the fly
        Ref pair = rt::tuple({start.get(), finished.get()});
        rt::check(PyDict_SetItem(cache, name.get(), pair.get()));
    }
    return which == Marker::Start ? start : finished;
}

/// `self._logger`: the property's work done here when the class keeps Component's property.
Ref logger_of(Members& m) {
    PyObject* self = m.self;
    if (m.own(kLoggerProperty)) {
        if (Ref logger = rt::getattr_opt(self, RT_ID("_logger_instance"))) return logger;
    }
    return rt::getattr(self, RT_ID("_logger"));
}

/// The synchronous part of `_log_io_event`: logs the message and starts the emitter's `emit`; returns
/// the awaitable left to await, or null.
Ref log_io_start(Members& m, PyObject* globals, PyObject* message, PyObject* emitter, PyObject* should_log) {
    PyObject* self = m.self;
    if (!rt::truthy(message)) return {};
    if (rt::truthy(should_log)) {
        Ref logger = logger_of(m);
        Ref level = rt::getattr(self, RT_ID("_default_log_level"));
        rt::call_method(logger.get(), RT_ID("log"), {level.get(), message});
    }
    if (!rt::truthy(emitter)) return {};
    Ref emit = rt::getattr(emitter, RT_ID("emit"));
    Ref event_cls = rt::load_global(globals, RT_ID("Event"));
    static PyObject* value_kw = rt::tuple({rt::intern("value")}).release();
    PyObject* args[] = {message};
    Ref event = Ref::steal(PyObject_Vectorcall(event_cls.get(), args, 0, value_kw));
    return rt::call(emit.get(), {event.get()});
}

/// `self._log_io_event(message, emitter, should_log=should_log)` up to its first await.
Ref log_io_pending(Members& m, PyObject* globals, PyObject* message, PyObject* emitter, PyObject* should_log) {
    PyObject* self = m.self;
    if (m.own(kLogIoEvent)) return log_io_start(m, globals, message, emitter, should_log);
    static PyObject* kw = rt::tuple({rt::intern("should_log")}).release();
    return call_method_kw(self, RT_ID("_log_io_event"), {self, message, emitter, should_log}, kw);
}

/// `self._emit_lifecycle_event(marker, ...)` up to its first await. The marker text is made only
/// when something will read it.
Ref lifecycle_pending(Members& m, PyObject* globals, Marker which, PyObject* emitter, PyObject* should_process,
                      PyObject* should_log) {
    PyObject* self = m.self;
    if (m.own(kEmitLifecycle)) {
        if (!rt::truthy(should_process)) return {};
        Ref message = marker(m.state, which, self);
        return log_io_pending(m, globals, message.get(), emitter, should_log);
    }
    static PyObject* kw = rt::tuple({rt::intern("should_process"), rt::intern("should_log")}).release();
    Ref message = marker(m.state, which, self);
    return call_method_kw(self, RT_ID("_emit_lifecycle_event"),
                          {self, message.get(), emitter, should_process, should_log}, kw);
}

/// `self.get_main()`.
Ref get_main_of(Members& m) {
    PyObject* self = m.self;
    if (m.own(kGetMain)) {
        PyObject* cls = (PyObject*)Py_TYPE(self);
        return Ref::steal(PyObject_Vectorcall(m.state.get_main_cached.get(), &cls, 1, nullptr));
    }
    return rt::call_method(self, RT_ID("get_main"));
}

/// The synchronous part of `_execute_main`: resolves the main method and calls it; returns the
/// coroutine left to await.
Ref execute_main_start(Members& m, PyObject* kwargs) {
    PyObject* self = m.self;
    Ref main_method = get_main_of(m);
    if (rt::truthy(main_method.get())) return Ref::steal(PyObject_VectorcallDict(main_method.get(), &self, 1, kwargs));
    Ref logger = rt::getattr(self, RT_ID("_logger"));
    Ref message = rt::str("_run method is deprecated and will be removed in a future release.\n"
                          "Use the `@main` decorator instead.");
    warn_on(logger.get(), message.get());
    Ref legacy = rt::getattr(self, RT_ID("_run"));
    return Ref::steal(PyObject_VectorcallDict(legacy.get(), nullptr, 0, kwargs));
}

/// `self._execute_main(**kwargs)` up to its first await.
Ref execute_main_pending(Members& m, PyObject* kwargs) {
    PyObject* self = m.self;
    if (m.own(kExecuteMain)) return execute_main_start(m, kwargs);
    Ref method = rt::getattr(self, RT_ID("_execute_main"));
    return Ref::steal(PyObject_VectorcallDict(method.get(), nullptr, 0, kwargs));
}

}  // namespace

rt::Async component_run(rt::Args c) {
    PyObject* self = c[0];
    PyObject* kwargs = c[1];
    PyObject* globals = c.globals();
    ComponentState& state = c.state<ComponentState>();

    FrameRef event_emitter;
    {
        PyObject* v;
        if (PyDict_GetItemRef(kwargs, RT_ID("event_emitter"), &v) < 0) rt::throw_error();
        event_emitter = v ? Ref::steal(v) : rt::none();
    }
    Members members(self, state);
    FrameRef should_log_io_event;
    {
        Ref logger = logger_of(members);
        Ref level = rt::getattr((PyObject*)Py_TYPE(self), RT_ID("_default_log_level"));
        should_log_io_event = rt::call_method(logger.get(), RT_ID("isEnabledFor"), {level.get()});
    }
    FrameRef should_process_io_event = rt::truthy(should_log_io_event.get()) ? should_log_io_event
                                                                             : rt::boolean(!event_emitter.is_none());
    rt::With scope;
    FrameRef span;
    {
        Ref get_tracer = rt::load_global(globals, RT_ID("get_tracer"));
        Ref tracer = rt::call(get_tracer.get());
        Ref name = type_name(self);
        Ref cm = rt::fast::start_as_current_span(tracer.get(), name.get());
        span = scope.enter(std::move(cm));
    }

    FrameRef output;
    bool suppressed = false;
    try {
        {
            Ref keys = rt::load_global(globals, RT_ID("SpanAttribute"));
            Ref key = rt::getattr(keys.get(), RT_ID("COMPONENT_NAME"));
            Ref name = type_name(self);
            rt::call_method(span.get(), RT_ID("set_attribute"), {key.get(), name.get()});
        }
        FrameRef io_capture_config = rt::call(rt::load_global(globals, RT_ID("get_component_io_capture_config")).get());
        // Other code may change the instance between the steps below: `members` forgets what it
        // read of the instance after each step that ran some.
        if (members.own(kCaptureInput)) {
            if (capture_span_input(self, globals, span.get(), kwargs, io_capture_config.get())) members.forget();
        } else {
            rt::call_method(self, RT_ID("_capture_span_input"), {span.get(), kwargs, io_capture_config.get()});
            members.forget();
        }

        const bool processed = rt::truthy(should_process_io_event.get());
        // Each awaitable is handed to its await (`std::move`), which keeps it where the collector sees it.
        Ref pending = lifecycle_pending(members, globals, Marker::Start, event_emitter.get(),
                                        should_process_io_event.get(), should_log_io_event.get());
        if (processed || pending) members.forget();
        if (pending) co_await std::move(pending);

        pending = execute_main_pending(members, kwargs);
        Ref result = co_await std::move(pending);
        members.forget();
        output = std::move(result);

        pending = lifecycle_pending(members, globals, Marker::Finished, event_emitter.get(),
                                    should_process_io_event.get(), should_log_io_event.get());
        if (processed || pending) members.forget();
        if (pending) co_await std::move(pending);

        if (members.own(kCaptureOutput))
            capture_span_output(self, globals, span.get(), output.get(), io_capture_config.get());
        else rt::call_method(self, RT_ID("_capture_span_output"), {span.get(), output.get(), io_capture_config.get()});
    } catch (...) {
        rt::Error failure = rt::current_error();
        if (!scope.exit(failure)) throw failure;
        suppressed = true;
    }
    if (!suppressed) scope.exit();
    else if (!output)
        rt::raise(PyExc_UnboundLocalError,
                  "cannot access local variable 'output' where it is not associated with a value");
    co_return output;
}

rt::Async component_execute_main(rt::Args c) {
    Members members(c[0], c.state<ComponentState>());
    Ref pending = execute_main_start(members, c[1]);
    Ref result = co_await std::move(pending);
    co_return result;
}

rt::Async component_emit_lifecycle_event(rt::Args c) {
    // (self, event_message, event_emitter, *, should_process, should_log)
    if (rt::truthy(c[3])) {
        Members members(c[0], c.state<ComponentState>());
        Ref pending = log_io_pending(members, c.globals(), c[1], c[2], c[4]);
        if (pending) co_await std::move(pending);
    }
    co_return rt::none();
}

rt::Async component_log_io_event(rt::Args c) {
    // (self, event_message, event_emitter=None, *, should_log=True)
    Members members(c[0], c.state<ComponentState>());
    Ref pending = log_io_start(members, c.globals(), c[1], c[2], c[3]);
    if (pending) co_await std::move(pending);
    co_return rt::none();
}

}  // namespace tavo::component
