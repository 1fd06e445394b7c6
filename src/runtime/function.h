// Native function type with Python function semantics (binding, signature, method behaviour).
#pragma once
#include "module.h"
#include "state.h"
#include <vector>

namespace rt {

enum class ParamKind : uint8_t { PosOnly, Pos, VarArgs, KwOnly, VarKw };

/// One declared parameter. `def` null means required; `annotation` is an object or a text.
struct Param {
    const char* name;
    ParamKind kind = ParamKind::Pos;
    Ref def{};
    Ref annotation{};
};

struct Function;

/// The bound arguments of one call, in declaration order: `c[i]` is a borrowed reference to the
/// i-th parameter's value (a tuple for *args, a dict for **kwargs).
struct Call {
    PyObject* const* a;
    Function* fn;
    PyObject* operator[](size_t i) const noexcept { return a[i]; }
    /// The number of declared parameters.
    size_t size() const noexcept;
    /// The object given as `closure` when the function was made.
    PyObject* closure() const noexcept;
    /// The typed state given as `closure` (made by make_state<T>).
    template <class T>
    T& state() const noexcept {
        return rt::state<T>(closure());
    }
    /// Module-level name of the defining module, looked up now.
    Ref global(PyObject* name) const;
    PyObject* globals() const noexcept;
    /// The function being called, and its current `__name__` and `__qualname__`.
    PyObject* function() const noexcept { return reinterpret_cast<PyObject*>(fn); }
    PyObject* name() const noexcept;
    PyObject* qualname() const noexcept;
};

using Impl = Ref (*)(Call&);

struct FnOptions {
    const char* doc = nullptr;
    bool is_async = false;   // marks the function so inspect.iscoroutinefunction is true
    Ref closure{};
    Ref returns{};           // return annotation
    int firstlineno = 0;     // __code__.co_firstlineno; typing.overload keys overloads by it
    /// For an async function whose body never suspends: that body as a plain function giving the
    /// awaited result, which native callers run through call_eager instead of making a coroutine.
    Impl eager = nullptr;
};

/// Makes a function of module `m`; `qualname` may be dotted ("Class.method").
Ref function(const Module& m, const char* qualname, std::vector<Param> params, Impl impl, FnOptions opts = {});
/// Same, with an explicit module name and globals dict (for code that is not a module body).
Ref function(PyObject* module_name, PyObject* globals, const char* qualname, std::vector<Param> params, Impl impl,
             FnOptions opts = {});

/// A function made while `parent` runs, as a nested `def` makes one: the same `__module__` and
/// `__globals__` as `parent`; `qualname` is written in full ("outer.<locals>.inner").
Ref function(const Call& parent, const char* qualname, std::vector<Param> params, Impl impl, FnOptions opts = {});

bool is_function(PyObject* o) noexcept;
/// The closure and the globals a native function gives its body (see Call).
PyObject* closure_of(PyObject* fn) noexcept;
PyObject* globals_of(PyObject* fn) noexcept;
/// A native function's `__code__`, made on first use and kept.
Ref code_of(PyObject* fn);
PyTypeObject* function_type();

/// What awaiting `fn(*args)` gives, computed now, when `fn` is a native async function with an eager
/// body (FnOptions::eager) and `args` are all its parameters in declaration order; otherwise a null
/// Ref and nothing is called (the caller takes the ordinary path). The caller holds `fn` and `args`
/// for the call, as for any call: the body may run Python code that drops other references to them.
Ref call_eager(PyObject* fn, PyObject* const* args, size_t nargs);

}  // namespace rt
