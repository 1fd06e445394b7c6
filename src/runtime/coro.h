// Native coroutines: C++20 coroutine types seen by Python as coroutines, async generators and generators.
//
//   rt::Async fetch(rt::Ref client) {
//       rt::FrameRef reply = co_await rt::call_method(client.get(), "get");  // any Python awaitable
//       rt::Ref parsed = co_await parse(reply);  // another rt::Async: resumed directly
//       co_return parsed;                        // (`reply` is kept across that await, `parsed` is not)
//   }
//   rt::Ref obj = rt::to_python(fetch(client), name, qualname);          // a coroutine object
//
// A `throw()` / `close()` / task cancellation arrives inside the body as an `rt::Error` thrown at the
// suspended `co_await` (or `co_yield`), so destructors run like a `finally`; the body may catch it.
//
// Two rules for bodies (the first is C++20's, the second keeps clear of GCC 12 bugs):
//  * No `co_await` inside a `catch` handler (C++20 forbids it). Copy the error out of the handler
//    (`std::optional<rt::Error> err; try { ... } catch (rt::Error& e) { err = e; }`), leave it, await the
//    clean-up, then `throw *err;`.
//  * Keep each `co_await` a full statement (`rt::Ref v = co_await x;` or `co_await x;`): never inside `?:`,
//    brace initialisers, call arguments or a larger expression, and define no lambdas inside a coroutine
//    body. GCC 12 miscompiles temporaries in those places.
// Parameters are copied into the frame before the first send: take `rt::Ref` by value (tracked, see
// below), never a reference or a borrowed `PyObject*` that may be gone by then (or take the whole call
// as `rt::Args`, see async_method.h).
//
// The cycle collector sees what a suspended frame holds in its `rt::Ref` parameters (`const` ones too),
// in rt::FrameRef objects (locals, members of locals such as rt::With, rt::Error and the awaiters; see
// frame_memory.h) and, through an rt::Async (or AsyncGen, Gen) the frame keeps before awaiting it, in
// that unstarted frame's parameters, as it sees an `async def`'s locals, so a cycle through an abandoned
// coroutine is freed and its clean-up run. Every frame is tracked, whatever its size, and greenlets
// switching C stacks between bodies do not change what a frame shows, but for a body resumed while more
// steps than a reference searches are parked on other stacks (see kWindowReach in ref.h: what it builds
// then is not shown, a leak until the frame ends). A reference or handle destroyed there leaves its mark
// on a word it cleared, harmless only while no other local takes that word as long as the frame lives:
// the compiler gives locals of disjoint scopes that live across suspensions slots of their own (GCC 12
// does, at -O0 and -O2), which the runtime tests check (a body with disjoint blocks), so that a
// compiler sharing them fails there rather than feeding the collector a stale word. So every reference
// a body keeps across a `co_await` or `co_yield` is a FrameRef (or a member of a type made of them).
// Not seen, and not checked: a reference the frame owns through anything else: a plain rt::Ref (the
// sanitizer build's frame audit reports one alive in a suspended frame), and, which the audit cannot
// tell from data, a `std::vector<Ref>` or other container, or a raw owned `PyObject*`. A cycle through
// one of those is only broken when the coroutine finishes.
// Plain Refs cost nothing more than the pointer; a FrameRef costs a test of its address on
// construction and destruction: keep the work between two awaits in plain functions.
#pragma once
#include "frame_memory.h"
#include <coroutine>
#include <cstddef>
#include <cstdint>
#include <utility>

namespace rt {

class Async;
class AsyncGen;
class Gen;

namespace detail {

/// What a suspended frame receives when it is resumed: a value, or an exception to throw.
struct Slot {
    Ref value;
    Ref exc;
};

#ifdef TAVO_FRAME_AUDIT
constexpr unsigned char kAwaiterIdle = kPlainRef;
#else
constexpr unsigned char kAwaiterIdle = kNoRef;
#endif

struct PromiseBase;

/// A frame parameter owning several references (rt::Args), all seen by the collector in a frame.
class RefSpan {
public:
    static constexpr size_t kMax = 9;

protected:
    RefSpan() noexcept { detail::frame_mark(refs_, kMax, detail::kFrameRef); }
    ~RefSpan() {
        if (!detail::frame_mark(refs_, kMax, detail::kNoRef))  // as a FrameRef does
            for (size_t i = 0; i < n_; i++) refs_[i].reset();
    }

