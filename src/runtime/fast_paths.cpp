// Fast paths on the internals of the interpreter's library and of dependencies.
#include "fast_paths.h"
#include "py.h"
#include "type_cache.h"

namespace rt::fast {

namespace {

/// True when `dotted` is in sys.modules (or was imported now, with `import_it`).
bool module_loaded(const char* dotted, bool import_it) noexcept {
    PyObject* mod = nullptr;
    if (import_it) {
        mod = PyImport_ImportModule(dotted);
    } else if (PyObject* name = PyUnicode_FromString(dotted)) {
        mod = PyImport_GetModule(name);
        Py_DECREF(name);
    }
    if (!mod) PyErr_Clear();
    Py_XDECREF(mod);
    return mod != nullptr;
}

/// `module.cls.<name>` as the class itself defines it, when `module` is loaded already: a new
/// reference, or null (no error) when any piece is missing. Nothing is imported: an object of a
/// class can only exist once its module is loaded.
PyObject* loaded_class_attr(const char* module, const char* cls, PyObject* name, bool import_it = false) noexcept {
    PyObject* mod = nullptr;
    if (import_it) {
        mod = PyImport_ImportModule(module);
    } else if (PyObject* dotted = PyUnicode_FromString(module)) {
        mod = PyImport_GetModule(dotted);
        Py_DECREF(dotted);
    }
    if (!mod) {
        PyErr_Clear();
        return nullptr;
    }
    Ref held = Ref::steal(mod);
    PyObject* type;
    if (PyObject_GetOptionalAttrString(mod, cls, &type) <= 0 || !PyType_Check(type)) {
        PyErr_Clear();
        Py_XDECREF(type);
        return nullptr;
    }
    Ref type_ref = Ref::steal(type);
    PyObject* attr = PyDict_GetItemWithError(((PyTypeObject*)type)->tp_dict, name);
    if (!attr) PyErr_Clear();
    return Py_XNewRef(attr);
}

// ---- contextlib's generator-based context manager ------------------------------------------------

/// The functions recognised, held for the life of the process: their identity is the key, so they
/// must never be freed and their addresses reused.
struct GeneratorCm {
    PyObject* exit = nullptr;
    PyObject* enter = nullptr;
    PyObject* agnostic_enter = nullptr;  // the tracing API's subclass
    bool checked = false, resolved = false;
    bool agnostic_checked = false, agnostic_resolved = false;
};
GeneratorCm g_gcm;  // read and filled under the GIL

void resolve_contextlib(bool import_it) noexcept {
    if (g_gcm.checked) return;
    if (!module_loaded("contextlib", import_it)) return;  // asked again next time
    g_gcm.checked = true;
    PyObject* exit = loaded_class_attr("contextlib", "_GeneratorContextManager", RT_ID("__exit__"), import_it);
    PyObject* enter = loaded_class_attr("contextlib", "_GeneratorContextManager", RT_ID("__enter__"), import_it);
    if (!exit || !enter) {
        Py_XDECREF(exit);
        Py_XDECREF(enter);
        return;
    }
    g_gcm.exit = exit;
    g_gcm.enter = enter;
    g_gcm.resolved = true;
}

void resolve_agnostic(bool import_it) noexcept {
    if (g_gcm.agnostic_checked) return;
    if (!module_loaded("opentelemetry.util._decorator", import_it)) return;  // asked again next time
    g_gcm.agnostic_checked = true;
    PyObject* enter =
        loaded_class_attr("opentelemetry.util._decorator", "_AgnosticContextManager", RT_ID("__enter__"), import_it);
    if (!enter) return;
    g_gcm.agnostic_enter = enter;
    g_gcm.agnostic_resolved = true;
}

/// `next(gen)`: the value yielded, or null with `done` set when the generator finished. A
/// generator is resumed without raising StopIteration; `stop`, when given, receives the
/// StopIteration that `next` would have raised.
Ref next_of(PyObject* gen, bool& done, Ref* stop = nullptr) {
    done = false;
    if (PyGen_CheckExact(gen)) {
        PyObject* result;
        PySendResult r = PyIter_Send(gen, Py_None, &result);
        if (r == PYGEN_ERROR) throw_error();
        Ref value = Ref::steal(result);
        if (r == PYGEN_NEXT) return value;
        done = true;
        if (stop) *stop = Ref::steal(PyObject_CallOneArg(PyExc_StopIteration, value.get()));
        return {};
    }
    if (!PyIter_Check(gen)) raise(PyExc_TypeError, "'%.200s' object is not an iterator", Py_TYPE(gen)->tp_name);
    if (PyObject* value = Py_TYPE(gen)->tp_iternext(gen)) return Ref::steal(value);
    if (PyErr_Occurred() && !PyErr_ExceptionMatches(PyExc_StopIteration)) throw_error();
    PyObject* raised = PyErr_Occurred() ? PyErr_GetRaisedException() : nullptr;
    if (stop) *stop = raised ? Ref::steal(raised) : Ref::steal(PyObject_CallNoArgs(PyExc_StopIteration));
    else Py_XDECREF(raised);
    done = true;
    return {};
}

// ---- the tracing API's proxy and no-op tracers -----------------------------------------------------

/// The pieces of the proxy tracer and the no-op tracer that start_as_current_span relies on, held
/// for the life of the process (identity is the key).
struct Tracers {
    PyObject* proxy = nullptr;        // opentelemetry.trace.ProxyTracer
    PyObject* proxy_start = nullptr;  // its start_as_current_span
    PyObject* proxy_tracer = nullptr; // its `_tracer` property
    PyObject* no_op = nullptr;        // opentelemetry.trace.NoOpTracer
    PyObject* no_op_start = nullptr;  // its start_as_current_span
    bool checked = false;   // the module was loaded and looked at
    bool resolved = false;  // ... and offers every piece
};
Tracers g_tracers;

void resolve_tracers(bool import_it) noexcept {
    if (g_tracers.checked) return;
    if (!module_loaded("opentelemetry.trace", import_it)) return;  // asked again next time
    g_tracers.checked = true;
    PyObject* proxy_start = loaded_class_attr("opentelemetry.trace", "ProxyTracer", RT_ID("start_as_current_span"), import_it);
    PyObject* proxy_tracer = loaded_class_attr("opentelemetry.trace", "ProxyTracer", RT_ID("_tracer"), import_it);
    PyObject* no_op_start = loaded_class_attr("opentelemetry.trace", "NoOpTracer", RT_ID("start_as_current_span"), import_it);
    PyObject* trace = PyImport_GetModule(RT_ID("opentelemetry.trace"));
    PyObject* proxy = trace ? PyObject_GetAttrString(trace, "ProxyTracer") : nullptr;
    PyObject* no_op = trace ? PyObject_GetAttrString(trace, "NoOpTracer") : nullptr;
    Py_XDECREF(trace);
    PyErr_Clear();
    if (!proxy_start || !proxy_tracer || !no_op_start || !proxy || !no_op ||
        !PyObject_TypeCheck(proxy_tracer, &PyProperty_Type)) {
        for (PyObject* o : {proxy_start, proxy_tracer, no_op_start, proxy, no_op}) Py_XDECREF(o);
        return;  // no longer shaped this way: the plain call always
    }
    g_tracers = {proxy, proxy_start, proxy_tracer, no_op, no_op_start, true, true};
}

}  // namespace

Ref start_as_current_span(PyObject* tracer, PyObject* name) {
    PyTypeObject* tp = Py_TYPE(tracer);
    resolve_tracers(false);
    const Tracers& t = g_tracers;
    if (t.resolved && (PyObject*)tp == t.proxy && type_lookup(tp, RT_ID("start_as_current_span")) == t.proxy_start &&
        type_lookup(tp, RT_ID("_tracer")) == t.proxy_tracer) {
        PyObject* d = PyObject_GenericGetDict(tracer, nullptr);
        if (!d) throw_error();
        Ref held = Ref::steal(d);
        const int shadowed = PyDict_Check(d) ? PyDict_Contains(d, RT_ID("start_as_current_span")) : 1;
        if (check(shadowed) == 0) {
            Ref current = getattr(tracer, RT_ID("_tracer"));
            PyTypeObject* current_tp = Py_TYPE(current.get());
            if ((PyObject*)current_tp == t.no_op &&
                type_lookup(current_tp, RT_ID("start_as_current_span")) == t.no_op_start)
                return call_method(current.get(), RT_ID("start_as_current_span"), {name});
        }
    }
    return call_method(tracer, RT_ID("start_as_current_span"), {name});
}

bool is_generator_cm(PyObject* enter, PyObject* exit) noexcept {
    resolve_contextlib(false);
    if (!g_gcm.resolved || exit != g_gcm.exit) return false;
    if (enter == g_gcm.enter) return true;
    resolve_agnostic(false);
    return g_gcm.agnostic_resolved && enter == g_gcm.agnostic_enter;
}

Ref generator_cm_enter(PyObject* cm) {
    for (PyObject* name : {RT_ID("args"), RT_ID("kwds"), RT_ID("func")}) check(PyObject_DelAttr(cm, name));
    Ref gen = getattr(cm, RT_ID("gen"));
    bool done;
    Ref stop;
    Ref value = next_of(gen.get(), done, &stop);
    if (done) {
        Ref error = Ref::steal(PyObject_CallOneArg(PyExc_RuntimeError, str("generator didn't yield").get()));
        PyException_SetContext(error.get(), stop.release());
        PyException_SetCause(error.get(), nullptr);  // `from None`
        throw Error(std::move(error));
    }
    return value;
}

void generator_cm_exit_ok(PyObject* cm) {
    Ref gen = getattr(cm, RT_ID("gen"));
    bool done;
    Ref ignored = next_of(gen.get(), done);
    if (done) return;
    Ref error = Ref::steal(PyObject_CallOneArg(PyExc_RuntimeError, str("generator didn't stop").get()));
    {
        HandledScope handling(error.get());  // an error from close() is chained to it
        call_method(gen.get(), RT_ID("close"));
    }
    throw Error(std::move(error));
}

Ref available() {
    resolve_contextlib(true);
    resolve_agnostic(true);
    Ref result = dict();
    check(PyDict_SetItemString(result.get(), "contextlib._GeneratorContextManager", g_gcm.resolved ? Py_True : Py_False));
    check(PyDict_SetItemString(result.get(), "opentelemetry _AgnosticContextManager",
                               g_gcm.agnostic_resolved ? Py_True : Py_False));
    resolve_tracers(true);
    check(PyDict_SetItemString(result.get(), "opentelemetry ProxyTracer over NoOpTracer",
                               g_tracers.resolved ? Py_True : Py_False));
    return result;
}

}  // namespace rt::fast
