// The with-statement driver: `with` and `async with` as the interpreter runs them, for native code.
//
//   rt::With scope;                                   // sync form
//   rt::Ref value = scope.enter(cm);                  // `with cm as value:`
//   try { ...body... } catch (...) {
//       rt::Error e = rt::current_error();
//       if (!scope.exit(e)) throw e;                  // false: not suppressed
//       ...                                           // suppressed: the statement after the block
//   }
//   scope.exit();                                     // the body finished normally
//
// `__enter__` and `__exit__` (`__aenter__`, `__aexit__`) are looked up on the type and bound at entry,
// in the statement's order: `__enter__` found and bound (its `__get__` may change the class), then
// `__exit__`; both are held from then on. The exit runs exactly once. A scope whose exit never ran (a native frame
// torn down without unwinding) exits as a normal leave when destroyed, reporting an error as
// unraisable. rt::with_cm runs a C++ body inside a sync scope.
#pragma once
#include "coro.h"
#include "py.h"
#include <optional>
#include <type_traits>

namespace rt {

/// The C++ exception being handled, as a Python error (call inside a `catch` block).
Error current_error();

/// One `with` statement.
class With {
public:
    With() = default;
    With(const With&) = delete;
    With& operator=(const With&) = delete;
    ~With();

    /// Looks up `__enter__` and `__exit__` on the type and enters: returns what `as` binds.
    Ref enter(Ref cm);
    Ref enter(PyObject* cm) { return enter(Ref::borrow(cm)); }
    /// Leaves after the body finished normally.
    void exit();
    /// Leaves with the body's exception; true when `__exit__` suppressed it. The exception is the
    /// handled one meanwhile, so an error raised by `__exit__` gets it as its context.
    bool exit(const Error& e);
    bool open() const noexcept { return open_; }

private:
    PyObject* call_exit(PyObject* type, PyObject* value, PyObject* tb) noexcept;
    Ref bind(PyObject* descr, bool& unbound);

    FrameRef cm_;
    FrameRef exit_;
    bool exit_unbound_ = false;
    bool generator_ = false;  // contextlib's generator context manager, driven here (see fast_paths.h)
    bool open_ = false;
};

/// One `async with` statement, for a coroutine body (each `co_await` a full statement):
///
///   rt::AsyncWith scope;
///   rt::FrameRef entering = scope.enter(cm);             // both kept across awaits
///   rt::FrameRef value = co_await entering;
///   ... body; on its exception `e`, after leaving the handler:
///   rt::Ref suppressed = co_await scope.exit(e);        // Py_True or Py_False
///   ... or, when it finished normally:
///   rt::FrameRef exiting = scope.exit();
///   co_await exiting;
///   ... or both ways at once (the body's error kept in a std::optional):
///   co_await scope.leave(failure);
class AsyncWith {
public:
    AsyncWith() = default;
    AsyncWith(const AsyncWith&) = delete;
    AsyncWith& operator=(const AsyncWith&) = delete;

    /// Looks up `__aenter__` and `__aexit__` on the type and calls `__aenter__`: awaiting the result
    /// gives what `as` binds.
    Ref enter(Ref cm);
    Ref enter(PyObject* cm) { return enter(Ref::borrow(cm)); }
    /// Enters at once, without an await, when `cm` is an asyncio.Lock that is free with nobody
    /// waiting (rt::fast::lock_acquire_now): true, the lock is held, and the exit releases it at once
    /// too (exit() gives null; exit(e) and leave() finished Asyncs). False: nothing done, enter() as usual.
    bool enter_now(PyObject* cm);
    /// `__aexit__(None, None, None)`, to await; null when enter_now() entered (nothing to await).
    Ref exit();
    /// Awaits `__aexit__(type, exc, tb)` for the body's exception and gives whether it suppressed it
    /// (Py_True or Py_False). An error raised meanwhile gets the exception as its context.
    Async exit(const Error& e);
    /// Leaves the block, to await: with `failure` (the body's exception) awaits exit(*failure) and
    /// raises the exception again unless `__aexit__` suppressed it; without, awaits exit(). Gives
    /// Py_True when the exception was suppressed.
    Async leave(const std::optional<Error>& failure);

private:
    Ref call_exit(const Error& e);
    /// The exit of a scope entered by enter_now(): the lock released now, as its `__aexit__` would.
    void release_now(const Error* e);

    FrameRef cm_;
    FrameRef exit_;
    bool open_ = false;
    bool now_ = false;  // entered by enter_now()
};

/// Runs `body` inside `with cm as value:` (`body(value)`, or `body()`). Returns false when `__exit__`
/// suppressed an exception of the body (the statement after the block runs next). Any C++ exception
/// of the body reaches `__exit__` as the Python error it stands for, so a lock is released whatever
/// the body throws.
template <class F>
bool with_cm(PyObject* cm, F&& body) {
    With scope;
    Ref value = scope.enter(cm);
    try {
        try {
            if constexpr (std::is_invocable_v<F, PyObject*>) body(value.get());
            else body();
        } catch (Error&) {
            throw;
        } catch (...) {
            set_error_from_current_exception();
            throw Error();
        }
    } catch (Error& e) {
        if (scope.exit(e)) return false;
        throw;
    }
    scope.exit();
    return true;
}

}  // namespace rt
