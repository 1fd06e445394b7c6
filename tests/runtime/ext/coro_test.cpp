// Test exports for native coroutines, async generators and generators.
#include "rt_test.h"
#include "runtime/coro.h"
#include "runtime/with.h"
#include <optional>
#include <stdexcept>

namespace {

using rt::Async;
using rt::AsyncGen;
using rt::Gen;
using rt::FrameRef;
using rt::Ref;

/// Appends `what` to the list `log` when destroyed: shows that C++ clean-up ran.
struct Record {
    FrameRef log;
    const char* what;
    ~Record() {
        if (!log || log.is_none()) return;
        PyObject* saved = PyErr_GetRaisedException();
        PyObject* s = PyUnicode_FromString(what);
        if (!s || PyList_Append(log.get(), s) < 0) PyErr_Clear();
        Py_XDECREF(s);
        PyErr_SetRaisedException(saved);
    }
};

void note(const Ref& log, PyObject* item) {
    if (log && !log.is_none()) rt::check(PyList_Append(log.get(), item));
}
void note(const Ref& log, const char* what) { note(log, rt::str(what).get()); }
void note_type(const Ref& log, const rt::Error& e) { note(log, Py_TYPE(e.value())->tp_name); }

Ref arg(PyObject* const* args, Py_ssize_t nargs, Py_ssize_t i) { return Ref::borrow(i < nargs ? args[i] : Py_None); }

PyObject* name(const char* s) { return rt::intern(s); }

long as_long(const Ref& o) {
    long v = PyLong_AsLong(o.get());
    if (v == -1 && PyErr_Occurred()) rt::throw_error();
    if (v < 0) rt::raise(PyExc_ValueError, "expected a count >= 0, got %ld", v);
    return v;
}

// ---- coroutines ----

/// Awaits each of `awaitables` in turn and returns the list of results.
Async await_all(Ref awaitables) {
    FrameRef results = rt::list();
    FrameRef seq = Ref::steal(PySequence_Fast(awaitables.get(), "awaitables must be a sequence"));
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.get()); ++i) {
        FrameRef aw = Ref::borrow(PySequence_Fast_GET_ITEM(seq.get(), i));
        Ref r = co_await aw;
        rt::check(PyList_Append(results.get(), r.get()));
    }
    co_return results;
}

Async returning(Ref value) { co_return value; }

/// Awaits `awaitable` (unless None), then raises `exc` as a C++ throw; None raises a non-Python C++ error.
Async raising(Ref awaitable, Ref exc) {
    if (!awaitable.is_none()) {
        co_await awaitable;
    }
    if (exc.is_none()) throw std::runtime_error("plain C++ failure");
    if (PyExceptionClass_Check(exc.get())) rt::raise(exc.get(), "raised from C++");
    throw rt::Error(exc);
}

/// Holds a C++ guard across the await: it records "cleanup" however the body is left.
Async guarded(Ref awaitable, Ref log) {
    Record guard{log, "cleanup"};
    Ref v = co_await awaitable;
    note(log, "after");
    co_return v;
}

/// Catches what the first await raises, records its type, then awaits `then` outside the handler.
/// With `rethrow`, the caught error is raised again after `then`.
Async catching(Ref first, Ref then, Ref log, Ref rethrow) {
    std::optional<rt::Error> err;
    FrameRef v;
    try {
        v = co_await first;
    } catch (rt::Error& e) {
        err = e;
    }
    if (err) note_type(log, *err);
    Ref w = co_await then;
    if (err && rt::truthy(rethrow.get())) throw *err;
    co_return w;
}

/// A chain of `depth` native coroutines awaiting each other; the innermost awaits `leaf` (or returns
/// 0). Each level holds a guard recording "level" when `log` is a list.
Async chain(long depth, Ref leaf, Ref log) {
    Record guard{log, "level"};
    if (depth == 0) {
        if (leaf.is_none()) co_return rt::integer(0);
        Ref v = co_await leaf;
        co_return v;
    }
    Ref v = co_await chain(depth - 1, leaf, log);
    co_return v;
}

/// Records "started" when the body is entered.
Async start_log(Ref log) {
    note(log, "started");
    co_return rt::none();
}

/// Awaits the same native coroutine twice; the second await finds it consumed.
Async await_moved() {
    Async child = returning(rt::integer(1));
    FrameRef a = co_await child;
    Ref b = co_await child;
    co_return a;
}

