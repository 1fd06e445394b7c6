// Traceback entries for native functions, for errors that the package logs or formats.
#include "traceback.h"
#include "function.h"
#include <frameobject.h>

namespace rt {

namespace {

/// Live TracebackScopes of this thread.
constinit thread_local int scope_depth = 0;

/// A frame standing for a run of `fn`: the function's own `__code__`, run in its module's globals as
/// the frame of a Python function would be. Null when it cannot be made (the error left set).
Ref native_frame(PyObject* fn) noexcept {
    Ref code;
    try {
        code = code_of(fn);
    } catch (Error& e) {
        e.restore();
        return Ref();
    }
    Ref globals = Ref::borrow(globals_of(fn));
    // None once the collector cleared the function (a frame needs a dict).
    if (!globals || !PyDict_Check(globals.get())) globals = Ref::steal_or_null(PyDict_New());
    if (!globals) return Ref();
    PyFrameObject* frame = PyFrame_New(PyThreadState_Get(), (PyCodeObject*)code.get(), globals.get(), nullptr);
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
