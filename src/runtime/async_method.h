// The async-method adapter: a coroutine (or generator) body taking the call becomes a native function.
//
//   rt::Async emit_body(rt::Args c) {                  // c[0] is self, c[1] the event: owned by the frame
//       rt::FrameRef pending = rt::call_method(c[0], "write", {c[1]});   // kept across the await
//       co_await pending;
//       co_return rt::none();
//   }
//   b.method("emit", {{"self"}, {"event"}}, rt::async_method<emit_body>, {.is_async = true});
//
// The coroutine object is named after the function it came from (`__name__`, `__qualname__` as they are
// at the call), as a Python coroutine is. A body that needs more than the call (a native frame shared
// with other callers, a guard made before the coroutine starts) is called by hand and handed to
// `to_python(body(...), c)`, which names it the same way.
#pragma once
#include "coro.h"
#include "function.h"

namespace rt {

/// The bound arguments of one call, owned: what a body that runs after the call returned reads. The
/// cycle collector sees them while the body's frame lives.
class Args : public detail::RefSpan {
public:
    explicit Args(const Call& c) {
        const size_t n = c.size();
        if (n + 1 > kMax) raise(PyExc_SystemError, "too many parameters for a native coroutine body");
        refs_[0] = Ref::borrow(c.function());
        for (size_t i = 0; i < n; i++) refs_[i + 1] = Ref::borrow(c[i]);
        n_ = n + 1;
    }
    Args(Args&& o) noexcept {
        for (size_t i = 0; i < o.n_; i++) refs_[i] = std::move(o.refs_[i]);
        n_ = o.n_;
        o.n_ = 0;
    }
    Args(const Args&) = delete;
    Args& operator=(const Args&) = delete;

    /// The i-th parameter's value (borrowed from the frame).
    PyObject* operator[](size_t i) const noexcept { return refs_[i + 1].get(); }
    /// The same, as an owned reference to pass on.
    const Ref& ref(size_t i) const noexcept { return refs_[i + 1]; }
    PyObject* function() const noexcept { return refs_[0].get(); }
    PyObject* closure() const noexcept { return closure_of(function()); }
    template <class T>
    T& state() const noexcept {
        return rt::state<T>(closure());
    }
    PyObject* globals() const noexcept { return globals_of(function()); }
    /// Module-level name of the defining module, looked up now.
    Ref global(PyObject* name) const { return load_global(globals(), name); }
};

/// The body of an abstract coroutine method: awaiting it raises NotImplementedError.
Async not_implemented(Args);
/// The body of a coroutine method that does nothing: awaiting it gives None.
Async returns_none(Args);

/// A coroutine, async generator or generator object running `body`, named after the called function.
template <class Body>
Ref to_python(Body&& body, const Call& c) {
    return to_python(std::move(body), c.name(), c.qualname());
}

/// The Impl of a native function whose body is `Body(rt::Args)` returning rt::Async, rt::AsyncGen or
/// rt::Gen: each call makes the coroutine (or generator) object, which starts at its first send.
template <auto Body>
Ref async_method(Call& c) {
    return to_python(Body(Args(c)), c.name(), c.qualname());
}

}  // namespace rt