/// Benchmark body: awaits sleep(0) n times.
Async sleep_loop(Ref sleep, long n) {
    FrameRef zero = rt::integer(0);
    for (long i = 0; i < n; ++i) {
        FrameRef c = rt::call(sleep.get(), {zero.get()});
        co_await c;
    }
    co_return rt::none();
}

/// Benchmark body: n times a native chain of `depth` levels that returns at once.
Async chain_loop(long n, long depth) {
    FrameRef none = rt::none();
    for (long i = 0; i < n; ++i) {
        co_await chain(depth, none, none);
    }
    co_return rt::none();
}

// ---- async generators ----

/// Yields `items`, awaiting `between()` before each one when it is callable; values sent in with
/// asend() are recorded, and "closed" when the frame goes.
AsyncGen agen_items(Ref items, Ref between, Ref log) {
    Record guard{log, "closed"};
    FrameRef seq = Ref::steal(PySequence_Fast(items.get(), "items must be a sequence"));
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.get()); ++i) {
        if (!between.is_none()) {
            FrameRef aw = rt::call(between.get());
            co_await aw;
        }
        Ref sent = co_yield Ref::borrow(PySequence_Fast_GET_ITEM(seq.get(), i));
        if (!sent.is_none()) note(log, sent.get());
    }
}

/// Yields what it gets from `queue.get()`, forever.
AsyncGen agen_queue(Ref queue, Ref log) {
    Record guard{log, "closed"};
    for (;;) {
        FrameRef get = rt::call_method(queue.get(), "get");
        FrameRef item = co_await get;
        co_yield item;
    }
}

/// Yields 1 and 2; what is thrown in at a yield is recorded. mode "cleanup": await `cleanup`, then
/// re-raise; "ignore": yield once more; "swallow": finish normally; "cleanup_yield": await `cleanup`,
/// then yield (ignoring GeneratorExit after an await).
AsyncGen agen_catch(Ref mode, Ref cleanup, Ref log) {
    std::optional<rt::Error> err;
    try {
        co_yield rt::integer(1);
        co_yield rt::integer(2);
    } catch (rt::Error& e) {
        err = e;
    }
    if (!err) co_return;
    note_type(log, *err);
    std::string m = rt::to_string(mode.get());
    if (m == "cleanup" || m == "cleanup_yield") {
        co_await cleanup;
        note(log, "cleaned");
        if (m == "cleanup") throw *err;
        co_yield rt::integer(3);
    } else if (m == "ignore") {
        co_yield rt::integer(3);
    }
}

/// An async context-manager body: records "enter" and yields `value`; an error thrown in at the yield
/// is recorded, then `cleanup()` is awaited outside the handler and the error raised again unless
/// `swallow`; "exit" on the way out.
AsyncGen agen_cm(Ref value, Ref cleanup, Ref log, Ref swallow) {
    Record guard{log, "closed"};
    note(log, "enter");
    std::optional<rt::Error> err;
    try {
        co_yield value;
    } catch (rt::Error& e) {
        err = e;
    }
    if (err) note_type(log, *err);
    FrameRef aw = rt::call(cleanup.get());
    co_await aw;
    note(log, "cleaned");
    if (err && !rt::truthy(swallow.get())) throw *err;
    note(log, "exit");
}

/// Raises `exc` (a class) from the body after one item.
AsyncGen agen_raise(Ref exc) {
    co_yield rt::integer(1);
    rt::raise(exc.get(), "from the body");
}

/// Yields the result of awaiting a native coroutine chain.
AsyncGen agen_native(long depth, Ref leaf) {
    FrameRef v = co_await chain(depth, leaf, rt::none());
    co_yield v;
}

// ---- frames holding references only in their locals while suspended ----
// Each moves `value` out of its parameter into a local before it suspends, and returns it at the end.

/// `held = value; await awaitable; return held`.
Async hold_await(Ref awaitable, Ref value) {
    FrameRef held = std::move(value);
    co_await awaitable;
    co_return held;
}

/// The same, suspended two native frames down (the parent holds the value, the child awaits).
Async hold_native(Ref awaitable, Ref value) {
    FrameRef held = std::move(value);
    co_await hold_await(std::move(awaitable), rt::none());
    co_return held;
}

