// tavo_core.concurrency: bridges between synchronous and asynchronous code, and ordered concurrent gathering.
#include "runtime/async_method.h"
#include "runtime/classes.h"
#include "runtime/fast_paths.h"
#include "runtime/with.h"
#include "runtime/iter.h"
#include <optional>
#include <vector>

using rt::Call;
using rt::Error;
using rt::ParamKind;
using rt::FrameRef;
using rt::Ref;

namespace {

// ---- small helpers --------------------------------------------------------------------------------------

/// `f(*args, **kwargs)`. The private functions that take `args` and `kwargs` as two objects are
/// callable from Python, so anything may arrive here.
Ref call_spread(PyObject* f, PyObject* args, PyObject* kwargs) { return rt::call_spread(f, {}, args, kwargs); }

/// One call kept for later: `func(*args, **kwargs)`.
struct BoundCall : rt::State<BoundCall> {
    Ref func, args, kwargs;
    BoundCall(PyObject* f, PyObject* a, PyObject* k)
        : func(Ref::borrow(f)), args(Ref::borrow(a)), kwargs(Ref::borrow(k)) {}
    auto refs() { return std::tie(func, args, kwargs); }
};

/// Closes every element of `coroutines` that is a coroutine object without raising (used where the
/// coroutines were never started, so closing runs none of their code).
void close_unstarted(PyObject* coroutines, Py_ssize_t from) noexcept {
    PyObject* saved = PyErr_GetRaisedException();
    Py_ssize_t n = PyTuple_GET_SIZE(coroutines);
    for (Py_ssize_t i = from; i < n; i++) {
        PyObject* c = PyTuple_GET_ITEM(coroutines, i);
        if (!PyObject_TypeCheck(c, &PyCoro_Type)) {
            // Native coroutines and other coroutine types have a close() too; anything else is left alone.
            int has = PyObject_HasAttrWithError(c, RT_ID("cr_await"));
            if (has <= 0) {
                PyErr_Clear();
                continue;
            }
        }
        PyObject* r = PyObject_CallMethodNoArgs(c, RT_ID("close"));
        if (r) Py_DECREF(r);
        else PyErr_WriteUnraisable(c);
    }
    PyErr_SetRaisedException(saved);
}

// ---- the fallback marker and the default portal ----------------------------------------------------------

Ref in_fallback_portal(Call& c) {
    Ref state = c.global(RT_ID("_fallback_state"));
    return rt::call_method(state.get(), RT_ID("get"));
}

Ref manager_init(Call& c) {
    PyObject* self = c[0];
    Ref threading = c.global(RT_ID("threading"));
    Ref lock = rt::call_method(threading.get(), RT_ID("Lock"));
    rt::setattr(self, RT_ID("_lock"), lock.get());
    rt::setattr(self, RT_ID("_portal"), Py_None);
    rt::setattr(self, RT_ID("_cm"), Py_None);
    return rt::none();
}

// The lock is taken on every call, also once the portal exists; a blocked acquire releases the GIL.
Ref manager_get(Call& c) {
    PyObject* self = c[0];
    Ref lock = rt::getattr(self, RT_ID("_lock"));
    Ref result = rt::none();  // what the method returns when the lock suppressed an error
    rt::with_cm(lock.get(), [&] {
        Ref portal = rt::getattr(self, RT_ID("_portal"));
        if (!portal.is_none()) {
            Ref dead_cm = rt::getattr(self, RT_ID("_cm"));
            // A portal whose loop was ended by an exception that left one of its tasks (a coroutine
            // raising KeyboardInterrupt, say) can serve no call again. Until the exit hook has left its
            // scope it is replaced, as the first call started it; after the hook it stays, stopped.
            if (!rt::fast::portal_stopped(portal.get()) || !rt::fast::generator_cm_open(dead_cm.get())) {
                result = std::move(portal);
                return;
            }
            // Its scope is left first: its thread is joined, and its exit hook finds nothing left to do.
            rt::call_method(dead_cm.get(), RT_ID("__exit__"), {Py_None, Py_None, Py_None});
        }
        Ref start = c.global(RT_ID("start_blocking_portal"));
        Ref cm = rt::call(start.get());
        portal = rt::call_method(cm.get(), RT_ID("__enter__"));
        Ref atexit = c.global(RT_ID("atexit"));
        Ref exit = rt::getattr(cm.get(), RT_ID("__exit__"));
        rt::call_method(atexit.get(), RT_ID("register"), {exit.get(), Py_None, Py_None, Py_None});
        rt::setattr(self, RT_ID("_cm"), cm.get());
        rt::setattr(self, RT_ID("_portal"), portal.get());
        result = std::move(portal);
    });
    return result;
}

Ref get_default_portal(Call& c) {
    Ref mgr = c.global(RT_ID("_default_portal_mgr"));
    return rt::call_method(mgr.get(), RT_ID("get"));
}

// ---- asyncify --------------------------------------------------------------------------------------------

Ref bound_call(Call& c) {
    BoundCall& s = c.state<BoundCall>();
    return call_spread(s.func.get(), s.args.get(), s.kwargs.get());
}

/// What asyncify's wrapper keeps of its call.
struct Asyncify : rt::State<Asyncify> {
    Ref func, cancellable, limiter;
    Asyncify(PyObject* f, PyObject* c, PyObject* l)
        : func(Ref::borrow(f)), cancellable(Ref::borrow(c)), limiter(Ref::borrow(l)) {}
    auto refs() { return std::tie(func, cancellable, limiter); }
};

// `_wrapper(*args, **kwargs)`
rt::Async asyncify_wrapper(rt::Args c) {
    Asyncify& s = c.state<Asyncify>();
    PyObject* globals = c.globals();
    FrameRef modname = rt::load_global(globals, RT_ID("__name__"));
    FrameRef fn = rt::function(modname.get(), globals, "asyncify.<locals>._wrapper.<locals>.<lambda>", {}, bound_call,
                               {.closure = rt::make_state<BoundCall>(s.func.get(), c[0], c[1])});
    FrameRef cancellable = s.cancellable, limiter = s.limiter;
    // Looked up through the module anyio at every call.
    FrameRef anyio = rt::load_global(globals, RT_ID("anyio"));
    FrameRef to_thread = rt::getattr(anyio.get(), RT_ID("to_thread"));
    FrameRef run_sync = rt::getattr(to_thread.get(), RT_ID("run_sync"));
    FrameRef awaitable = rt::call(run_sync.get(), {fn.get()},
                                  {{"abandon_on_cancel", cancellable.get()}, {"limiter", limiter.get()}});
    Ref result = co_await awaitable;
    co_return result;
}

Ref make_wrapper(const Call& c, const char* qualname, rt::Impl impl, bool is_async, Ref closure) {
    return rt::function(c, qualname,
                        {{"args", ParamKind::VarArgs, {}, Ref::borrow(RT_ID("P.args"))},
                         {"kwargs", ParamKind::VarKw, {}, Ref::borrow(RT_ID("P.kwargs"))}},
                        impl,
                        {.is_async = is_async, .closure = std::move(closure), .returns = Ref::borrow(RT_ID("R"))});
}

Ref asyncify(Call& c) {
    return make_wrapper(c, "asyncify.<locals>._wrapper", rt::async_method<asyncify_wrapper>, true,
                        rt::make_state<Asyncify>(c[0], c[1], c[2]));
}

// ---- syncify ---------------------------------------------------------------------------------------------

/// One portal call, shared by the thread that waits for it and the coroutine that runs it on the portal:
/// the task running the coroutine once it has started, so that a wait ended by KeyboardInterrupt (or
/// any exception that is no Exception) can cancel the work instead of leaving it running; or that the
/// wait ended before the coroutine started, which then does nothing. Both threads hold the GIL here.
struct PortalCall : rt::State<PortalCall> {
    Ref task;
    bool abandoned = false;
    auto refs() { return std::tie(task); }
};

/// Cancels what `call` runs on its portal, from the thread whose wait has just ended: nothing raised here
/// may replace the exception that ended it.
void abandon(PortalCall& call) noexcept {
    if (!call.task) {
        call.abandoned = true;
        return;
    }
    try {
        Ref loop = rt::call_method(call.task.get(), RT_ID("get_loop"));
        // A task whose loop has closed has ended with it.
        if (!rt::truthy(rt::call_method(loop.get(), RT_ID("is_closed")).get())) {
            Ref cancel = rt::getattr(call.task.get(), RT_ID("cancel"));
            rt::call_method(loop.get(), RT_ID("call_soon_threadsafe"), {cancel.get()});
        }
    } catch (Error& e) {
        e.restore();
        PyErr_WriteUnraisable(call.task.get());
    }
}

// The coroutine a portal runs for one call: the coroutine's own failure leaves wrapped in _UserCallError,
// so that the caller can tell it from the portal's own RuntimeError.
// `_call(async_func, args, kwargs, call)`
rt::Async user_call(rt::Args c) {
    // Reachable from Python through the partial a portal is given: anything may arrive as `call`.
    PortalCall* known = rt::state_if<PortalCall>(c[3]);
    if (!known) rt::raise(PyExc_TypeError, "_call() needs the call object its wrapper made");
    PortalCall& call = *known;
    if (call.abandoned) co_return rt::none();
    {
        // The task is known on an asyncio loop; on another loop an interrupted wait cancels nothing.
        Ref asyncio = c.global(RT_ID("asyncio"));
        Ref loop = rt::call_method(asyncio.get(), RT_ID("_get_running_loop"));
        if (!loop.is_none()) call.task = rt::call_method(asyncio.get(), RT_ID("current_task"), {loop.get()});
    }
    std::optional<Error> failure;
    try {
        FrameRef awaitable = call_spread(c[0], c[1], c[2]);
        Ref result = co_await awaitable;
        co_return result;
    } catch (Error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        failure = e;
    }
    PyObject* exc = failure->value();
    Ref cls = c.global(RT_ID("_UserCallError"));
    Ref wrapped = rt::call(cls.get(), {exc});
    // raise _UserCallError(exc) from exc, inside the handler of exc
    PyException_SetContext(wrapped.get(), Py_NewRef(exc));
    PyException_SetCause(wrapped.get(), Py_NewRef(exc));
    throw Error(std::move(wrapped));
}

Ref call_via_fallback(const Call& c, PyObject* async_func, PyObject* args, PyObject* kwargs) {
    Ref fallback = c.global(RT_ID("_call_via_fallback_portal"));
    return rt::call(fallback.get(), {async_func, args, kwargs});
}

/// syncify's parts (`_call`, the coroutine function a portal runs for one call, bound to that call's
/// arguments by functools.partial: cheaper than a new function object per call) and, for a wrapper,
/// its call.
struct Syncify : rt::State<Syncify> {
    Ref user_call, partial;
    Ref async_func, portal;  // the wrapper's
    auto refs() { return std::tie(user_call, partial, async_func, portal); }
};

Ref syncify_wrapper(Call& c) {
    Syncify& s = c.state<Syncify>();
    PyObject* async_func = s.async_func.get();
    PyObject* portal = s.portal.get();
    PyObject* args = c[0];
    PyObject* kwargs = c[1];
    Ref p;
    if (portal == Py_None) {
        // Below a fallback portal the default portal's loop may be the one blocked waiting for us.
        Ref in_fallback = rt::call(c.global(RT_ID("_in_fallback_portal")).get());
        if (rt::truthy(in_fallback.get())) return call_via_fallback(c, async_func, args, kwargs);
        p = rt::call(c.global(RT_ID("get_default_portal")).get());
    } else {
        p = Ref::borrow(portal);
    }
    Ref call = rt::make_state<PortalCall>();
    PyObject* bind[] = {s.user_call.get(), async_func, args, kwargs, call.get()};
    Ref fn = Ref::steal(PyObject_Vectorcall(s.partial.get(), bind, 5, nullptr));
    std::optional<Error> refused;
    try {
        return rt::call_method(p.get(), RT_ID("call"), {fn.get()});
    } catch (Error& e) {
        if (!e.matches(PyExc_Exception)) {
            // Ctrl-C in the waiting thread (or the coroutine's own exit, when it has ended already).
            abandon(rt::state<PortalCall>(call.get()));
            throw;
        }
        Ref user_error = c.global(RT_ID("_UserCallError"));
        if (e.matches(user_error.get())) {
            // The coroutine's own exception, exactly as the coroutine left it: the carrier stays out of
            // its chain, so no exception becomes its own cause.
            Ref own = Ref::steal_or_null(PyException_GetCause(e.value()));
            if (!own) throw;
            throw Error(std::move(own));
        }
        if (!e.matches(PyExc_RuntimeError)) throw;
        Ref text = rt::pystr(e.value());
        Ref marker = c.global(RT_ID("_REENTRANT_CALL_MESSAGE"));
        if (!rt::check(PySequence_Contains(text.get(), marker.get()))) throw;
        refused = e;
    }
    Ref logger = c.global(RT_ID("logger"));
    rt::call_method(logger.get(), RT_ID("warning"),
                    {RT_ID("syncify() called re-entrantly from within the portal's own event loop thread; falling "
                           "back to a temporary scoped portal for this call. This indicates nested sync/async "
                           "bridging in the call stack and may be worth flattening.")});
    rt::HandledScope h(refused->value());
    return call_via_fallback(c, async_func, args, kwargs);
}

Ref syncify(Call& c) {
    Syncify& parts = c.state<Syncify>();
    Ref state = rt::make_state<Syncify>();
    Syncify& s = rt::state<Syncify>(state.get());
    s.user_call = parts.user_call;
    s.partial = parts.partial;
    s.async_func = Ref::borrow(c[0]);
    s.portal = Ref::borrow(c[1]);
    return make_wrapper(c, "syncify.<locals>._wrapper", syncify_wrapper, false, std::move(state));
}

// ---- fallback portals ------------------------------------------------------------------------------------

// `_run_marked_as_fallback(async_func, args, kwargs)`
rt::Async run_marked_as_fallback(rt::Args c) {
    FrameRef state = c.global(RT_ID("_fallback_state"));
    FrameRef token = rt::call_method(state.get(), RT_ID("set"), {Py_True});
    std::optional<Error> failure;
    FrameRef result;
    try {
        FrameRef awaitable = call_spread(c[0], c[1], c[2]);
        Ref r = co_await awaitable;
        result = std::move(r);
    } catch (Error& e) {
        failure = e;
    }
    if (failure) {
        rt::HandledScope h(failure->value());
        rt::call_method(state.get(), RT_ID("reset"), {token.get()});
        throw *failure;
    }
    rt::call_method(state.get(), RT_ID("reset"), {token.get()});
    co_return result;
}

Ref marked_call(Call& c) {
    BoundCall& s = c.state<BoundCall>();
    Ref run = c.global(RT_ID("_run_marked_as_fallback"));
    return rt::call(run.get(), {s.func.get(), s.args.get(), s.kwargs.get()});
}

Ref call_via_fallback_portal(Call& c) {
    Ref start = c.global(RT_ID("start_blocking_portal"));
    Ref cm = rt::call(start.get());
    Ref fn = rt::function(c, "_call_via_fallback_portal.<locals>.<lambda>", {}, marked_call,
                          {.closure = rt::make_state<BoundCall>(c[0], c[1], c[2])});
    Ref result = rt::none();  // what the function returns when the portal suppressed an error
    rt::with_cm(cm.get(), [&](PyObject* fallback_portal) {
        result = rt::call_method(fallback_portal, RT_ID("call"), {fn.get()});
    });
    return result;
}

// ---- parallel_gather -------------------------------------------------------------------------------------

Ref close_coroutines(Call& c) {
    Ref asyncio = c.global(RT_ID("asyncio"));
    Ref iscoroutine = rt::getattr(asyncio.get(), RT_ID("iscoroutine"));
    Ref it = Ref::steal(PyObject_GetIter(c[0]));
    while (rt::Ref item = rt::next(it.get())) {
        Ref is = rt::call(iscoroutine.get(), {item.get()});
        if (rt::truthy(is.get())) rt::call_method(item.get(), RT_ID("close"));
    }
    return rt::none();
}

/// The input coroutines of one parallel_gather call. Those not yet handed to a task when the call's
/// coroutine ends (refused, failed, or never started because the caller was cancelled first) are closed,
/// so none of them is reported as never awaited.
struct Inputs {
    FrameRef coros;
    Py_ssize_t handed = 0;
    explicit Inputs(Ref t) noexcept : coros(std::move(t)) {}
    Inputs(Inputs&& o) noexcept : coros(std::move(o.coros)), handed(o.handed) {}
    Inputs(const Inputs&) = delete;
    ~Inputs() {
        if (coros) close_unstarted(coros.get(), handed);
    }
};

/// The input coroutine of one capped task: closed when the task ends, also when it never started.
struct Closer {
    FrameRef coro;
    explicit Closer(Ref c) noexcept : coro(std::move(c)) {}
    Closer(Closer&& o) noexcept : coro(std::move(o.coro)) {}
    Closer(const Closer&) = delete;
    ~Closer() {
        if (!coro) return;
        Ref t = rt::tuple({coro.get()});
        close_unstarted(t.get(), 0);
    }
    /// The close of a `finally`: errors propagate.
    void close() {
        Ref c = std::move(coro);
        rt::call_method(c.get(), RT_ID("close"));
    }
};

// `_task(coroutine)`: holds one semaphore slot while the input coroutine runs, then closes it.
rt::Async capped_task_body(Closer input, Ref semaphore) {
    rt::AsyncWith scope;  // async with semaphore:
    FrameRef entering = scope.enter(semaphore);
    co_await entering;
    std::optional<Error> failure;
    FrameRef result;
    try {
        Ref r = co_await input.coro;
        result = std::move(r);
    } catch (Error& e) {
        failure = e;
    }
    if (failure) {
        PyObject* exc = failure->value();
        Ref suppressed = co_await scope.exit(*failure);
        try {
            rt::HandledScope h(exc);
            input.close();
        } catch (Error& e) {
            rt::chain_context(e.value(), exc);
            throw;
        }
        if (suppressed.is(Py_False)) throw *failure;
        co_return rt::none();
    }
    FrameRef exiting = scope.exit();
    co_await exiting;
    input.close();
    co_return result;
}

/// A task for each input coroutine, as a tuple. The tasks are held in C++ while they are made (each
/// creation runs any code, which reaches every list there is), and kept in a plain function: nothing of
/// them is in the coroutine's frame while it waits. When a creation fails, `made` gets the tasks made
/// before it, as a tuple, and the error propagates.
Ref make_tasks(Inputs& inputs, PyObject* asyncio, PyObject* max_concurrency, const rt::fast::Asyncio* stock,
               Ref& made) {
    PyObject* coros = inputs.coros.get();
    const Py_ssize_t n = PyTuple_GET_SIZE(coros);
    std::vector<Ref> tasks;
    try {
        Ref semaphore = rt::none();
        if (max_concurrency != Py_None) {
            Ref Semaphore = rt::getattr(asyncio, RT_ID("Semaphore"));
            semaphore = rt::call(Semaphore.get(), {max_concurrency});
        }
        Ref create_task = rt::getattr(asyncio, RT_ID("create_task"));
        Ref loop_create_task;
        if (stock && create_task.is(stock->create_task)) {
            // asyncio.create_task is get_running_loop().create_task(coro, name=None).
            Ref loop = rt::call(stock->get_running_loop);
            loop_create_task = rt::getattr(loop.get(), RT_ID("create_task"));
        }
        static PyObject* task_name = rt::intern("_task");
        static PyObject* task_qualname = rt::intern("parallel_gather.<locals>._task");
        for (Py_ssize_t i = 0; i < n; i++) {
            PyObject* item = PyTuple_GET_ITEM(coros, i);
            Ref runs = semaphore.is_none() ? Ref::borrow(item)
                                           : rt::to_python(capped_task_body(Closer(Ref::borrow(item)), semaphore),
                                                           task_name, task_qualname);
            // asyncio.create_task passes name=None on to the loop, which matters to task factories.
            Ref task = loop_create_task ? rt::call(loop_create_task.get(), {runs.get()}, {{"name", Py_None}})
                                        : rt::call(create_task.get(), {runs.get()});
            tasks.push_back(std::move(task));
            inputs.handed = i + 1;
        }
    } catch (Error&) {
        made = rt::tuple_of(std::move(tasks));
        throw;
    }
    return rt::tuple_of(std::move(tasks));
}

rt::Async gather_body(Inputs inputs, Ref max_concurrency, Ref globals) {
    PyObject* coros = inputs.coros.get();
    const Py_ssize_t n = PyTuple_GET_SIZE(coros);
    if (n == 0) co_return rt::list();
    FrameRef close = rt::load_global(globals.get(), RT_ID("_close_coroutines"));
    if (!max_concurrency.is_none()) {
        Ref zero = rt::integer(0);
        if (rt::check(PyObject_RichCompareBool(max_concurrency.get(), zero.get(), Py_LE))) {
            rt::call(close.get(), {coros});
            rt::raise(PyExc_ValueError, "max_concurrency must be greater than 0 when provided.");
        }
    }
    // asyncio's callables are looked up at every call; the stock ones run natively.
    FrameRef asyncio = rt::load_global(globals.get(), RT_ID("asyncio"));
    FrameRef iscoroutine = rt::getattr(asyncio.get(), RT_ID("iscoroutine"));
    const rt::fast::Asyncio* stock = rt::fast::asyncio();
    const bool stock_iscoroutine = stock && iscoroutine.is(stock->iscoroutine);
    for (Py_ssize_t i = 0; i < n; i++) {
        PyObject* item = PyTuple_GET_ITEM(coros, i);
        if (stock_iscoroutine && PyCoro_CheckExact(item)) continue;
        if (rt::truthy(rt::call(iscoroutine.get(), {item}).get())) continue;
        rt::call(close.get(), {coros});
        Ref type = Ref::borrow((PyObject*)Py_TYPE(item));
        Ref tname = rt::getattr(type.get(), RT_ID("__name__"));
        rt::raise(PyExc_TypeError,
                  "Expected coroutine objects, got %R at index %zd. Pass coroutine expressions (e.g., "
                  "worker(item)), not tasks.",
                  tname.get(), i);
    }

    FrameRef tasks;
    std::optional<Error> failure;
    try {
        {
            Ref made;  // the tasks made before a creation failed
            try {
                tasks = make_tasks(inputs, asyncio.get(), max_concurrency.get(), stock, made);
            } catch (Error&) {
                tasks = std::move(made);
                throw;
            }
        }
        FrameRef gather = rt::getattr(asyncio.get(), RT_ID("gather"));
        // gather(*tasks) gets a list of its own, as the unpacking gives it: the gathering future shows its
        // list to Python code (`_children`).
        FrameRef children = Ref::steal(PySequence_List(tasks.get()));
        FrameRef gathering = rt::fast::gather(gather.get(), children.get(), false);
        Ref results = co_await gathering;
        co_return results;
    } catch (Error& e) {
        Ref cancelled = rt::getattr(asyncio.get(), RT_ID("CancelledError"));
        if (!e.matches(PyExc_Exception) && !e.matches(cancelled.get())) throw;
        failure = e;
    }
    // Cancel what is unfinished and wait for every task before the exception leaves. A task's own done()
    // and cancel() may run any code, which cannot reach the tuple's items.
    const Py_ssize_t made_count = tasks ? PyTuple_GET_SIZE(tasks.get()) : 0;
    for (Py_ssize_t i = 0; i < made_count; i++) {
        Ref task = Ref::borrow(PyTuple_GET_ITEM(tasks.get(), i));
        if (!rt::truthy(rt::call_method(task.get(), RT_ID("done")).get())) rt::call_method(task.get(), RT_ID("cancel"));
    }
    if (made_count > 0) {
        try {
            FrameRef draining;
            {
                rt::HandledScope h(failure->value());  // never across a suspension: other tasks run meanwhile
                Ref gather = rt::getattr(asyncio.get(), RT_ID("gather"));
                Ref children = Ref::steal(PySequence_List(tasks.get()));
                draining = rt::fast::gather(gather.get(), children.get(), true);
            }
            Ref ignored = co_await draining;
        } catch (Error& e) {
            rt::chain_context(e.value(), failure->value());
            throw;
        }
    }
    throw *failure;
}

Ref parallel_gather(Call& c) {
    // The inputs are taken over now: closed even if the coroutine never starts.
    return rt::to_python(gather_body(Inputs(Ref::borrow(c[0])), Ref::borrow(c[1]), Ref::borrow(c.globals())), c);
}

void define_gather(rt::Module& m, PyObject* asyncio) {
    m.set("_close_coroutines",
          rt::function(m, "_close_coroutines", {{"coroutines", ParamKind::Pos, {}, rt::str("tuple[Any, ...]")}},
                       close_coroutines,
                       {.doc = "Closes every coroutine object among the given objects.", .returns = rt::str("None")}));
    m.set("parallel_gather",
          rt::function(m, "parallel_gather",
                       {{"coroutines", ParamKind::VarArgs, {}, rt::str("Coroutine[Any, Any, T]")},
                        {"max_concurrency", ParamKind::KwOnly, rt::none(), rt::str("int | None")}},
                       parallel_gather,
                       {.doc = "Runs coroutines concurrently and returns their results in input order.\n\n"
                               "With max_concurrency, no more than that many run at once. When one fails or the "
                               "awaiting task is cancelled, the unfinished ones are cancelled and awaited before "
                               "the exception propagates.",
                        .is_async = true,
                        .returns = rt::str("list[T]")}));
}

}  // namespace

