// Python errors across C++: raising, the interpreter boundary, the handled exception.
#pragma once
#include "ref.h"

namespace rt {

/// Raises `type(message)`; printf-style through PyUnicode_FromFormat (%R, %S, %U, %s, %d...).
[[noreturn]] void raise(PyObject* type, const char* fmt, ...);
/// Raises an already built exception instance.
[[noreturn]] void raise_exc(PyObject* exc);
/// Raises `exc` with `__cause__` set to `cause` (None gives "from None").
[[noreturn]] void raise_from(PyObject* exc, PyObject* cause);

/// Whether `e` is an instance of the class `name` of the module `module` (imported as needed).
bool matches_class(const Error& e, const char* module, const char* name);

/// Converts any C++ exception leaving an interpreter entry point into a set Python error.
void set_error_from_current_exception() noexcept;

/// Runs `fn` at an interpreter entry point; returns a new reference or null with an error set.
template <class F>
PyObject* boundary(F&& fn) noexcept {
    try {
        return fn().release();
    } catch (...) {
        set_error_from_current_exception();
        return nullptr;
    }
}
/// Same, for entry points returning a status (0 / -1).
template <class F>
int boundary_status(F&& fn) noexcept {
    try {
        fn();
        return 0;
    } catch (...) {
        set_error_from_current_exception();
        return -1;
    }
}

/// One level of a native recursion over a caller's data or callbacks, counted in the interpreter's own
/// depth: past the recursion limit it raises RecursionError ("maximum recursion depth exceeded" and
/// `where`), as a recursive Python function would, instead of running off the C stack.
class RecursionGuard {
public:
    explicit RecursionGuard(const char* where) {
        if (Py_EnterRecursiveCall(where)) throw_error();
    }
    ~RecursionGuard() { Py_LeaveRecursiveCall(); }
    RecursionGuard(const RecursionGuard&) = delete;
    RecursionGuard& operator=(const RecursionGuard&) = delete;
};

/// While alive, the thread's handled exception is `exc`, as inside an `except` block, so that an error
/// raised by Python code meanwhile gets `exc` as its context. Never keep one across a `co_await`: other
/// tasks run on the thread while the coroutine is suspended.
class HandledScope {
public:
    explicit HandledScope(PyObject* exc) noexcept : saved_(Ref::steal_or_null(PyErr_GetHandledException())) {
        PyErr_SetHandledException(exc);
    }
    ~HandledScope() { PyErr_SetHandledException(saved_.get()); }
    HandledScope(const HandledScope&) = delete;
    HandledScope& operator=(const HandledScope&) = delete;

private:
    Ref saved_;
};

/// Sets `exc.__context__` to `handled` as the interpreter does when `exc` is raised while `handled` is being
/// handled: a context chain from `handled` that leads back to `exc` is cut first (pre-existing cycles are
/// tolerated). Nothing happens when the two are the same object.
void chain_context(PyObject* exc, PyObject* handled) noexcept;

}  // namespace rt