/// Suspended inside `with make_cm():` (or `async with make_cm():` when `is_async` is true), holding the value.
Async hold_with(Ref make_cm, Ref is_async, Ref awaitable, Ref value) {
    FrameRef held = std::move(value);
    std::optional<rt::Error> failure;
    if (is_async.is(Py_True)) {
        rt::AsyncWith scope;
        FrameRef entering = scope.enter(rt::call(make_cm.get()));
        co_await entering;
        try {
            co_await awaitable;
        } catch (...) {
            failure = rt::current_error();
        }
        co_await scope.leave(failure);
    } else {
        rt::With scope;
        scope.enter(rt::call(make_cm.get()));
        try {
            co_await awaitable;
        } catch (...) {
            failure = rt::current_error();
        }
        if (failure) {
            if (!scope.exit(*failure)) throw *failure;
        } else {
            scope.exit();
        }
    }
    co_return held;
}

/// The same, `value` held only in a parameter taken as `const Ref`.
Async hold_const(const Ref awaitable, const Ref value) {
    co_await awaitable;
    co_return value;
}

/// The same, `value` held by a native coroutine made before the await and awaited only after it.
Async hold_unstarted(Ref awaitable, Ref value) {
    Async later = returning(std::move(value));
    co_await awaitable;
    FrameRef held = co_await later;
    co_return held;
}

/// An async generator: awaits, then yields the value.
AsyncGen hold_agen(Ref awaitable, Ref value) {
    FrameRef held = std::move(value);
    co_await awaitable;
    co_yield held;
}

// ---- the frame layout the collector relies on ----

void add_address(const Ref& out, const void* at) {
    rt::check(PyList_Append(out.get(), Ref::steal(PyLong_FromVoidPtr(const_cast<void*>(at))).get()));
}

/// Three blocks of disjoint scopes, each keeping a local across an await: a FrameRef, a plain word, a
/// FrameRef. Returns [frame address, frame size, the three locals' addresses].
Async disjoint_locals(Ref first, Ref second, Ref third) {
    FrameRef out = rt::list();
    add_address(out, reinterpret_cast<const void*>(rt::detail::t_windows->base));  // the running frame's
    rt::check(PyList_Append(out.get(), rt::integer(static_cast<long long>(rt::detail::t_windows->size)).get()));
    {
        FrameRef held = rt::none();
        add_address(out, &held);
        co_await first;
    }
    {
        std::uintptr_t word = 7;
        add_address(out, &word);
        co_await second;
        if (word != 7) rt::raise(PyExc_AssertionError, "a local changed across an await");
    }
    {
        FrameRef held = rt::none();
        add_address(out, &held);
        co_await third;
    }
    co_return out;
}

/// Awaits `inner` and returns what it returns.
Async keep_inner(Async inner) {
    Ref v = co_await inner;
    co_return v;
}

/// `depth` native coroutines that have not started, each kept by the next one's parameter; the
/// innermost returns `value`.
Async unstarted_chain(long depth, Ref value) {
    Async a = returning(std::move(value));
    for (long i = 0; i < depth; ++i) a = keep_inner(std::move(a));
    return a;
}

/// Keeps such a chain across an await on `awaitable`, then awaits it.
Async hold_chain(Ref awaitable, long depth, Ref value) {
    Async chain = unstarted_chain(depth, std::move(value));
    co_await awaitable;
    FrameRef v = co_await chain;
    co_return v;
}

/// A parameter whose copy into the frame calls `fn`: Python code in the middle of a ramp.
struct CallsWhenMoved {
    FrameRef fn;
    explicit CallsWhenMoved(Ref f) noexcept : fn(std::move(f)) {}
    CallsWhenMoved(CallsWhenMoved&& o) noexcept : fn(std::move(o.fn)) {
        PyObject* r = PyObject_CallNoArgs(fn.get());
        if (r) Py_DECREF(r);
        else PyErr_WriteUnraisable(fn.get());
    }
};

/// Returns `value`; making it calls `fn` while its parameters are copied in.
Async moved_param(CallsWhenMoved p, Ref value) { co_return value; }

// ---- generators ----

Gen gen_items(Ref items, Ref log) {
    Record guard{log, "closed"};
    FrameRef seq = Ref::steal(PySequence_Fast(items.get(), "items must be a sequence"));
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.get()); ++i) {
        Ref sent = co_yield Ref::borrow(PySequence_Fast_GET_ITEM(seq.get(), i));
        if (!sent.is_none()) note(log, sent.get());
    }
}

