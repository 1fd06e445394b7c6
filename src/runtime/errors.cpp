// Python errors across C++: raising, the interpreter boundary, the handled exception.
#include "errors.h"
#include "py.h"
#include <cxxabi.h>
#include <cstdarg>
#include <new>

namespace rt {

void raise(PyObject* type, const char* fmt, ...) {
    va_list va;
    va_start(va, fmt);
    PyObject* msg = PyUnicode_FromFormatV(fmt, va);
    va_end(va);
    if (msg) {
        PyErr_SetObject(type, msg);
        Py_DECREF(msg);
    }
    throw_error();
}

void raise_exc(PyObject* exc) {
    PyErr_SetObject((PyObject*)Py_TYPE(exc), exc);
    throw_error();
}

void raise_from(PyObject* exc, PyObject* cause) {
    PyErr_SetObject((PyObject*)Py_TYPE(exc), exc);
    PyObject* e = PyErr_GetRaisedException();
    // `raise X from Y` sets __cause__ (None included) and __suppress_context__.
    PyException_SetCause(e, cause == Py_None ? nullptr : Py_NewRef(cause));
    ((PyBaseExceptionObject*)e)->suppress_context = 1;
    PyErr_SetRaisedException(e);
    throw_error();
}

bool matches_class(const Error& e, const char* module, const char* name) {
    Ref mod = import(module);
    Ref cls = getattr(mod.get(), name);
    return e.matches(cls.get());
}

void set_error_from_current_exception() noexcept {
    if (unwinding_foreign()) park_exiting_thread();
    try {
        throw;
    } catch (Error& e) {
        e.restore();
    } catch (std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (std::exception& e) {
        PyErr_SetString(PyExc_SystemError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "unknown C++ exception");
    }
}

void chain_context(PyObject* exc, PyObject* handled) noexcept {
    if (exc == handled) return;
    // As _PyErr_SetObject: walk the chain with Floyd's cycle detection, so a cycle already in it ends the walk.
    PyObject* o = handled;
    PyObject* slow = o;
    bool toggle = false;
    while (PyObject* context = PyException_GetContext(o)) {
        Py_DECREF(context);  // kept alive by the chain
        if (context == exc) {
            PyException_SetContext(o, nullptr);
            break;
        }
        o = context;
        if (o == slow) break;
        if (toggle) {
            slow = PyException_GetContext(slow);
            Py_DECREF(slow);
        }
        toggle = !toggle;
    }
    PyException_SetContext(exc, Py_NewRef(handled));
}

}  // namespace rt