    Ref refs_[kMax];
    size_t n_ = 0;
};

/// State of one Python-visible native coroutine: the chain of native frames it runs (root awaiting a
/// child awaiting ...), and where the innermost one is parked.
struct Driver {
    PromiseBase* root = nullptr;  // outermost frame, owned
    PromiseBase* leaf = nullptr;  // innermost frame; resumed next
    Slot* slot = nullptr;         // the leaf's pending co_await / co_yield
    Ref yf;                       // Python iterator the leaf delegates to (cr_await)
    Ref out;                      // value handed out by the last suspension
    bool item = false;            // last suspension was a co_yield (not a pass-through from yf)
    bool bounce = false;          // a transfer went through the driver's loop (see transfer())
    std::uintptr_t stack_base = 0;  // stack position where the driver resumed the chain
    FrameWindow win;                // the frame this driver runs: listed while a step is in progress
};

enum class FrameKind : unsigned char { Coroutine, AsyncGenerator, Generator };

/// The initial suspension: the frame's parameters are in place (see frame_started()).
struct InitialSuspend {
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h) const noexcept { frame_started(h.address()); }
    void await_resume() const noexcept {}
};

/// The promise is made from the frame's copies of the parameters: those that are plain Refs are
/// tracked from here on (they live as long as the frame), so bodies take `rt::Ref` parameters and
/// their callers pay nothing for it. (A parameter taken by reference is not in the frame: not marked.)
template <class... P>
void track_params(void* frame, P&... p) noexcept {
    const std::uintptr_t base = reinterpret_cast<std::uintptr_t>(frame), size = head_of(frame)->size;
    unsigned char* const map = head_of(frame)->ramp.map;
    const auto mark = [&](const void* at) {
        const std::uintptr_t off = reinterpret_cast<std::uintptr_t>(at) - base;
        if (off < size) map[off >> 3] = kFrameRef;
    };
    ((std::is_same_v<std::remove_cv_t<P>, Ref> ? mark(&p) : void()), ...);
}

struct PromiseBase {
    Driver* drv = nullptr;
    PromiseBase* parent = nullptr;   // native frame awaiting this one
    PromiseBase** owner = nullptr;   // the parent's pointer to this frame (cleared on early destroy)
    std::coroutine_handle<> self;
    Ref result;  // these two are marked as FrameRefs by the constructor: they live as long as the frame
    Ref exc;
    FrameKind kind;

    PromiseBase(FrameKind k, std::coroutine_handle<> h) noexcept : self(h), kind(k) {
        ramp_mark(h.address(), &result, 2);
    }
    InitialSuspend initial_suspend() noexcept { return {}; }
    void unhandled_exception() noexcept;
    static void* operator new(std::size_t size);
    static void operator delete(void* p, std::size_t size) noexcept;
};
static_assert(offsetof(PromiseBase, exc) == offsetof(PromiseBase, result) + sizeof(Ref));

/// Points the driver's window at `p`'s frame: its body runs next.
inline void enter_frame(PromiseBase* p) noexcept { set_window(p->drv->win, p->self.address()); }

/// Symmetric transfer to `next` (already made the driver's leaf). It costs no stack only where the
/// compiler turns it into a tail call, which GCC does not at -O0 or under AddressSanitizer; so past
/// a stack budget the transfer goes back to the driver, whose loop resumes the leaf.
inline std::coroutine_handle<> transfer(Driver* d, PromiseBase* next) noexcept {
    constexpr std::uintptr_t kBudget = 64 * 1024;
    auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    if (d->stack_base - here > kBudget) {
        d->bounce = true;
        return std::noop_coroutine();
    }
    return next->self;
}

/// Resumes the parent frame (symmetric transfer), or returns to the driver when the root ends.
struct FinalAwaiter {
    bool await_ready() const noexcept { return false; }
    template <class P>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<P> h) noexcept {
        PromiseBase& p = h.promise();
        if (p.parent) {
            p.drv->leaf = p.parent;
            enter_frame(p.parent);
            return transfer(p.drv, p.parent);
        }
        return std::noop_coroutine();
    }
    void await_resume() const noexcept {}
};

/// Starts sending into `iter`; true when it yielded (the frame suspends and the driver passes the
/// value out), false when it finished at once (`slot` holds the result or the exception).
bool await_python(PromiseBase& p, Ref& iter, Slot& slot) noexcept;
/// The iterator for `await obj`, as the interpreter's GET_AWAITABLE computes it (throws TypeError).
Ref awaitable_iter(PyObject* obj);