/// A context-manager body: records "enter", yields `value`, records the type of an error thrown in
/// at the yield (re-raising it unless `swallow`), then "exit".
Gen gen_cm(Ref value, Ref log, Ref swallow) {
    Record guard{log, "closed"};
    note(log, "enter");
    std::optional<rt::Error> err;
    try {
        co_yield value;
    } catch (rt::Error& e) {
        err = e;
    }
    if (err) {
        note_type(log, *err);
        if (!rt::truthy(swallow.get())) throw *err;
    }
    note(log, "exit");
}

/// Keeps yielding even after GeneratorExit.
Gen gen_stubborn() {
    for (;;) {
        try {
            co_yield rt::none();
        } catch (rt::Error&) {}
    }
}

Gen gen_raise(Ref exc) {
    co_yield rt::integer(1);
    throw rt::Error(exc);
}

// ---- exported functions ----

#define FASTCALL(fn) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(fn)), METH_FASTCALL

PyObject* py_await_all(PyObject*, PyObject* const* a, Py_ssize_t n) noexcept {
    return rt::boundary([&] { return rt::to_python(await_all(arg(a, n, 0)), name("await_all"), name("await_all")); });
}
PyObject* py_returning(PyObject*, PyObject* const* a, Py_ssize_t n) noexcept {
    return rt::boundary([&] { return rt::to_python(returning(arg(a, n, 0)), name("returning")); });
}
PyObject* py_raising(PyObject*, PyObject* const* a, Py_ssize_t n) noexcept {
    return rt::boundary([&] { return rt::to_python(raising(arg(a, n, 0), arg(a, n, 1)), name("raising")); });
}
PyObject* py_guarded(PyObject*, PyObject* const* a, Py_ssize_t n) noexcept {
    return rt::boundary([&] { return rt::to_python(guarded(arg(a, n, 0), arg(a, n, 1)), name("guarded")); });
}
PyObject* py_catching(PyObject*, PyObject* const* a, Py_ssize_t n) noexcept {
    return rt::boundary([&] {
        return rt::to_python(catching(arg(a, n, 0), arg(a, n, 1), arg(a, n, 2), arg(a, n, 3)), name("catching"));
    });
}
PyObject* py_chain(PyObject*, PyObject* const* a, Py_ssize_t n) noexcept {
    return rt::boundary([&] {
        return rt::to_python(chain(as_long(arg(a, n, 0)), arg(a, n, 1), arg(a, n, 2)), name("chain"));
    });
}
PyObject* py_start_log(PyObject*, PyObject* const* a, Py_ssize_t n) noexcept {
    return rt::boundary([&] {
        return rt::to_python(start_log(arg(a, n, 0)), name("start_log"), name("Tests.start_log"));
    });
}
PyObject* py_named(PyObject*, PyObject* const* a, Py_ssize_t n) noexcept {
    return rt::boundary([&] {
        Ref nm = arg(a, n, 0), qn = arg(a, n, 1);
        return rt::to_python(returning(rt::none()), nm.is_none() ? nullptr : nm.get(),
                             qn.is_none() ? nullptr : qn.get());
    });
}
PyObject* py_await_moved(PyObject*, PyObject* const*, Py_ssize_t) noexcept {
    return rt::boundary([&] { return rt::to_python(await_moved(), name("await_moved")); });
}
PyObject* py_sleep_loop(PyObject*, PyObject* const* a, Py_ssize_t n) noexcept {
    return rt::boundary([&] {
        return rt::to_python(sleep_loop(arg(a, n, 0), as_long(arg(a, n, 1))), name("sleep_loop"));
    });
}
PyObject* py_chain_loop(PyObject*, PyObject* const* a, Py_ssize_t n) noexcept {
    return rt::boundary([&] {
        return rt::to_python(chain_loop(as_long(arg(a, n, 0)), as_long(arg(a, n, 1))), name("chain_loop"));
    });
}
PyObject* py_agen_items(PyObject*, PyObject* const* a, Py_ssize_t n) noexcept {
    return rt::boundary([&] {
        return rt::to_python(agen_items(arg(a, n, 0), arg(a, n, 1), arg(a, n, 2)), name("agen_items"));
    });
}
PyObject* py_agen_queue(PyObject*, PyObject* const* a, Py_ssize_t n) noexcept {
    return rt::boundary([&] { return rt::to_python(agen_queue(arg(a, n, 0), arg(a, n, 1)), name("agen_queue")); });
}
PyObject* py_agen_catch(PyObject*, PyObject* const* a, Py_ssize_t n) noexcept {
    return rt::boundary([&] {
        return rt::to_python(agen_catch(arg(a, n, 0), arg(a, n, 1), arg(a, n, 2)), name("agen_catch"));
    });
}
PyObject* py_agen_cm(PyObject*, PyObject* const* a, Py_ssize_t n) noexcept {
    return rt::boundary([&] {
        return rt::to_python(agen_cm(arg(a, n, 0), arg(a, n, 1), arg(a, n, 2), arg(a, n, 3)), name("agen_cm"));
    });
}
PyObject* py_agen_raise(PyObject*, PyObject* const* a, Py_ssize_t n) noexcept {
    return rt::boundary([&] { return rt::to_python(agen_raise(arg(a, n, 0)), name("agen_raise")); });
}
PyObject* py_agen_native(PyObject*, PyObject* const* a, Py_ssize_t n) noexcept {
    return rt::boundary([&] {
        return rt::to_python(agen_native(as_long(arg(a, n, 0)), arg(a, n, 1)), name("agen_native"));
    });
}
PyObject* py_gen_items(PyObject*, PyObject* const* a, Py_ssize_t n) noexcept {
    return rt::boundary([&] { return rt::to_python(gen_items(arg(a, n, 0), arg(a, n, 1)), name("gen_items")); });
}
PyObject* py_gen_cm(PyObject*, PyObject* const* a, Py_ssize_t n) noexcept {
    return rt::boundary([&] {
        return rt::to_python(gen_cm(arg(a, n, 0), arg(a, n, 1), arg(a, n, 2)), name("gen_cm"));
    });
}
PyObject* py_gen_stubborn(PyObject*, PyObject* const*, Py_ssize_t) noexcept {
    return rt::boundary([&] { return rt::to_python(gen_stubborn(), name("gen_stubborn")); });
}
PyObject* py_gen_raise(PyObject*, PyObject* const* a, Py_ssize_t n) noexcept {
    return rt::boundary([&] { return rt::to_python(gen_raise(arg(a, n, 0)), name("gen_raise")); });
}

