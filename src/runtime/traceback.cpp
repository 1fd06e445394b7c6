// Traceback entries for native functions, for errors that the package logs or formats.
#include "traceback.h"
#include "function.h"
#include <frameobject.h>

namespace rt {

namespace {

/// Live TracebackScopes of this thread.
constinit thread_local int scope_depth = 0;

/// The UTF-8 of a text, or `fallback` for anything else (the encoding error cleared).
const char* utf8_or(PyObject* o, const char* fallback) noexcept {
    if (o && PyUnicode_Check(o)) {
        if (const char* s = PyUnicode_AsUTF8(o)) return s;
        PyErr_Clear();
    }
    return fallback;
}

/// The file an entry of `fn` names, encoded as PyCode_NewEmpty decodes it: its module's `__file__`
/// (the nominal path of the module's source, which the function's `__code__` names too), else the
/// module's dotted name. Null when there is neither.
Ref file_of(PyObject* fn, PyObject* globals) noexcept {
    PyObject* found = nullptr;
    if (PyDict_GetItemStringRef(globals, "__file__", &found) < 0) PyErr_Clear();
    Ref file = Ref::steal_or_null(found);
    if (!file || !PyUnicode_Check(file.get())) file = Ref::borrow(module_of(fn));
    if (!file || !PyUnicode_Check(file.get())) return Ref();
    Ref encoded = Ref::steal_or_null(PyUnicode_EncodeFSDefault(file.get()));
    if (!encoded) PyErr_Clear();
    return encoded;
}

/// A frame standing for a run of `fn`: a code object without body named after it, run in its
/// module's globals as the frame of a Python function would be. Null when it cannot be made (the
/// error left set).
Ref native_frame(PyObject* fn) noexcept {
    Ref globals = Ref::borrow(globals_of(fn));
    // None once the collector cleared the function (a frame needs a dict).
    if (!globals || !PyDict_Check(globals.get())) globals = Ref::steal_or_null(PyDict_New());
    if (!globals) return Ref();
    Ref file = file_of(fn, globals.get());
    const int line = firstlineno_of(fn) > 0 ? firstlineno_of(fn) : 1;
    PyCodeObject* code = PyCode_NewEmpty(file ? PyBytes_AS_STRING(file.get()) : "<native>",
                                         utf8_or(name_of(fn), "<native>"), line);
    if (!code) return Ref();
    PyFrameObject* frame = PyFrame_New(PyThreadState_Get(), code, globals.get(), nullptr);
    Py_DECREF(code);
    return Ref::steal_or_null((PyObject*)frame);
}

}  // namespace

void add_traceback_entry(PyObject* exc, PyObject* fn) noexcept {
    if (!exc || !PyExceptionInstance_Check(exc) || !fn || !is_function(fn)) return;
    PyObject* pending = PyErr_GetRaisedException();
    if (Ref frame = native_frame(fn)) {
        // The interpreter's own way of adding a frame: to the error being raised.
        PyErr_SetRaisedException(Py_NewRef(exc));
        PyTraceBack_Here((PyFrameObject*)frame.get());
        Py_DECREF(PyErr_GetRaisedException());  // `exc`, or an error of the entry with `exc` as its context
    }
    PyErr_Clear();
    PyErr_SetRaisedException(pending);
}

TracebackScope::TracebackScope() noexcept { ++scope_depth; }
TracebackScope::~TracebackScope() { --scope_depth; }

void trace_raised(PyObject* fn) noexcept {
    if (scope_depth == 0) return;
    PyObject* exc = PyErr_GetRaisedException();
    if (!exc) return;
    add_traceback_entry(exc, fn);
    PyErr_SetRaisedException(exc);
}

}  // namespace rt
