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

/// Which members a class still finds as Component's own, by bit. The look-ups in the class's dicts
/// may run Python code (a key of another type whose hash is a member's name), which may change the
/// class: the cache then keeps no answer and gives none (0), and the interpreter's look-ups decide.
uint32_t own_members(PyTypeObject* tp, ComponentState& s) {
    return s.own_members.get(tp, [&](PyTypeObject* t) -> uint32_t {
        if (t->tp_getattro != PyObject_GenericGetAttr) return 0;
        uint32_t bits = 0;
        for (int i = 0; i < kOwnCount; i++)
            if (rt::type_lookup(t, member_name(Own(i))) == own_member(s, Own(i))) bits |= 1u << i;
        return bits;
    });
}

/// `self.<member>` for the members in `Own`, asked at the moment the interpreter's look-up would run.
class Members {
public:
    Members(PyObject* self, ComponentState& state) : self(self), state(state) {}

    /// True when the instance's class finds exactly Component's own member of that name.
    bool class_keeps(Own which) {
        PyTypeObject* tp = Py_TYPE(self);
        // Finding out may run Python code, which may even give the instance another class.
        return (own_members(tp, state) >> which & 1u) && Py_TYPE(self) == tp;
    }

    /// What `self.<method>` finds: null when that is Component's own method, which the caller runs
    /// directly; else the attribute, as the look-up gives it (an instance attribute as it is stored,
    /// a class's own method bound). The instance's dict is read here, once, as the interpreter's
    /// look-up reads it after the class's (a function does not win over an instance attribute).
    Ref method(Own which) {
        PyObject* name = member_name(which);
        if (!class_keeps(which)) return rt::getattr(self, name);
        PyObject* d = PyObject_GenericGetDict(self, nullptr);
        if (!d) {  // no instance dict: nothing shadows the class
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) rt::throw_error();
            PyErr_Clear();
            return {};
        }
        Ref held = Ref::steal(d);
        PyObject* found;
        if (PyDict_GetItemRef(d, name, &found) < 0) rt::throw_error();
        return Ref::steal_or_null(found);
    }

    PyObject* const self;
    ComponentState& state;
};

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
        Ref held = Ref::steal_or_null(pair);
        // The table is reachable through the collector: an entry is used only in the shape it was made in.
        if (pair && PyTuple_CheckExact(pair) && PyTuple_GET_SIZE(pair) == 2)
            return Ref::borrow(PyTuple_GET_ITEM(pair, index));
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

/// `self._logger`: the property's work done here when the class keeps Component's property (a data
/// descriptor: the instance's dict is not read for it).
Ref logger_of(Members& m, PyObject* globals) {
    if (m.class_keeps(kLoggerProperty)) return instance_logger(m.self, globals);
    return rt::getattr(m.self, RT_ID("_logger"));
}

/// The synchronous part of `_log_io_event`: logs the message and starts the emitter's `emit`; returns
/// the awaitable left to await, or null.
Ref log_io_start(Members& m, PyObject* globals, PyObject* message, PyObject* emitter, PyObject* should_log) {
    PyObject* self = m.self;
    if (!rt::truthy(message)) return {};
    if (rt::truthy(should_log)) {
        // `self._logger.log(self._default_log_level, message)`: the method is found before the level
        // is read, which may run Python code.
        Ref logger = logger_of(m, globals);
        Ref log = rt::getattr(logger.get(), RT_ID("log"));
        Ref level = rt::getattr(self, RT_ID("_default_log_level"));
        rt::call(log.get(), {level.get(), message});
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
    Ref method = m.method(kLogIoEvent);
    if (!method) return log_io_start(m, globals, message, emitter, should_log);
    static PyObject* kw = rt::tuple({rt::intern("should_log")}).release();
    PyObject* args[] = {message, emitter, should_log};
    return Ref::steal(PyObject_Vectorcall(method.get(), args, 2, kw));
}

/// True when reading `type(self).__name__` and its repr runs no Python code: the class's metaclass is
/// `type`, whose `__name__` is read directly, and the name is a str, whose repr is the interpreter's.
bool plain_name(PyObject* self) {
    PyTypeObject* tp = Py_TYPE(self);
    return Py_IS_TYPE((PyObject*)tp, &PyType_Type) &&
           (!(tp->tp_flags & Py_TPFLAGS_HEAPTYPE) || PyUnicode_CheckExact(((PyHeapTypeObject*)tp)->ht_name));
}

/// `self._emit_lifecycle_event(marker, ...)` up to its first await. The marker is made before
/// `should_process` is tested, as a call's arguments are made before its body runs; a false bool and
/// a plain marker skip both, as nothing would be seen of them.
Ref lifecycle_pending(Members& m, PyObject* globals, Marker which, PyObject* emitter, PyObject* should_process,
                      PyObject* should_log) {
    PyObject* self = m.self;
    Ref method = m.method(kEmitLifecycle);
    if (!method) {
        if (should_process == Py_False && plain_name(self)) return {};
        Ref message = marker(m.state, which, self);
        if (!rt::truthy(should_process)) return {};
        return log_io_pending(m, globals, message.get(), emitter, should_log);
    }
    Ref message = marker(m.state, which, self);
    static PyObject* kw = rt::tuple({rt::intern("should_process"), rt::intern("should_log")}).release();
    PyObject* args[] = {message.get(), emitter, should_process, should_log};
    return Ref::steal(PyObject_Vectorcall(method.get(), args, 2, kw));
}

/// `self.get_main()`.
Ref get_main_of(Members& m) {
    Ref method = m.method(kGetMain);
    if (method) return rt::call(method.get());
    // The class method binds to the class the instance has once the look-up is done, held by the call.
    Ref cls = Ref::borrow((PyObject*)Py_TYPE(m.self));
    PyObject* arg = cls.get();
    return Ref::steal(PyObject_Vectorcall(m.state.get_main_cached.get(), &arg, 1, nullptr));
}

/// The synchronous part of `_execute_main`: resolves the main method and calls it; returns the
/// coroutine left to await.
Ref execute_main_start(Members& m, PyObject* globals, PyObject* kwargs) {
    PyObject* self = m.self;
    Ref main_method = get_main_of(m);
    if (rt::truthy(main_method.get())) return Ref::steal(PyObject_VectorcallDict(main_method.get(), &self, 1, kwargs));
    Ref logger = logger_of(m, globals);
    Ref message = rt::str("_run method is deprecated and will be removed in a future release.\n"
                          "Use the `@main` decorator instead.");
    warn_on(logger.get(), message.get());
    Ref legacy = rt::getattr(self, RT_ID("_run"));
    return Ref::steal(PyObject_VectorcallDict(legacy.get(), nullptr, 0, kwargs));
}

/// `self._execute_main(**kwargs)` up to its first await.
Ref execute_main_pending(Members& m, PyObject* globals, PyObject* kwargs) {
    Ref method = m.method(kExecuteMain);
    if (!method) return execute_main_start(m, globals, kwargs);
    return Ref::steal(PyObject_VectorcallDict(method.get(), nullptr, 0, kwargs));
}

}  // namespace

