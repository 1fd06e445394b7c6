// Calls into the interpreter, and imports.
#pragma once
#include "ref.h"
#include <exception>
#include <initializer_list>

namespace rt {

/// The interpreter ends a daemon thread that wants the GIL back during finalisation with pthread_exit,
/// which unwinds through native frames. Such a thread holds no GIL, so no destructor of ours may run
/// and the unwind cannot be swallowed: the thread is parked until the process ends.
[[noreturn]] void park_exiting_thread() noexcept;
/// Inside a catch handler: whether what is caught is no C++ exception but a foreign unwind, which is how
/// the thread's forced unwind arrives. It is told apart without binding the caught object: a forced
/// unwind carries none.
inline bool unwinding_foreign() noexcept { return !std::current_exception(); }
/// Runs a call into the interpreter; parks the thread at once if it is being ended (see above), so
/// that no reference held by the caller is released without the GIL.
template <class F>
inline PyObject* into_python(F&& f) {
    try {
        return f();
    } catch (...) {
        if (unwinding_foreign()) park_exiting_thread();
        throw;
    }
}

/// Calls `f` with positional arguments.
Ref call(PyObject* f, std::initializer_list<PyObject*> args = {});
struct KW {
    const char* name;
    PyObject* value;
};
/// Calls `f` with positional and keyword arguments.
Ref call(PyObject* f, std::initializer_list<PyObject*> args, std::initializer_list<KW> kwargs);
/// `obj(*args)`. An instance of a class whose `__call__` is a function written in Python has that
/// function called with `obj` first, as the interpreter's call slot does once it has found it, without
/// the argument tuple the slot builds; anything else is called as it is.
Ref call_object(PyObject* obj, std::initializer_list<PyObject*> args);
Ref call_method(PyObject* o, PyObject* name, std::initializer_list<PyObject*> args = {});
Ref call_method(PyObject* o, const char* name, std::initializer_list<PyObject*> args = {});
/// `f(*pre, *args, kw=kw_value, **kwargs)` as the interpreter spreads the call: `args` any iterable,
/// `kwargs` any mapping or null (TypeError in the interpreter's words otherwise); `kw` may be null.
/// `kw` among the `kwargs` is refused as the interpreter refuses it at the call, before `f` runs.
Ref call_spread(PyObject* f, std::initializer_list<PyObject*> pre, PyObject* args, PyObject* kwargs,
                PyObject* kw = nullptr, PyObject* kw_value = nullptr);

/// Imports a module by absolute dotted name (importlib.import_module semantics).
Ref import(const char* dotted);

}  // namespace rt
