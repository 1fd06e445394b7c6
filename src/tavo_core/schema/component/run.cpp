// Component.run: the span, the lifecycle markers and the main method of one run, and the members
// it calls directly while a class keeps Component's own.
#include "component.h"

namespace tavo::component {

namespace {

/// Members that run() calls on the instance. When the instance's class has not replaced one (and the
/// instance does not shadow it), run() does its work directly instead of making and awaiting a
/// coroutine object for it. They live in the methods' shared closure list, after the class itself.
/// The list also holds the `_logger` property and a cache of marker texts by class name.
enum Own : Py_ssize_t {
    kComponent,
    kExecuteMain,
    kEmitLifecycle,
    kLogIoEvent,
    kGetMain,
    kGetMainCached,
    kLoggerProperty,
    kCaptureInput,
    kCaptureOutput,
    kMarkers,
    kTypeVerdicts,
    kGeneratorCm,
    kNoOpProxy,
    kOwnCount
};

PyObject* own(PyObject* closure, Own i) { return PyList_GET_ITEM(closure, i); }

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

/// Which members a class last asked about still finds as Component's own, valid while the class's
/// version tag (which any change to it or its bases replaces) stays the same.
struct TypeVerdicts {
    PyTypeObject* tp = nullptr;  // compared, never dereferenced
    unsigned int version = 0;
    uint32_t bits = 0;
};

void free_verdicts(PyObject* capsule) noexcept { delete static_cast<TypeVerdicts*>(PyCapsule_GetPointer(capsule, nullptr)); }

uint32_t own_members(PyTypeObject* tp, PyObject* closure) {
    auto* v = static_cast<TypeVerdicts*>(PyCapsule_GetPointer(own(closure, kTypeVerdicts), nullptr));
    if (v->tp == tp && tp->tp_version_tag != 0 && v->version == tp->tp_version_tag) return v->bits;
    uint32_t bits = 0;
    if (tp->tp_getattro == PyObject_GenericGetAttr)
        for (Own i : {kExecuteMain, kEmitLifecycle, kLogIoEvent, kGetMain, kLoggerProperty, kCaptureInput, kCaptureOutput})
            if (_PyType_Lookup(tp, member_name(i)) == own(closure, i)) bits |= 1u << i;
    if (PyUnstable_Type_AssignVersionTag(tp)) {
        v->tp = tp;
        v->version = tp->tp_version_tag;
        v->bits = bits;
    } else {
        v->tp = nullptr;
    }
    return bits;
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
    Members(PyObject* self, PyObject* closure) : self(self), closure(closure) {}

    /// True when `self.<member>` would find exactly Component's own member: the class has not
    /// replaced it and, for a method, the instance's dict does not shadow it.
    bool own(Own which) {
        const uint32_t bits = own_members(Py_TYPE(self), closure);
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
    PyObject* const closure;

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

PyObject* names_tuple(std::initializer_list<const char*> names) {
    PyObject* t = PyTuple_New((Py_ssize_t)names.size());
    if (!t) rt::throw_error();
    Py_ssize_t i = 0;
    for (const char* n : names) PyTuple_SET_ITEM(t, i++, Py_NewRef(rt::intern(n)));
    return t;  // kept for the life of the process, like the interned names it holds
}

enum class Marker { Start, Finished };

/// "[Start 'Name']" or "[Finished 'Name']" for the instance's class, kept per class name (a handful
/// of texts, made once instead of formatted at every run).
Ref marker(PyObject* closure, Marker which, PyObject* self) {
    Ref name = type_name(self);
    const Py_ssize_t index = which == Marker::Start ? 0 : 1;
    PyObject* cache = own(closure, kMarkers);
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
    static PyObject* value_kw = names_tuple({"value"});
    PyObject* args[] = {message};
    Ref event = Ref::steal(PyObject_Vectorcall(event_cls.get(), args, 0, value_kw));
    return rt::call(emit.get(), {event.get()});
}

/// `self._log_io_event(message, emitter, should_log=should_log)` up to its first await.
Ref log_io_pending(Members& m, PyObject* globals, PyObject* message, PyObject* emitter, PyObject* should_log) {
    PyObject* self = m.self;
    if (m.own(kLogIoEvent)) return log_io_start(m, globals, message, emitter, should_log);
    static PyObject* kw = names_tuple({"should_log"});
    return call_method_kw(self, RT_ID("_log_io_event"), {self, message, emitter, should_log}, kw);
}

/// `self._emit_lifecycle_event(marker, ...)` up to its first await. The marker text is made only
/// when something will read it.
Ref lifecycle_pending(Members& m, PyObject* globals, Marker which, PyObject* emitter, PyObject* should_process,
                      PyObject* should_log) {
    PyObject* self = m.self;
    PyObject* closure = m.closure;
    if (m.own(kEmitLifecycle)) {
        if (!rt::truthy(should_process)) return {};
        Ref message = marker(closure, which, self);
        return log_io_pending(m, globals, message.get(), emitter, should_log);
    }
    static PyObject* kw = names_tuple({"should_process", "should_log"});
    Ref message = marker(closure, which, self);
    return call_method_kw(self, RT_ID("_emit_lifecycle_event"),
                          {self, message.get(), emitter, should_process, should_log}, kw);
}

/// `self.get_main()`.
Ref get_main_of(Members& m) {
    PyObject* self = m.self;
    PyObject* closure = m.closure;
    if (m.own(kGetMain)) {
        PyObject* cls = (PyObject*)Py_TYPE(self);
        return Ref::steal(PyObject_Vectorcall(own(closure, kGetMainCached), &cls, 1, nullptr));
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

/// The C++ exception being handled, as a Python exception.
rt::Error current_error() {
    try {
        throw;
    } catch (rt::Error& e) {
        return e;
    } catch (...) {
        rt::set_error_from_current_exception();
        return rt::Error();
    }
}

/// `with cm as value:` for a span: the exit runs once, when the body leaves normally or by an
/// exception (cancellation and close() included), or at the latest when the frame is destroyed.
class SpanScope {
public:
    SpanScope() = default;
    SpanScope(const SpanScope&) = delete;
    SpanScope& operator=(const SpanScope&) = delete;
    ~SpanScope() {
        if (!open_) return;
        // Only reached when the frame is torn down without unwinding; report, never raise.
        PyObject* saved = PyErr_GetRaisedException();
        PyObject* r = call_exit(Py_None, Py_None, Py_None);
        if (r) Py_DECREF(r);
        else PyErr_WriteUnraisable(cm_.get());
        PyErr_SetRaisedException(saved);
    }

    /// Looks up `__enter__` and `__exit__` on the type, as the with statement does, and enters.
    /// `known` holds the `__enter__` functions of generator-based context managers and their shared
    /// `__exit__`; a manager using them is driven here, as those methods would drive it.
    Ref enter(Ref cm, PyObject* known) {
        PyTypeObject* tp = Py_TYPE(cm.get());
        PyObject* enter = _PyType_Lookup(tp, RT_ID("__enter__"));
        if (!enter)
            rt::raise(PyExc_TypeError, "'%.200s' object does not support the context manager protocol", tp->tp_name);
        Ref enter_ref = Ref::borrow(enter);
        PyObject* exit = _PyType_Lookup(tp, RT_ID("__exit__"));
        if (!exit)
            rt::raise(PyExc_TypeError,
                      "'%.200s' object does not support the context manager protocol (missed __exit__ method)",
                      tp->tp_name);
        cm_ = std::move(cm);
        exit_ = bind(exit, exit_unbound_);
        if (generator_cm(enter, exit, known)) {
            generator_ = true;
            Ref value = generator_enter();
            open_ = true;
            return value;
        }
        bool enter_unbound;
        Ref enter_fn = bind(enter_ref.get(), enter_unbound);
        PyObject* args[] = {cm_.get()};
        Ref value = enter_unbound ? Ref::steal(PyObject_Vectorcall(enter_fn.get(), args, 1, nullptr))
                                  : Ref::steal(PyObject_CallNoArgs(enter_fn.get()));
        open_ = true;
        return value;
    }

    /// Leaves after the body finished normally.
    void exit_ok() {
        open_ = false;
        if (generator_) return generator_exit_ok();
        Ref::steal(call_exit(Py_None, Py_None, Py_None));
    }

    /// Leaves with the body's exception; true when `__exit__` suppressed it. The exception is the
    /// handled one meanwhile, so an error raised by `__exit__` is chained to it.
    bool exit_with(const rt::Error& e) {
        open_ = false;
        PyObject* exc = e.value();
        Ref tb = Ref::steal_or_null(PyException_GetTraceback(exc));
        PyObject* outer = PyErr_GetHandledException();
        PyErr_SetHandledException(exc);
        PyObject* r = call_exit((PyObject*)Py_TYPE(exc), exc, tb ? tb.get() : Py_None);
        PyErr_SetHandledException(outer);
        Py_XDECREF(outer);
        Ref suppress = Ref::steal(r);
        return rt::truthy(suppress.get());
    }

private:
    /// True when `enter` and `exit` are the methods of a generator-based context manager (the
    /// contextlib one, or a subclass that only re-declares `__enter__` the same way).
    static bool generator_cm(PyObject* enter, PyObject* exit, PyObject* known) {
        if (!known || PyTuple_GET_SIZE(known) == 0 || exit != PyTuple_GET_ITEM(known, 0)) return false;
        for (Py_ssize_t i = 1; i < PyTuple_GET_SIZE(known); i++)
            if (enter == PyTuple_GET_ITEM(known, i)) return true;
        return false;
    }

    /// `next(gen)`: the value yielded, or null with `done` set when the generator finished. A
    /// generator is resumed without raising StopIteration; `stop`, when given, receives the
    /// StopIteration that `next` would have raised.
    static Ref next_of(PyObject* gen, bool& done, Ref* stop = nullptr) {
        done = false;
        if (PyGen_CheckExact(gen)) {
            PyObject* result;
            PySendResult r = PyIter_Send(gen, Py_None, &result);
            if (r == PYGEN_ERROR) rt::throw_error();
            Ref value = Ref::steal(result);
            if (r == PYGEN_NEXT) return value;
            done = true;
            if (stop) *stop = Ref::steal(PyObject_CallOneArg(PyExc_StopIteration, value.get()));
            return {};
        }
        if (!PyIter_Check(gen))
            rt::raise(PyExc_TypeError, "'%.200s' object is not an iterator", Py_TYPE(gen)->tp_name);
        if (PyObject* value = Py_TYPE(gen)->tp_iternext(gen)) return Ref::steal(value);
        if (PyErr_Occurred() && !PyErr_ExceptionMatches(PyExc_StopIteration)) rt::throw_error();
        PyObject* raised = PyErr_Occurred() ? PyErr_GetRaisedException() : nullptr;
        if (stop) *stop = raised ? Ref::steal(raised) : Ref::steal(PyObject_CallNoArgs(PyExc_StopIteration));
        else Py_XDECREF(raised);
        done = true;
        return {};
    }

    /// What the generator context manager's `__enter__` does: drops the recreation arguments and
    /// runs the generator to its first yield.
    Ref generator_enter() {
        PyObject* cm = cm_.get();
        for (PyObject* name : {RT_ID("args"), RT_ID("kwds"), RT_ID("func")}) rt::check(PyObject_DelAttr(cm, name));
        Ref gen = rt::getattr(cm, RT_ID("gen"));
        bool done;
        Ref stop;
        Ref value = next_of(gen.get(), done, &stop);
        if (done) {
            Ref error = Ref::steal(PyObject_CallOneArg(PyExc_RuntimeError, rt::str("generator didn't yield").get()));
            PyException_SetContext(error.get(), stop.release());
            PyException_SetCause(error.get(), nullptr);  // `from None`
            throw rt::Error(std::move(error));
        }
        return value;
    }

    /// What its `__exit__` does after a normal exit: the generator must finish at its next step.
    void generator_exit_ok() {
        Ref gen = rt::getattr(cm_.get(), RT_ID("gen"));
        bool done;
        Ref ignored = next_of(gen.get(), done);
        if (done) return;
        Ref error = Ref::steal(PyObject_CallOneArg(PyExc_RuntimeError, rt::str("generator didn't stop").get()));
        {
            rt::HandledScope handling(error.get());  // an error from close() is chained to it
            rt::call_method(gen.get(), RT_ID("close"));
        }
        throw rt::Error(std::move(error));
    }

    /// The attribute as `type(cm).<name>` bound to cm would give it; unbound when it is a method
    /// descriptor, which is then called with cm first (no bound-method object).
    Ref bind(PyObject* descr, bool& unbound) {
        unbound = PyType_HasFeature(Py_TYPE(descr), Py_TPFLAGS_METHOD_DESCRIPTOR);
        descrgetfunc get = Py_TYPE(descr)->tp_descr_get;
        if (unbound || !get) return Ref::borrow(descr);
        return Ref::steal(get(descr, cm_.get(), (PyObject*)Py_TYPE(cm_.get())));
    }

    PyObject* call_exit(PyObject* type, PyObject* value, PyObject* tb) noexcept {
        PyObject* args[] = {cm_.get(), type, value, tb};
        return exit_unbound_ ? PyObject_Vectorcall(exit_.get(), args, 4, nullptr)
                             : PyObject_Vectorcall(exit_.get(), args + 1, 3, nullptr);
    }

    Ref cm_;
    Ref exit_;
    bool exit_unbound_ = false;
    bool generator_ = false;
    bool open_ = false;
};

/// `(__exit__, __enter__...)` of contextlib's generator-based context manager and of the tracing
/// API's subclass of it (whose `__enter__` does the same), for SpanScope; empty when unavailable.
/// Both modules are loaded by the time this module is: importing them here loads nothing new.
Ref generator_cm_methods() {
    Ref methods = rt::list();
    auto add = [&](const char* module, const char* cls, PyObject* name) {
        PyObject* mod = PyImport_ImportModule(module);
        if (!mod) return PyErr_Clear();
        Ref held = Ref::steal(mod);
        PyObject* type;
        if (PyObject_GetOptionalAttrString(mod, cls, &type) <= 0 || !PyType_Check(type)) {
            PyErr_Clear();
            Py_XDECREF(type);
            return;
        }
        Ref type_ref = Ref::steal(type);
        if (PyObject* fn = PyDict_GetItemWithError(((PyTypeObject*)type)->tp_dict, name)) {
            rt::check(PyList_Append(methods.get(), fn));
        } else {
            PyErr_Clear();
        }
    };
    add("contextlib", "_GeneratorContextManager", RT_ID("__exit__"));
    if (PyList_GET_SIZE(methods.get()) == 1) {
        add("contextlib", "_GeneratorContextManager", RT_ID("__enter__"));
        add("opentelemetry.util._decorator", "_AgnosticContextManager", RT_ID("__enter__"));
    }
    return Ref::steal(PyList_AsTuple(methods.get()));
}

enum NoOpProxy : Py_ssize_t { kProxyType, kProxyStart, kProxyTracer, kNoOpType, kNoOpStart, kNoOpProxyCount };

/// The pieces of the tracing API's proxy tracer and no-op tracer that `span_context` relies on,
/// `NoOpProxy` order; empty when the API lacks one of them.
Ref no_op_proxy_pieces() {
    PyObject* trace = PyImport_ImportModule("opentelemetry.trace");  // loaded already by observability
    if (!trace) {
        PyErr_Clear();
        return rt::tuple({});
    }
    Ref held = Ref::steal(trace);
    PyObject* proxy = nullptr;
    PyObject* no_op = nullptr;
    if (PyObject_GetOptionalAttrString(trace, "ProxyTracer", &proxy) < 0) PyErr_Clear();
    if (PyObject_GetOptionalAttrString(trace, "NoOpTracer", &no_op) < 0) PyErr_Clear();
    Ref proxy_ref = Ref::steal_or_null(proxy), no_op_ref = Ref::steal_or_null(no_op);
    if (!proxy || !no_op || !PyType_Check(proxy) || !PyType_Check(no_op)) return rt::tuple({});
    PyObject* proxy_start = _PyType_Lookup((PyTypeObject*)proxy, RT_ID("start_as_current_span"));
    PyObject* proxy_tracer = _PyType_Lookup((PyTypeObject*)proxy, RT_ID("_tracer"));
    PyObject* no_op_start = _PyType_Lookup((PyTypeObject*)no_op, RT_ID("start_as_current_span"));
    if (!proxy_start || !proxy_tracer || !no_op_start || !PyObject_TypeCheck(proxy_tracer, &PyProperty_Type))
        return rt::tuple({});
    return rt::tuple({proxy, proxy_start, proxy_tracer, no_op, no_op_start});
}

/// `tracer.start_as_current_span(name)`. The proxy tracer's context manager only enters its current
/// tracer's own; while that is the no-op tracer (tracing not configured) the no-op one is used
/// directly: its span records nothing, so nothing tells the two apart but the cost. Either class
/// changed or patched, or the method shadowed on the instance, and the call is made as written.
Ref span_context(PyObject* tracer, PyObject* name, PyObject* pieces) {
    PyTypeObject* tp = Py_TYPE(tracer);
    if (PyTuple_GET_SIZE(pieces) == kNoOpProxyCount && (PyObject*)tp == PyTuple_GET_ITEM(pieces, kProxyType) &&
        _PyType_Lookup(tp, RT_ID("start_as_current_span")) == PyTuple_GET_ITEM(pieces, kProxyStart) &&
        _PyType_Lookup(tp, RT_ID("_tracer")) == PyTuple_GET_ITEM(pieces, kProxyTracer)) {
        PyObject* d = PyObject_GenericGetDict(tracer, nullptr);
        if (!d) rt::throw_error();
        Ref held = Ref::steal(d);
        const int shadowed = PyDict_Check(d) ? PyDict_Contains(d, RT_ID("start_as_current_span")) : 1;
        if (rt::check(shadowed) == 0) {
            Ref current = rt::getattr(tracer, RT_ID("_tracer"));
            PyTypeObject* current_tp = Py_TYPE(current.get());
            if ((PyObject*)current_tp == PyTuple_GET_ITEM(pieces, kNoOpType) &&
                _PyType_Lookup(current_tp, RT_ID("start_as_current_span")) == PyTuple_GET_ITEM(pieces, kNoOpStart))
                return rt::call_method(current.get(), RT_ID("start_as_current_span"), {name});
        }
    }
    return rt::call_method(tracer, RT_ID("start_as_current_span"), {name});
}

rt::Async run_body(Ref self_ref, Ref kwargs_ref, Ref globals_ref, Ref closure_ref) {
    PyObject* self = self_ref.get();
    PyObject* kwargs = kwargs_ref.get();
    PyObject* globals = globals_ref.get();
    PyObject* closure = closure_ref.get();

    Ref event_emitter;
    {
        PyObject* v;
        if (PyDict_GetItemRef(kwargs, RT_ID("event_emitter"), &v) < 0) rt::throw_error();
        event_emitter = v ? Ref::steal(v) : rt::none();
    }
    Members members(self, closure);
    Ref should_log_io_event;
    {
        Ref logger = logger_of(members);
        Ref level = rt::getattr((PyObject*)Py_TYPE(self), RT_ID("_default_log_level"));
        should_log_io_event = rt::call_method(logger.get(), RT_ID("isEnabledFor"), {level.get()});
    }
    Ref should_process_io_event = rt::truthy(should_log_io_event.get()) ? should_log_io_event
                                                                         : rt::boolean(!event_emitter.is_none());
    SpanScope scope;
    Ref span;
    {
        Ref get_tracer = rt::load_global(globals, RT_ID("get_tracer"));
        Ref tracer = rt::call(get_tracer.get());
        Ref name = type_name(self);
        Ref cm = span_context(tracer.get(), name.get(), own(closure, kNoOpProxy));
        span = scope.enter(std::move(cm), own(closure, kGeneratorCm));
    }

    Ref output;
    bool suppressed = false;
    try {
        {
            Ref keys = rt::load_global(globals, RT_ID("SpanAttribute"));
            Ref key = rt::getattr(keys.get(), RT_ID("COMPONENT_NAME"));
            Ref name = type_name(self);
            rt::call_method(span.get(), RT_ID("set_attribute"), {key.get(), name.get()});
        }
        Ref get_config = rt::load_global(globals, RT_ID("get_component_io_capture_config"));
        Ref io_capture_config = rt::call(get_config.get());
        // Other code may change the instance between the steps below: `members` forgets what it
        // read of the instance after each step that ran some.
        if (members.own(kCaptureInput)) {
            if (capture_span_input(self, globals, span.get(), kwargs, io_capture_config.get())) members.forget();
        } else {
            rt::call_method(self, RT_ID("_capture_span_input"), {span.get(), kwargs, io_capture_config.get()});
            members.forget();
        }

        const bool processed = rt::truthy(should_process_io_event.get());
        Ref pending = lifecycle_pending(members, globals, Marker::Start, event_emitter.get(),
                                        should_process_io_event.get(), should_log_io_event.get());
        if (processed || pending) members.forget();
        if (pending) co_await pending;

        pending = execute_main_pending(members, kwargs);
        Ref result = co_await pending;
        members.forget();
        output = std::move(result);

        pending = lifecycle_pending(members, globals, Marker::Finished, event_emitter.get(),
                                    should_process_io_event.get(), should_log_io_event.get());
        if (processed || pending) members.forget();
        if (pending) co_await pending;

        if (members.own(kCaptureOutput))
            capture_span_output(self, globals, span.get(), output.get(), io_capture_config.get());
        else
            rt::call_method(self, RT_ID("_capture_span_output"), {span.get(), output.get(), io_capture_config.get()});
    } catch (...) {
        rt::Error failure = current_error();
        if (!scope.exit_with(failure)) throw failure;
        suppressed = true;
    }
    if (!suppressed) scope.exit_ok();
    else if (!output)
        rt::raise(PyExc_UnboundLocalError, "cannot access local variable 'output' where it is not associated with a value");
    co_return output;
}

rt::Async execute_main_body(Ref self, Ref kwargs, Ref closure) {
    Members members(self.get(), closure.get());
    Ref pending = execute_main_start(members, kwargs.get());
    Ref result = co_await pending;
    co_return result;
}

rt::Async emit_lifecycle_event_body(Ref self, Ref message, Ref emitter, Ref should_process, Ref should_log,
                                    Ref globals, Ref closure) {
    if (rt::truthy(should_process.get())) {
        Members members(self.get(), closure.get());
        Ref pending = log_io_pending(members, globals.get(), message.get(), emitter.get(),
                                     should_log.get());
        if (pending) co_await pending;
    }
    co_return rt::none();
}

rt::Async release_resources_body() { co_return rt::none(); }

rt::Async log_io_event_body(Ref self, Ref message, Ref emitter, Ref should_log, Ref globals, Ref closure) {
    Members members(self.get(), closure.get());
    Ref pending = log_io_start(members, globals.get(), message.get(), emitter.get(),
                               should_log.get());
    if (pending) co_await pending;
    co_return rt::none();
}

rt::Async legacy_run_body() {
    PyErr_SetNone(PyExc_NotImplementedError);
    rt::throw_error();
    co_return rt::none();
}

}  // namespace

Ref component_run(Call& c) {
    return rt::to_python(run_body(Ref::borrow(c[0]), Ref::borrow(c[1]), Ref::borrow(c.globals()), Ref::borrow(c.closure())),
                         RT_ID("run"), RT_ID("Component.run"));
}

Ref component_execute_main(Call& c) {
    return rt::to_python(execute_main_body(Ref::borrow(c[0]), Ref::borrow(c[1]), Ref::borrow(c.closure())),
                         RT_ID("_execute_main"), RT_ID("Component._execute_main"));
}

Ref component_emit_lifecycle_event(Call& c) {
    return rt::to_python(emit_lifecycle_event_body(Ref::borrow(c[0]), Ref::borrow(c[1]), Ref::borrow(c[2]),
                                                   Ref::borrow(c[3]), Ref::borrow(c[4]), Ref::borrow(c.globals()),
                                                   Ref::borrow(c.closure())),
                         RT_ID("_emit_lifecycle_event"), RT_ID("Component._emit_lifecycle_event"));
}

Ref component_release_resources(Call&) {
    return rt::to_python(release_resources_body(), RT_ID("release_resources"), RT_ID("Component.release_resources"));
}

Ref component_log_io_event(Call& c) {
    return rt::to_python(log_io_event_body(Ref::borrow(c[0]), Ref::borrow(c[1]), Ref::borrow(c[2]), Ref::borrow(c[3]),
                                           Ref::borrow(c.globals()), Ref::borrow(c.closure())),
                         RT_ID("_log_io_event"), RT_ID("Component._log_io_event"));
}

Ref component_legacy_run(Call&) {
    return rt::to_python(legacy_run_body(), RT_ID("_run"), RT_ID("Component._run"));
}

void keep_run_state(PyObject* cell, const OwnMembers& members) {
    Ref get_main_cached = rt::getattr(members.get_main, RT_ID("__func__"));
    Ref markers = rt::dict();
    Ref verdicts = Ref::steal(PyCapsule_New(new TypeVerdicts(), nullptr, free_verdicts));
    Ref generator_cm = generator_cm_methods();
    Ref no_op_proxy = no_op_proxy_pieces();
    for (PyObject* o : {members.execute_main, members.emit_lifecycle_event, members.log_io_event, members.get_main,
                        get_main_cached.get(), members.logger_property, members.capture_input,
                        members.capture_output, markers.get(), verdicts.get(), generator_cm.get(), no_op_proxy.get()})
        rt::check(PyList_Append(cell, o));
}

}  // namespace tavo::component