PyObject* py_hold_await(PyObject*, PyObject* const* a, Py_ssize_t n) noexcept {
    return rt::boundary([&] { return rt::to_python(hold_await(arg(a, n, 0), arg(a, n, 1)), name("hold_await")); });
}
PyObject* py_hold_native(PyObject*, PyObject* const* a, Py_ssize_t n) noexcept {
    return rt::boundary([&] { return rt::to_python(hold_native(arg(a, n, 0), arg(a, n, 1)), name("hold_native")); });
}
PyObject* py_hold_with(PyObject*, PyObject* const* a, Py_ssize_t n) noexcept {
    return rt::boundary([&] {
        return rt::to_python(hold_with(arg(a, n, 0), arg(a, n, 1), arg(a, n, 2), arg(a, n, 3)), name("hold_with"));
    });
}
PyObject* py_hold_const(PyObject*, PyObject* const* a, Py_ssize_t n) noexcept {
    return rt::boundary([&] { return rt::to_python(hold_const(arg(a, n, 0), arg(a, n, 1)), name("hold_const")); });
}
PyObject* py_hold_unstarted(PyObject*, PyObject* const* a, Py_ssize_t n) noexcept {
    return rt::boundary([&] {
        return rt::to_python(hold_unstarted(arg(a, n, 0), arg(a, n, 1)), name("hold_unstarted"));
    });
}
PyObject* py_hold_agen(PyObject*, PyObject* const* a, Py_ssize_t n) noexcept {
    return rt::boundary([&] { return rt::to_python(hold_agen(arg(a, n, 0), arg(a, n, 1)), name("hold_agen")); });
}

PyObject* py_disjoint_locals(PyObject*, PyObject* const* a, Py_ssize_t n) noexcept {
    return rt::boundary([&] {
        return rt::to_python(disjoint_locals(arg(a, n, 0), arg(a, n, 1), arg(a, n, 2)), name("disjoint_locals"));
    });
}
PyObject* py_hold_chain(PyObject*, PyObject* const* a, Py_ssize_t n) noexcept {
    return rt::boundary([&] {
        return rt::to_python(hold_chain(arg(a, n, 0), as_long(arg(a, n, 1)), arg(a, n, 2)), name("hold_chain"));
    });
}