RT_MODULE(tavo_core_concurrency, "tavo_core.concurrency",
          "Bridges between synchronous and asynchronous code.\n"
          "\n"
          "syncify runs an asynchronous function from synchronous code on a blocking portal (the process-wide\n"
          "default portal unless one is given), asyncify runs a blocking function in a worker thread without\n"
          "blocking the event loop, and parallel_gather runs coroutines concurrently, optionally under a cap,\n"
          "returning their results in input order.") {
    // Annotations in this module are kept as their text.
    Ref module_annotations = rt::dict();
    m.set("__annotations__", module_annotations);
    m.bind_from("__future__", "annotations");
    Ref asyncio = m.bind_import("asyncio");
    m.bind_import("atexit");
    m.bind_import("threading");
    Ref ContextVar = m.bind_from("contextvars", "ContextVar");
    for (const char* name : {"Any", "Awaitable", "Callable", "Coroutine"}) m.bind_from("typing", name);
    Ref ParamSpec = m.bind_from("typing", "ParamSpec");
    Ref TypeVar = m.bind_from("typing", "TypeVar");
    m.bind_import("anyio.to_thread");
    // The same class as anyio.abc.BlockingPortal, whose alias there warns on access.
    m.bind_from("anyio.from_thread", "BlockingPortal");
    m.bind_from("anyio.from_thread", "start_blocking_portal");
    Ref LoggerManager = m.bind_from("tavo_core.logging", "LoggerManager");

    m.set("P", rt::call(ParamSpec.get(), {RT_ID("P")}));
    m.set("R", rt::call(TypeVar.get(), {RT_ID("R")}));
    m.set("T", rt::call(TypeVar.get(), {RT_ID("T")}));
    Ref manager = rt::call(LoggerManager.get());
    Ref modname = rt::str(m.name());
    m.set("logger", rt::call_method(manager.get(), RT_ID("get_logger"), {modname.get()}));
    m.set("_REENTRANT_CALL_MESSAGE", rt::str("cannot be called from the event loop thread"));
    rt::check(PyDict_SetItem(module_annotations.get(), RT_ID("_fallback_state"), RT_ID("ContextVar[bool]")));
    m.set("_fallback_state", rt::call(ContextVar.get(), {RT_ID("_fallback_state")}, {{"default", Py_False}}));

    {
        rt::ClassBuilder b(m, "_UserCallError", {PyExc_Exception});
        b.doc("Carries an exception raised by a coroutine run through a portal back to the synchronous caller.");
        b.build();
    }

    m.set("_in_fallback_portal", rt::function(m, "_in_fallback_portal", {}, in_fallback_portal,
                                              {.doc = "Tells whether the current context runs below a fallback portal.",
                                               .returns = rt::str("bool")}));

    {
        rt::ClassBuilder b(m, "_DefaultPortalManager");
        b.doc("Owns the process-wide default blocking portal, started on first use and stopped at process exit.");
        b.method("__init__", {{"self"}}, manager_init, {.returns = rt::str("None")});
        b.method("get", {{"self"}}, manager_get,
                 {.doc = "Returns the default portal, starting it on first use.",
                  .returns = rt::str("BlockingPortal")});
        Ref cls = b.build();
        m.set("_default_portal_mgr", rt::call(cls.get()));
    }

    m.set("get_default_portal",
          rt::function(m, "get_default_portal", {}, get_default_portal,
                       {.doc = "Returns the process-wide blocking portal, starting it on first use.",
                        .returns = rt::str("BlockingPortal")}));

    m.set("asyncify",
          rt::function(m, "asyncify",
                       {{"func", ParamKind::Pos, {}, rt::str("Callable[P, R]")},
                        {"cancellable", ParamKind::KwOnly, rt::boolean(false), rt::str("bool")},
                        {"limiter", ParamKind::KwOnly, rt::none(), rt::str("anyio.CapacityLimiter | None")}},
                       asyncify,
                       {.doc = "Turns a blocking function into an awaitable one that runs each call in a worker "
                               "thread.\n\n"
                               "With cancellable true, a cancelled await returns at once while the function runs "
                               "on in its thread; limiter caps how many calls run at once.",
                        .returns = rt::str("Callable[P, Awaitable[R]]")}));

    // Each call binds its arguments to the one `_call` function with a partial: cheaper than a new
    // function object per call.
    Ref syncify_parts = rt::make_state<Syncify>();
    Syncify& parts = rt::state<Syncify>(syncify_parts.get());
    parts.user_call = rt::function(m, "syncify.<locals>._wrapper.<locals>._call",
                                   {{"async_func"}, {"args"}, {"kwargs"}, {"call"}}, rt::async_method<user_call>,
                                   {.is_async = true});
    parts.partial = rt::getattr(rt::import("functools").get(), "partial");
    m.set("syncify",
          rt::function(m, "syncify",
                       {{"async_func", ParamKind::Pos, {}, rt::str("Callable[P, Awaitable[R]]")},
                        {"portal", ParamKind::KwOnly, rt::none(), rt::str("BlockingPortal | None")}},
                       syncify,
                       {.doc = "Turns an asynchronous function into a synchronous one.\n\n"
                               "Each call runs the coroutine on portal, or on the process-wide default portal when "
                               "none is given, and blocks until it has finished. A call made from the portal's own "
                               "event loop thread runs on a temporary portal instead.",
                        .closure = syncify_parts,
                        .returns = rt::str("Callable[P, R]")}));

    m.set("_run_marked_as_fallback",
          rt::function(m, "_run_marked_as_fallback",
                       {{"async_func", ParamKind::Pos, {}, rt::str("Callable[..., Awaitable[R]]")},
                        {"args", ParamKind::Pos, {}, rt::str("tuple[Any, ...]")},
                        {"kwargs", ParamKind::Pos, {}, rt::str("dict[str, Any]")}},
                       rt::async_method<run_marked_as_fallback>,
                       {.doc = "Runs the coroutine with the fallback marker set in its context.",
                        .is_async = true,
                        .returns = rt::str("R")}));

    m.set("_call_via_fallback_portal",
          rt::function(m, "_call_via_fallback_portal",
                       {{"async_func", ParamKind::Pos, {}, rt::str("Callable[..., Awaitable[R]]")},
                        {"args", ParamKind::Pos, {}, rt::str("tuple[Any, ...]")},
                        {"kwargs", ParamKind::Pos, {}, rt::str("dict[str, Any]")}},
                       call_via_fallback_portal,
                       {.doc = "Runs one call on a temporary portal, stopped before this returns.",
                        .returns = rt::str("R")}));

    define_gather(m, asyncio.get());
}