rt::Async component_run(rt::Args c) {
    PyObject* self = c[0];
    PyObject* kwargs = c[1];
    PyObject* globals = c.globals();
    // Each member is asked for when the step that calls it starts, as the interpreter looks it up then:
    // Python code run by an earlier step may have changed the instance or its class.
    Members members(self, c.state<ComponentState>());

    FrameRef event_emitter;
    {
        PyObject* v;
        if (PyDict_GetItemRef(kwargs, RT_ID("event_emitter"), &v) < 0) rt::throw_error();
        event_emitter = v ? Ref::steal(v) : rt::none();
    }
    FrameRef should_log_io_event;
    {
        // A call's method is found before its arguments are made, which may run Python code.
        Ref logger = logger_of(members, globals);
        Ref enabled_for = rt::getattr(logger.get(), RT_ID("isEnabledFor"));
        Ref cls = Ref::borrow((PyObject*)Py_TYPE(self));  // held, as `self.__class__` is
        Ref level = rt::getattr(cls.get(), RT_ID("_default_log_level"));
        should_log_io_event = rt::call(enabled_for.get(), {level.get()});
    }
    FrameRef should_process_io_event = rt::truthy(should_log_io_event.get()) ? should_log_io_event
                                                                             : rt::boolean(!event_emitter.is_none());
    rt::With scope;
    FrameRef span;
    {
        Ref get_tracer = rt::load_global(globals, RT_ID("get_tracer"));
        Ref tracer = rt::call(get_tracer.get());
        Ref cm;
        if (plain_name(self)) {  // the name is read without running Python code
            Ref name = type_name(self);
            cm = rt::fast::start_as_current_span(tracer.get(), name.get());
        } else {  // the method is found before the name is read
            Ref start = rt::getattr(tracer.get(), RT_ID("start_as_current_span"));
            Ref name = type_name(self);
            cm = rt::call(start.get(), {name.get()});
        }
        span = scope.enter(std::move(cm));
    }

    FrameRef output;
    bool suppressed = false;
    try {
        {
            Ref set_attribute = rt::getattr(span.get(), RT_ID("set_attribute"));
            Ref keys = rt::load_global(globals, RT_ID("SpanAttribute"));
            Ref key = rt::getattr(keys.get(), RT_ID("COMPONENT_NAME"));
            Ref name = type_name(self);
            rt::call(set_attribute.get(), {key.get(), name.get()});
        }
        FrameRef io_capture_config = rt::call(rt::load_global(globals, RT_ID("get_component_io_capture_config")).get());
        if (Ref capture = members.method(kCaptureInput))
            rt::call(capture.get(), {span.get(), kwargs, io_capture_config.get()});
        else capture_span_input(self, globals, span.get(), kwargs, io_capture_config.get());

        // Each awaitable is handed to its await (`std::move`), which keeps it where the collector sees it.
        Ref pending = lifecycle_pending(members, globals, Marker::Start, event_emitter.get(),
                                        should_process_io_event.get(), should_log_io_event.get());
        if (pending) co_await std::move(pending);

        pending = execute_main_pending(members, globals, kwargs);
        Ref result = co_await std::move(pending);
        output = std::move(result);

        pending = lifecycle_pending(members, globals, Marker::Finished, event_emitter.get(),
                                    should_process_io_event.get(), should_log_io_event.get());
        if (pending) co_await std::move(pending);

        if (Ref capture = members.method(kCaptureOutput))
            rt::call(capture.get(), {span.get(), output.get(), io_capture_config.get()});
        else capture_span_output(self, globals, span.get(), output.get(), io_capture_config.get());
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
    Ref pending = execute_main_start(members, c.globals(), c[1]);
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