PyObject* py_moved_param(PyObject*, PyObject* const* a, Py_ssize_t n) noexcept {
    return rt::boundary([&] {
        return rt::to_python(moved_param(CallsWhenMoved(arg(a, n, 0)), arg(a, n, 1)), name("moved_param"));
    });
}

PyObject* py_live_frames(PyObject*, PyObject*) noexcept { return PyLong_FromSize_t(rt::detail::live_frames()); }

PyMethodDef methods[] = {
    {"live_frames", py_live_frames, METH_NOARGS, "live_frames() -> number of allocated native coroutine frames"},
    {"await_all", FASTCALL(py_await_all), "await_all(awaitables) -> coroutine returning their results"},
    {"returning", FASTCALL(py_returning), "returning(value) -> coroutine returning value"},
    {"raising", FASTCALL(py_raising), "raising(awaitable_or_None, exc) -> coroutine raising exc after the await"},
    {"guarded", FASTCALL(py_guarded), "guarded(awaitable, log) -> coroutine holding a C++ guard across the await"},
    {"catching", FASTCALL(py_catching), "catching(first, then, log, rethrow)"},
    {"chain", FASTCALL(py_chain), "chain(depth, leaf, log) -> native await chain"},
    {"start_log", FASTCALL(py_start_log), "start_log(log)"},
    {"named", FASTCALL(py_named), "named(name, qualname) -> coroutine returning None"},
    {"await_moved", FASTCALL(py_await_moved), "await_moved() -> awaits one native coroutine twice"},
    {"sleep_loop", FASTCALL(py_sleep_loop), "sleep_loop(sleep, n)"},
    {"chain_loop", FASTCALL(py_chain_loop), "chain_loop(n, depth)"},
    {"agen_items", FASTCALL(py_agen_items), "agen_items(items, between, log)"},
    {"agen_queue", FASTCALL(py_agen_queue), "agen_queue(queue, log)"},
    {"agen_catch", FASTCALL(py_agen_catch), "agen_catch(mode, cleanup, log)"},
    {"agen_cm", FASTCALL(py_agen_cm), "agen_cm(value, cleanup, log, swallow)"},
    {"agen_raise", FASTCALL(py_agen_raise), "agen_raise(exc)"},
    {"agen_native", FASTCALL(py_agen_native), "agen_native(depth, leaf)"},
    {"hold_await", FASTCALL(py_hold_await), "hold_await(awaitable, value): value held in a local across the await"},
    {"hold_native", FASTCALL(py_hold_native), "hold_native(awaitable, value): the same, two native frames deep"},
    {"hold_with", FASTCALL(py_hold_with),
     "hold_with(make_cm, is_async, awaitable, value): the same inside a with block"},
    {"hold_const", FASTCALL(py_hold_const), "hold_const(awaitable, value): value held in a const parameter"},
    {"hold_unstarted", FASTCALL(py_hold_unstarted),
     "hold_unstarted(awaitable, value): value held by a native coroutine not yet awaited"},
    {"hold_agen", FASTCALL(py_hold_agen),
     "hold_agen(awaitable, value): async generator yielding value after the await"},
    {"disjoint_locals", FASTCALL(py_disjoint_locals),
     "disjoint_locals(a, b, c) -> [frame address, frame size, addresses of three locals of disjoint scopes]"},
    {"hold_chain", FASTCALL(py_hold_chain),
     "hold_chain(awaitable, depth, value): keeps depth unstarted native coroutines across the await"},
    {"moved_param", FASTCALL(py_moved_param),
     "moved_param(fn, value) -> coroutine returning value; fn() runs while its parameters are copied in"},
    {"gen_items", FASTCALL(py_gen_items), "gen_items(items, log)"},
    {"gen_cm", FASTCALL(py_gen_cm), "gen_cm(value, log, swallow)"},
    {"gen_stubborn", FASTCALL(py_gen_stubborn), "gen_stubborn()"},
    {"gen_raise", FASTCALL(py_gen_raise), "gen_raise(exc)"},
    {nullptr, nullptr, 0, nullptr},
};

rt_test::Export reg(+[](PyObject* m) { rt::check(PyModule_AddFunctions(m, methods)); });

}  // namespace
