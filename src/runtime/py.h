// Small helpers over the C API: interned names, attribute access, calls, raising built-in errors.
#pragma once
#include "ref.h"
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace rt {

/// An interned, immortal string for a literal name; cheap to use on hot paths.
PyObject* intern(const char* s);
#define RT_ID(lit)                                            \
    ([]() -> PyObject* {                                      \
        static PyObject* id_ = ::rt::intern(lit);             \
        return id_;                                           \
    }())

Ref str(const char* s);
Ref str(std::string_view s);
Ref integer(long long v);
Ref floating(double v);
Ref tuple(std::initializer_list<PyObject*> items);
Ref list(std::initializer_list<PyObject*> items = {});
Ref dict();
std::string to_string(PyObject* s);   // str objects only; raises TypeError otherwise
std::string repr_string(PyObject* o);
Ref repr(PyObject* o);
Ref pystr(PyObject* o);  // str(o)

Ref getattr(PyObject* o, PyObject* name);
Ref getattr(PyObject* o, const char* name);
/// `o.name` as the interpreter's look-up gives it, with the generic look-up taken directly when the
/// type keeps object's `__getattribute__` behind a class `__getattr__` (a pydantic model's), which
/// then runs only when that finds nothing, as the interpreter's own attribute loads do.
Ref attr(PyObject* o, PyObject* name);
/// `o.name(*args)`, the method found on the type and called with `o` first (no bound method) when
/// the look-up is generic as for `attr` and the instance dict does not shadow it.
Ref call_attr(PyObject* o, PyObject* name, std::initializer_list<PyObject*> args = {});
/// Returns a null Ref when the attribute is missing (AttributeError only).
Ref getattr_opt(PyObject* o, PyObject* name);
void setattr(PyObject* o, PyObject* name, PyObject* v);
void setattr(PyObject* o, const char* name, PyObject* v);
bool truthy(PyObject* o);
bool isinstance(PyObject* o, PyObject* cls);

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
Ref call_method(PyObject* o, PyObject* name, std::initializer_list<PyObject*> args = {});
Ref call_method(PyObject* o, const char* name, std::initializer_list<PyObject*> args = {});
/// `f(*pre, *args, kw=kw_value, **kwargs)` as the interpreter spreads the call: `args` any iterable,
/// `kwargs` any mapping or null (TypeError in the interpreter's words otherwise); `kw` may be null.
/// `kw` among the `kwargs` is refused as the interpreter refuses it at the call, before `f` runs.
Ref call_spread(PyObject* f, std::initializer_list<PyObject*> pre, PyObject* args, PyObject* kwargs,
                PyObject* kw = nullptr, PyObject* kw_value = nullptr);

/// `a | b | ...` of types, as an annotation writes a union.
Ref union_of(std::initializer_list<PyObject*> types);
/// `generic[item]` or `generic[a, b, ...]`, as an annotation subscripts a generic.
Ref subscript(PyObject* generic, std::initializer_list<PyObject*> items);

/// `a, b, ... = item` with `n` targets: the items as a tuple, or the interpreter's ValueError.
Ref unpack(PyObject* item, Py_ssize_t n);
/// `text[:limit]`, followed by `suffix` when `len(text) > limit`: the cut of a text preview.
Ref cut_text(PyObject* text, PyObject* limit, PyObject* suffix);

/// Builds a str from pieces with one allocation, as the interpreter's f-strings do: the pieces are
/// noted (strs held, ASCII literals by address) and copied once, by finish().
class TextBuilder {
public:
    TextBuilder() = default;
    TextBuilder(const TextBuilder&) = delete;
    TextBuilder& operator=(const TextBuilder&) = delete;

    /// Appends a str (of a str subclass, its text).
    void add(PyObject* text) { add(text, 0, PyUnicode_GET_LENGTH(text)); }
    /// Appends `text[start:end]` (0 <= start <= end <= len(text)).
    void add(PyObject* text, Py_ssize_t start, Py_ssize_t end);
    /// Appends ASCII text given in C; it must outlive the builder (a literal).
    void add_ascii(std::string_view ascii);
    /// The text built.
    Ref finish() const;

private:
    struct Piece {
        PyObject* text;     // null for ASCII
        const char* ascii;
        Py_ssize_t start, end;
    };
    Piece* push();
    static constexpr size_t kInline = 24;
    Piece inline_[kInline];
    std::vector<Piece> more_;
    std::vector<Ref> held_;
    size_t n_ = 0;
    Ref first_held_[kInline];
};

/// `format(value, "")`, the text an f-string gives for `{value}`.
Ref format_plain(PyObject* value);

/// Imports a module by absolute dotted name (importlib.import_module semantics).
Ref import(const char* dotted);

/// Raises `type(message)`; printf-style through PyUnicode_FromFormat (%R, %S, %U, %s, %d...).
[[noreturn]] void raise(PyObject* type, const char* fmt, ...);
/// Raises an already built exception instance.
[[noreturn]] void raise_exc(PyObject* exc);
/// Raises `exc` with `__cause__` set to `cause` (None gives "from None").
[[noreturn]] void raise_from(PyObject* exc, PyObject* cause);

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

}  // namespace rt

namespace rt {

/// `warnings.warn(message, category, stacklevel)` as a Python function would issue it from where this
/// native code runs: level 1 is the native function itself (no frame), so level 2 is its caller.
/// Frames of the import machinery on top of the stack (a module body running) are passed over, so a
/// warning from a module body lands on the line that imported it.
void warn(PyObject* category, PyObject* message, int stacklevel = 1);
void warn(PyObject* category, const char* message, int stacklevel = 1);

/// The stack level to hand to Python APIs (warnings, logging's `stacklevel`) so that `stacklevel` as
/// seen by native code lands where a Python function's would.
int python_stacklevel(int stacklevel);

}  // namespace rt

namespace rt {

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