/// `co_await` on a Python awaitable: delegates like `yield from obj.__await__()`. Most awaits finish
/// without suspending, so the awaiter's words are shown to the collector only while it is suspended.
struct PyAwaiter {
    PromiseBase* p;
    Ref iter;
    Slot slot;  // right after `iter`: the three words are marked together
    PyAwaiter(PromiseBase& pr, PyObject* obj) : p(&pr), iter(awaitable_iter(obj)) {}
    bool await_ready() const noexcept { return false; }
    bool await_suspend(std::coroutine_handle<>) noexcept {
        if (!await_python(*p, iter, slot)) return false;
        frame_mark(&iter, 3, kFrameRef);
        return true;
    }
    Ref await_resume() {
        frame_mark(&iter, 3, kAwaiterIdle);
        if (slot.exc) throw Error(std::move(slot.exc));
        return std::move(slot.value);
    }
};
static_assert(offsetof(PyAwaiter, slot) == offsetof(PyAwaiter, iter) + sizeof(Ref));

/// `co_await` on a native rt::Async: the child runs on the same driver, entered and left by symmetric
/// transfer, so a chain of any depth uses no C stack and no Python object of its own.
struct AsyncAwaiter {
    PromiseBase* parent;
    PromiseBase* child;  // owned
    AsyncAwaiter(PromiseBase& p, PromiseBase* c) noexcept : parent(&p), child(c) {}
    AsyncAwaiter(const AsyncAwaiter&) = delete;
    AsyncAwaiter& operator=(const AsyncAwaiter&) = delete;
    ~AsyncAwaiter() {
        if (child) child->self.destroy();
    }
    bool await_ready() const noexcept { return false; }
    std::coroutine_handle<> await_suspend(std::coroutine_handle<>) noexcept {
        child->drv = parent->drv;
        child->parent = parent;
        child->owner = &child;
        parent->drv->leaf = child;
        enter_frame(child);
        return transfer(parent->drv, child);
    }
    Ref await_resume() {
        if (child->exc) throw Error(std::move(child->exc));
        return std::move(child->result);
    }
};

/// `co_yield value` in a generator or async generator; evaluates to the value sent by `send`/`asend`.
struct YieldAwaiter {
    PromiseBase* p;
    Ref value;  // handed to the driver at the suspension
    Slot slot;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<>) noexcept {
        Driver* d = p->drv;
        d->out = std::move(value);
        d->item = true;
        d->leaf = p;
        d->slot = &slot;
        frame_mark(&slot, 2, kFrameRef);
    }
    Ref await_resume() {
        frame_mark(&slot, 2, kAwaiterIdle);
        if (slot.exc) throw Error(std::move(slot.exc));
        return std::move(slot.value);
    }
};

/// Promise of frames that may `co_await` (coroutines and async generators).
struct AwaitingPromise : PromiseBase {
    using PromiseBase::PromiseBase;
    PyAwaiter await_transform(const Ref& r) { return PyAwaiter(*this, r.get()); }
    /// A temporary awaitable is given up at once (its iterator keeps what it needs): it would stay in
    /// the frame, unseen by the collector, until the statement ends.
    PyAwaiter await_transform(Ref&& r) {
        Ref awaitable = std::move(r);
        return PyAwaiter(*this, awaitable.get());
    }
    PyAwaiter await_transform(PyObject* o) { return PyAwaiter(*this, o); }
    AsyncAwaiter await_transform(Async&& a);
    AsyncAwaiter await_transform(Async& a);
};

struct AsyncPromise : AwaitingPromise {
    AsyncPromise() noexcept
        : AwaitingPromise(FrameKind::Coroutine, std::coroutine_handle<AsyncPromise>::from_promise(*this)) {}
    template <class P0, class... P>
    explicit AsyncPromise(P0& p0, P&... p) noexcept : AsyncPromise() {
        track_params(self.address(), p0, p...);
    }
    Async get_return_object() noexcept;
    FinalAwaiter final_suspend() noexcept { return {}; }
    void return_value(Ref v) noexcept { result = std::move(v); }
};

struct AsyncGenPromise : AwaitingPromise {
    AsyncGenPromise() noexcept
        : AwaitingPromise(FrameKind::AsyncGenerator, std::coroutine_handle<AsyncGenPromise>::from_promise(*this)) {}
    template <class P0, class... P>
    explicit AsyncGenPromise(P0& p0, P&... p) noexcept : AsyncGenPromise() {
        track_params(self.address(), p0, p...);
    }
    AsyncGen get_return_object() noexcept;
    FinalAwaiter final_suspend() noexcept { return {}; }
    void return_void() noexcept {}
    YieldAwaiter yield_value(Ref v) noexcept { return YieldAwaiter{this, std::move(v), {}}; }
};

struct GenPromise : PromiseBase {
    GenPromise() noexcept : PromiseBase(FrameKind::Generator, std::coroutine_handle<GenPromise>::from_promise(*this)) {}
    template <class P0, class... P>
    explicit GenPromise(P0& p0, P&... p) noexcept : GenPromise() {
        track_params(self.address(), p0, p...);
    }
    Gen get_return_object() noexcept;
    FinalAwaiter final_suspend() noexcept { return {}; }
    void return_void() noexcept {}
    YieldAwaiter yield_value(Ref v) noexcept { return YieldAwaiter{this, std::move(v), {}}; }
    /// A generator is synchronous: nothing can be awaited in it.
    template <class T>
    void await_transform(T&&) = delete;
};

/// Destroys a frame that has not started. Its parameters may own more such frames, to any depth: past
/// a stack budget they are destroyed after it instead of inside it.
void destroy_unstarted(PromiseBase* p) noexcept;

/// Owner of a not yet started frame (what a native coroutine function returns). One kept in a frame
/// marks its word, so that the collector sees the parameters of the frame it owns through it.
template <class P>
class FrameHandle {
public:
    FrameHandle(FrameHandle&& o) noexcept : p_(std::exchange(o.p_, nullptr)) { frame_mark(this, 1, kFrameHandle); }
    FrameHandle& operator=(FrameHandle&& o) noexcept {
        if (this != &o)
            if (P* old = std::exchange(p_, std::exchange(o.p_, nullptr))) destroy_unstarted(old);
        return *this;
    }
    FrameHandle(const FrameHandle&) = delete;
    FrameHandle& operator=(const FrameHandle&) = delete;
    ~FrameHandle() {
        frame_mark(this, 1, kNoRef);
        reset();
    }
    explicit operator bool() const noexcept { return p_ != nullptr; }
    /// Gives up ownership of the frame.
    P* release() noexcept { return std::exchange(p_, nullptr); }

protected:
    /// Made by the frame's own ramp, which runs in its caller: the handle lies in the caller's frame, if in
    /// any, whose window is the one the ramp's window was listed in front of.
    explicit FrameHandle(P* p) noexcept : p_(p) {
        const FrameWindow& w = *head_of(p->self.address())->ramp.next;
        const std::uintptr_t off = reinterpret_cast<std::uintptr_t>(this) - w.base;
        if (off < w.size) w.map[off >> 3] = kFrameHandle;
    }
    void reset() noexcept {
        if (p_) destroy_unstarted(std::exchange(p_, nullptr));
    }
    P* p_;
};

}  // namespace detail

/// Return type of a native coroutine: `co_await` Python awaitables and other rt::Async, `co_return` a Ref.
class Async : public detail::FrameHandle<detail::AsyncPromise> {
public:
    using promise_type = detail::AsyncPromise;
    using FrameHandle::FrameHandle;

private:
    friend struct detail::AsyncPromise;
};

/// Return type of a native async generator: `co_await` like rt::Async, `co_yield` items (`async for`).
class AsyncGen : public detail::FrameHandle<detail::AsyncGenPromise> {
public:
    using promise_type = detail::AsyncGenPromise;

private:
    using FrameHandle::FrameHandle;
    friend struct detail::AsyncGenPromise;
};

/// Return type of a native generator: `co_yield` items, no `co_await`.
class Gen : public detail::FrameHandle<detail::GenPromise> {
public:
    using promise_type = detail::GenPromise;

private:
    using FrameHandle::FrameHandle;
    friend struct detail::GenPromise;
};

/// A Python coroutine object running `a`; it does not start until its first send.
/// `name` defaults to "<native>", `qualname` to `name` (both str).
Ref to_python(Async&& a, PyObject* name = nullptr, PyObject* qualname = nullptr);
/// A Python async generator object running `g`.
Ref to_python(AsyncGen&& g, PyObject* name = nullptr, PyObject* qualname = nullptr);
/// A Python generator object running `g`.
Ref to_python(Gen&& g, PyObject* name = nullptr, PyObject* qualname = nullptr);

namespace detail {

inline Async AsyncPromise::get_return_object() noexcept { return Async(this); }
inline AsyncGen AsyncGenPromise::get_return_object() noexcept { return AsyncGen(this); }
inline Gen GenPromise::get_return_object() noexcept { return Gen(this); }

/// Number of native coroutine frames currently allocated (for leak checks).
std::size_t live_frames() noexcept;

/// Raises RuntimeError for a moved-from (empty) rt::Async.
[[noreturn]] void raise_empty_async();

inline AsyncAwaiter AwaitingPromise::await_transform(Async&& a) {
    if (!a) raise_empty_async();
    return AsyncAwaiter(*this, a.release());
}
inline AsyncAwaiter AwaitingPromise::await_transform(Async& a) { return await_transform(std::move(a)); }

}  // namespace detail
}  // namespace rt
