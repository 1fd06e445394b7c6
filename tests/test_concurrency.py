import asyncio
import concurrent.futures
import contextvars
import gc
import inspect
import logging
import threading
import sys
import time
import types
import warnings

import anyio
import pytest
from anyio.from_thread import start_blocking_portal

import tavo_core.concurrency as concurrency
from _fresh_twin import native_outcome, python_outcome
from _subprocess import interrupt_python, run_python
from tavo_core.concurrency import asyncify, get_default_portal, parallel_gather, syncify

REENTRANT_WARNING = (
    "syncify() called re-entrantly from within the portal's own event loop thread; falling back to a temporary "
    "scoped portal for this call. This indicates nested sync/async bridging in the call stack and may be worth "
    "flattening."
)


@pytest.fixture
def recorded(logs):
    return logs("tavo_core.concurrency").records


@pytest.fixture
def portal():
    with start_blocking_portal() as p:
        yield p


@pytest.fixture
def fresh_manager(monkeypatch):
    """A new, unstarted default-portal manager, with exit hooks recorded instead of registered."""
    hooks = []
    monkeypatch.setattr(concurrency, "atexit", types.SimpleNamespace(register=lambda *a: hooks.append(a)))
    manager = concurrency._DefaultPortalManager()
    monkeypatch.setattr(concurrency, "_default_portal_mgr", manager)
    yield manager, hooks
    for fn, *args in hooks:
        fn(*args)


def cause_chain(exc):
    seen = []
    while exc is not None:
        assert exc not in seen, "an exception is its own (indirect) cause"
        seen.append(exc)
        exc = exc.__cause__ or (None if exc.__suppress_context__ else exc.__context__)
    return seen


# ---- module ------------------------------------------------------------------------------------------


def test_module_contents():
    names = [k for k in vars(concurrency) if not k.startswith("__")]
    expected_tail = [
        "P", "R", "T", "logger", "_REENTRANT_CALL_MESSAGE", "_fallback_state", "_UserCallError",
        "_in_fallback_portal", "_DefaultPortalManager", "_default_portal_mgr", "get_default_portal", "asyncify",
        "syncify", "_run_marked_as_fallback", "_call_via_fallback_portal", "_close_coroutines", "parallel_gather",
    ]
    assert names[-len(expected_tail):] == expected_tail
    assert not hasattr(concurrency, "__all__")
    assert concurrency.logger.name == "tavo_core.concurrency"
    assert concurrency.__annotations__ == {"_fallback_state": "ContextVar[bool]"}
    assert concurrency._fallback_state.name == "_fallback_state"
    assert concurrency._fallback_state.get() is False
    assert issubclass(concurrency._UserCallError, Exception)
    assert inspect.iscoroutinefunction(parallel_gather)
    assert not inspect.iscoroutinefunction(syncify)


def test_import_starts_no_thread_and_configures_logging():
    out = run_python(
        """
        import logging, threading
        before = threading.active_count()
        import tavo_core.concurrency as c
        root = logging.getLogger()
        print(threading.active_count() - before, c._default_portal_mgr._portal, c._default_portal_mgr._cm,
              len(root.handlers), logging.getLevelName(root.level), c.logger.propagate)
        """
    )
    assert out.stdout.split() == ["0", "None", "None", "1", "INFO", "False"]


# ---- default portal ----------------------------------------------------------------------------------


def test_concurrent_first_calls_start_one_portal(fresh_manager, monkeypatch):
    manager, hooks = fresh_manager
    starts = []

    def slow_start():
        starts.append(threading.get_ident())
        time.sleep(0.05)  # widen the window in which other threads arrive
        return start_blocking_portal()

    monkeypatch.setattr(concurrency, "start_blocking_portal", slow_start)
    results = []
    threads = [threading.Thread(target=lambda: results.append(get_default_portal())) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(starts) == 1 and len(hooks) == 1
    assert len(results) == 8 and all(p is results[0] for p in results)
    assert manager._portal is results[0] and hooks[0][1:] == (None, None, None)
    assert hooks[0][0] == manager._cm.__exit__


def test_failed_start_is_retried_on_next_call(fresh_manager, monkeypatch):
    manager, hooks = fresh_manager
    monkeypatch.setattr(concurrency, "start_blocking_portal", lambda: (_ for _ in ()).throw(OSError("no thread")))
    with pytest.raises(OSError, match="no thread"):
        get_default_portal()
    with pytest.raises(OSError, match="no thread"):
        syncify(asyncio.sleep)(0)
    assert manager._portal is None and manager._cm is None and hooks == []
    monkeypatch.setattr(concurrency, "start_blocking_portal", start_blocking_portal)
    assert get_default_portal() is manager._portal is not None
    assert manager._lock.acquire(blocking=False)  # released on every path
    manager._lock.release()


def test_after_exit_hook_the_stopped_portal_stays(fresh_manager):
    manager, hooks = fresh_manager
    first = get_default_portal()
    fn, *args = hooks.pop()
    fn(*args)
    assert get_default_portal() is first
    with pytest.raises(RuntimeError, match="not running"):
        syncify(asyncio.sleep)(0)


# A loop ended by an exception that left one of its tasks leaves the default portal stopped.
async def _end_the_loop():
    raise SystemExit(3)


def wait_stopped(portal, limit=30):
    """Waits until the portal's loop has wound down after the exception reached its caller. The portal's
    own record of its loop thread is what the bridge reads too: this fails loudly if anyio drops it."""
    deadline = time.monotonic() + limit
    while portal._event_loop_thread_id is not None:
        assert time.monotonic() < deadline, "the portal's loop did not end"
        time.sleep(0.01)


async def _five():
    return 5


def test_dead_default_portal_is_replaced_until_the_exit_hook(fresh_manager):
    manager, hooks = fresh_manager
    first = get_default_portal()
    with pytest.raises(SystemExit):
        syncify(_end_the_loop)()
    wait_stopped(first)
    assert syncify(_five)() == 5
    second = get_default_portal()
    assert second is not first
    assert len(hooks) == 2  # each portal's scope is left at exit
    # The replaced portal's exit hook finds nothing left to do; the new one's stops it, for good.
    for fn, *args in reversed(hooks):
        fn(*args)
    hooks.clear()
    assert get_default_portal() is second
    with pytest.raises(RuntimeError, match="not running"):
        syncify(_five)()


def test_dead_portal_in_a_scope_of_another_shape_is_kept(fresh_manager, monkeypatch):
    # A scope whose state cannot be read keeps the portal as it is: calls report it stopped.
    class Scope:
        def __init__(self):
            self._cm = start_blocking_portal()

        def __enter__(self):
            return self._cm.__enter__()

        def __exit__(self, *exc):
            return self._cm.__exit__(*exc)

    monkeypatch.setattr(concurrency, "start_blocking_portal", Scope)
    first = get_default_portal()
    with pytest.raises(SystemExit):
        syncify(_end_the_loop)()
    wait_stopped(first)
    assert get_default_portal() is first
    with pytest.raises(RuntimeError, match="not running"):
        syncify(_five)()


INTERRUPTED_CALL = """
    import asyncio, sys
    from tavo_core.concurrency import syncify
    from tavo_core.retry import retry

    async def work():
        print("ready", flush=True)
        try:
            await asyncio.Event().wait()
        except asyncio.CancelledError:
            print("cancelled", flush=True)
            raise

    call = {call}
    try:
        call()
    except KeyboardInterrupt:
        print("interrupted", flush=True)
"""


@pytest.mark.parametrize("call", ["syncify(work)", "retry()(lambda: work())"], ids=["syncify", "retry"])
def test_ctrl_c_while_waiting_cancels_the_work(call):
    started = time.monotonic()
    out = interrupt_python(INTERRUPTED_CALL.format(call=call), timeout=60)
    # (two threads print: the lines may interleave)
    assert out.stdout.startswith("ready") and "interrupted" in out.stdout and "cancelled" in out.stdout, out.stderr
    assert out.returncode == 0
    assert time.monotonic() - started < 50  # the endless coroutine did not hold the exit back


@pytest.mark.parametrize("exc", ["KeyboardInterrupt()", "SystemExit(3)"])
def test_coroutine_ending_the_default_portal_loop(exc):
    out = run_python(
        f"""
        import asyncio, time
        from tavo_core.concurrency import get_default_portal, syncify
        from tavo_core.retry import retry

        raised = {exc}

        async def end_the_loop():
            raise raised

        async def five():
            return 5

        first = get_default_portal()
        try:
            syncify(end_the_loop)()
        except BaseException as e:
            print("caught:", e is raised)
        while first._event_loop_thread_id is not None:  # the loop winds down
            time.sleep(0.01)
        print("then:", syncify(five)(), retry()(lambda: 6)())
        """,
        timeout=60,
    )
    # (the portal's own loop logs the exception that ended it, on the package's log handler)
    lines = [line for line in out.stdout.splitlines() if line.startswith(("caught:", "then:"))]
    assert lines == ["caught: True", "then: 5 6"], out.stdout


def test_process_using_syncify_exits_promptly():
    out = run_python(
        """
        import asyncio, threading
        from tavo_core.concurrency import syncify
        async def work(x):
            await asyncio.sleep(0)
            return x
        threading.Thread(target=lambda: syncify(work)(1), daemon=True).start()
        print(syncify(work)(7))
        """,
        timeout=20,
    )
    assert out.stdout.strip() == "7"


# ---- syncify -----------------------------------------------------------------------------------------


def test_syncify_returns_result_on_default_portal():
    seen = []

    async def work(a, *, b):
        seen.append(threading.get_ident())
        return a + b

    assert syncify(work)(2, b=3) == 5
    assert seen[0] != threading.get_ident()


def test_wrapper_metadata():
    async def first(x: int) -> int:
        """Doc."""

    async def second():
        pass

    w1, w2 = syncify(first), syncify(second)
    assert w1.__name__ == w2.__name__ == "_wrapper"
    assert w1.__qualname__ == "syncify.<locals>._wrapper"
    assert w1.__doc__ is None and not hasattr(w1, "__wrapped__")
    assert w1.__annotations__ == {"args": "P.args", "kwargs": "P.kwargs", "return": "R"}
    assert w1.__module__ == "tavo_core.concurrency"
    assert not inspect.iscoroutinefunction(w1)


@pytest.mark.parametrize("cause", [None, KeyError("k")])
def test_coroutine_error_arrives_as_itself_with_its_own_cause(cause, recorded):
    raised = ValueError("bad")

    async def work():
        if cause is None:
            raise raised
        raise raised from cause

    with pytest.raises(ValueError) as info:
        syncify(work)()
    assert info.value is raised
    assert info.value.__cause__ is cause
    chain = cause_chain(info.value)  # terminates: no exception is its own cause
    assert not any(isinstance(e, concurrency._UserCallError) for e in chain)
    assert recorded == []


def test_user_call_error_carries_the_exception():
    carried = []

    class Portal:
        def call(self, fn):
            coro = fn()
            try:
                coro.send(None)
            except concurrency._UserCallError as wrapped:
                carried.append(wrapped)
                raise

    async def work():
        raise ValueError("x")

    with pytest.raises(ValueError):
        syncify(work, portal=Portal())()
    (wrapped,) = carried
    assert isinstance(wrapped.args[0], ValueError) and wrapped.__cause__ is wrapped.args[0]


def test_runtime_error_with_the_marker_text_is_the_coroutines_own(recorded):
    async def work():
        raise RuntimeError("this cannot be called from the event loop thread, says the coroutine")

    with pytest.raises(RuntimeError, match="says the coroutine"):
        syncify(work)()
    assert recorded == []


def test_other_portal_runtime_error_is_re_raised_unchanged(recorded):
    refusal = RuntimeError("This portal is not running")

    class Portal:
        def call(self, fn):
            raise refusal

    with pytest.raises(RuntimeError) as info:
        syncify(asyncio.sleep, portal=Portal())(0)
    assert info.value is refusal and recorded == []


def test_cancellation_inside_the_coroutine_is_not_wrapped():
    async def work():
        raise asyncio.CancelledError()

    with pytest.raises(concurrent.futures.CancelledError):
        syncify(work)()


def test_reentrant_call_falls_back_once_with_a_warning(recorded):
    default_thread = []
    threads = {}

    async def innermost():
        threads["innermost"] = threading.get_ident()
        return "deep"

    def blocking_below_fallback():
        # In a worker thread started under the fallback portal: the marker sends this straight to a new
        # fallback portal, never to the blocked default loop.
        return syncify(innermost)()

    async def inner():
        threads["inner"] = threading.get_ident()
        assert concurrency._in_fallback_portal() is True
        return "inner+" + await asyncify(blocking_below_fallback)()

    async def outer():
        default_thread.append(threading.get_ident())
        return syncify(inner)()  # synchronous call on the default portal's own loop thread

    assert syncify(outer)() == "inner+deep"
    assert [r.getMessage() for r in recorded] == [REENTRANT_WARNING]
    assert recorded[0].levelno == logging.WARNING and recorded[0].exc_info is None
    assert len({default_thread[0], threads["inner"], threads["innermost"]}) == 3
    assert concurrency._in_fallback_portal() is False


def test_reentrant_fallback_error_has_the_refusal_as_context(recorded):
    async def inner():
        raise KeyError("inner")

    async def outer():
        syncify(inner)()

    with pytest.raises(KeyError) as info:
        syncify(outer)()
    assert isinstance(info.value.__context__, RuntimeError)
    assert concurrency._REENTRANT_CALL_MESSAGE in str(info.value.__context__)
    cause_chain(info.value)
    assert len(recorded) == 1


def test_explicit_portal_from_its_own_loop_thread_falls_back(portal, recorded):
    async def inner():
        return threading.get_ident()

    async def outer():
        return threading.get_ident(), syncify(inner, portal=portal)()

    loop_thread, inner_thread = portal.call(outer)
    assert loop_thread != inner_thread
    assert [r.getMessage() for r in recorded] == [REENTRANT_WARNING]


def test_explicit_portal_ignores_the_fallback_marker(portal):
    async def where():
        return threading.get_ident()

    portal_thread = portal.call(where)
    token = concurrency._fallback_state.set(True)
    try:
        assert syncify(where, portal=portal)() == portal_thread
    finally:
        concurrency._fallback_state.reset(token)


def test_marked_context_goes_straight_to_a_fallback_portal(recorded, monkeypatch):
    def no_default():
        raise AssertionError("default portal touched")

    monkeypatch.setattr(concurrency, "get_default_portal", no_default)

    async def work():
        return concurrency._in_fallback_portal()

    token = concurrency._fallback_state.set(True)
    try:
        assert syncify(work)() is True
    finally:
        concurrency._fallback_state.reset(token)
    assert recorded == []


def test_fallback_error_crosses_unwrapped():
    raised = ValueError("v")

    async def work():
        raise raised from KeyError("own")

    with pytest.raises(ValueError) as info:
        concurrency._call_via_fallback_portal(work, (), {})
    assert info.value is raised and isinstance(info.value.__cause__, KeyError)


def test_fallback_functions_take_any_iterable_and_mapping():
    async def echo(*args, **kwargs):
        return args, kwargs

    assert concurrency._call_via_fallback_portal(echo, [1, 2], types.MappingProxyType({"k": 3})) == ((1, 2), {"k": 3})
    assert asyncio.run(concurrency._run_marked_as_fallback(echo, iter("ab"), {})) == (("a", "b"), {})
    for args, kwargs in [(5, {}), ((), None), ((), 5)]:
        with pytest.raises(TypeError):
            asyncio.run(concurrency._run_marked_as_fallback(echo, args, kwargs))


def test_run_marked_as_fallback_resets_the_marker():
    async def check():
        assert concurrency._in_fallback_portal() is True
        raise LookupError

    async def main():
        with pytest.raises(LookupError):
            await concurrency._run_marked_as_fallback(check, (), {})
        return concurrency._in_fallback_portal()

    assert asyncio.run(main()) is False


# ---- asyncify ----------------------------------------------------------------------------------------


def test_asyncify_runs_in_a_worker_thread():
    calls = []

    def f(*args, **kwargs):
        calls.append((args, kwargs, threading.get_ident()))
        return "done"

    async def main():
        return await asyncify(f)(1, 2, key=3), threading.get_ident()

    result, loop_thread = asyncio.run(main())
    assert result == "done"
    assert [(a, k) for a, k, _ in calls] == [((1, 2), {"key": 3})]
    assert calls[0][2] != loop_thread


def test_asyncify_errors():
    raised = KeyError("k")

    def f():
        raise raised

    async def main():
        with pytest.raises(KeyError) as info:
            await asyncify(f)()
        assert info.value is raised
        not_callable = asyncify(42)  # accepted; fails when awaited
        with pytest.raises(TypeError):
            await not_callable()

    asyncio.run(main())


def test_asyncify_wrapper_metadata():
    def named(x):
        return x

    w = asyncify(named, cancellable=True)
    assert w.__name__ == "_wrapper" and w.__qualname__ == "asyncify.<locals>._wrapper"
    assert w.__doc__ is None and not hasattr(w, "__wrapped__")
    assert w.__annotations__ == {"args": "P.args", "kwargs": "P.kwargs", "return": "R"}
    assert inspect.iscoroutinefunction(w)
    coro = w(1)
    assert coro.__name__ == "_wrapper"
    coro.close()


@pytest.mark.parametrize("cancellable", [True, False])
def test_asyncify_cancellation(cancellable):
    release, finished = threading.Event(), threading.Event()

    def f():
        release.wait(5)
        finished.set()

    async def main():
        threading.Timer(0.3, release.set).start()
        start = time.monotonic()
        with anyio.move_on_after(0.05) as scope:
            await asyncify(f, cancellable=cancellable)()
        return time.monotonic() - start, finished.is_set(), scope.cancel_called

    elapsed, finished_when_await_ended, cancelled = asyncio.run(main())
    assert cancelled
    if cancellable:
        assert elapsed < 0.25 and not finished_when_await_ended
    else:
        assert elapsed >= 0.25 and finished_when_await_ended
    assert finished.wait(5)  # the thread is never interrupted


def test_asyncify_limiter_serialises_calls():
    running, peak, lock = [0], [0], threading.Lock()

    def f():
        with lock:
            running[0] += 1
            peak[0] = max(peak[0], running[0])
        time.sleep(0.02)
        with lock:
            running[0] -= 1

    async def main():
        limiter = anyio.CapacityLimiter(1)
        a, b = asyncify(f, limiter=limiter), asyncify(f, limiter=limiter)
        await asyncio.gather(a(), b(), a(), b())

    asyncio.run(main())
    assert peak[0] == 1


def test_asyncify_sees_the_callers_context():
    var = contextvars.ContextVar("var", default="unset")

    async def main():
        var.set("caller")
        return await asyncify(var.get)()

    assert asyncio.run(main()) == "caller"


# ---- parallel_gather ---------------------------------------------------------------------------------


@pytest.fixture
def no_unawaited_warnings():
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        yield
        gc.collect()
    assert [str(w.message) for w in caught if "never awaited" in str(w.message)] == []


async def sleeper(delay, value, log=None):
    if log is not None:
        log.append(("start", value))
    await asyncio.sleep(delay)
    if log is not None:
        log.append(("end", value))
    return value


@pytest.mark.parametrize("cap", [None, 0, -1, 2])
def test_no_inputs_give_an_empty_list(cap):
    assert asyncio.run(parallel_gather(max_concurrency=cap)) == []


@pytest.mark.parametrize("cap", [None, 1, 2, 64])
def test_results_come_back_in_input_order(cap, no_unawaited_warnings):
    async def main():
        return await parallel_gather(*(sleeper(0.03 - 0.01 * i, i) for i in range(3)), max_concurrency=cap)

    assert asyncio.run(main()) == [0, 1, 2]


def test_cap_limits_running_inputs(no_unawaited_warnings):
    running, peak = [0], [0]

    async def worker(i):
        running[0] += 1
        peak[0] = max(peak[0], running[0])
        await asyncio.sleep(0.01)
        running[0] -= 1
        return i * i

    async def main():
        return await parallel_gather(*(worker(i) for i in range(5)), max_concurrency=2)

    assert asyncio.run(main()) == [0, 1, 4, 9, 16]
    assert peak[0] == 2


@pytest.mark.parametrize("cap", [0, -3])
def test_invalid_cap_closes_inputs(cap, no_unawaited_warnings):
    coros = [sleeper(0, 1), sleeper(0, 2)]
    with pytest.raises(ValueError, match=r"^max_concurrency must be greater than 0 when provided\.$"):
        asyncio.run(parallel_gather(*coros, max_concurrency=cap))
    assert all(inspect.getcoroutinestate(c) == inspect.CORO_CLOSED for c in coros)


def test_uncomparable_cap_fails_in_the_comparison(no_unawaited_warnings):
    with pytest.raises(TypeError):
        asyncio.run(parallel_gather(sleeper(0, 1), max_concurrency="2"))


def test_non_coroutine_input_is_refused_before_anything_runs(no_unawaited_warnings):
    log = []

    async def main():
        task = asyncio.create_task(sleeper(0, "task"))
        first = sleeper(0, "first", log)
        with pytest.raises(TypeError) as info:
            await parallel_gather(first, task)
        assert inspect.getcoroutinestate(first) == inspect.CORO_CLOSED
        assert not task.cancelled()
        assert await task == "task"
        return str(info.value)

    message = asyncio.run(main())
    assert message == (
        "Expected coroutine objects, got 'Task' at index 1. Pass coroutine expressions (e.g., worker(item)), "
        "not tasks."
    )
    assert log == []


@pytest.mark.parametrize("cap", [None, 3])
def test_first_failure_cancels_and_awaits_the_rest(cap, no_unawaited_warnings):
    raised = ValueError("first")
    log = []

    async def fails():
        await asyncio.sleep(0.01)
        raise raised

    async def fails_later():
        try:
            await asyncio.sleep(10)
        finally:
            log.append("later cleaned up")
            raise KeyError("not reported")

    async def main():
        with pytest.raises(ValueError) as info:
            await parallel_gather(sleeper(10, "a", log), fails(), fails_later(), max_concurrency=cap)
        return info.value, [t for t in asyncio.all_tasks() if t is not asyncio.current_task()]

    exc, leftover = asyncio.run(main())
    assert exc is raised
    assert leftover == []
    assert ("start", "a") in log and ("end", "a") not in log and "later cleaned up" in log


@pytest.mark.parametrize("cap", [None, 1])
def test_cancelling_the_caller_ends_every_input_first(cap, no_unawaited_warnings):
    log = []

    async def cleanup(i):
        log.append(("start", i))
        try:
            await asyncio.sleep(10)
        finally:
            log.append(("cleaned", i))

    async def main():
        inputs = [cleanup(i) for i in range(3)]
        task = asyncio.create_task(parallel_gather(*inputs, max_concurrency=cap))
        await asyncio.sleep(0.02)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        snapshot = list(log)
        others = [t for t in asyncio.all_tasks() if t is not asyncio.current_task()]
        return snapshot, others, inputs

    snapshot, others, inputs = asyncio.run(main())
    started = [i for kind, i in snapshot if kind == "start"]
    assert sorted(i for kind, i in snapshot if kind == "cleaned") == started
    assert others == []
    assert all(inspect.getcoroutinestate(c) == inspect.CORO_CLOSED for c in inputs)
    if cap == 1:
        assert started == [0]  # those waiting for a slot never ran


@pytest.mark.parametrize("cap, count, let_it_start", [(None, 4, True), (2, 4, True), (1, 2, False)])
def test_caller_cancelled_before_inputs_took_a_step(cap, count, let_it_start, no_unawaited_warnings):
    log = []

    async def main():
        inputs = [sleeper(0, i, log) for i in range(count)]
        task = asyncio.create_task(parallel_gather(*inputs, max_concurrency=cap))
        if let_it_start:
            await asyncio.sleep(0)  # parallel_gather has created its tasks; none of them has run
        # else: cancelled before parallel_gather itself started
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        return inputs

    inputs = asyncio.run(main())
    assert log == []
    assert all(inspect.getcoroutinestate(c) == inspect.CORO_CLOSED for c in inputs)


def test_without_a_running_loop_the_error_reaches_the_caller(no_unawaited_warnings):
    inputs = [sleeper(0, 1), sleeper(0, 2)]
    gathering = parallel_gather(*inputs)
    with pytest.raises(RuntimeError, match="no running event loop"):
        gathering.send(None)
    assert all(inspect.getcoroutinestate(c) == inspect.CORO_CLOSED for c in inputs)


def test_eager_tasks_that_finish_at_creation(no_unawaited_warnings):
    async def main():
        asyncio.get_running_loop().set_task_factory(asyncio.eager_task_factory)
        plain = await parallel_gather(*(sleeper(0, i) for i in range(3)))
        capped = await parallel_gather(*(sleeper(0, i) for i in range(3)), max_concurrency=1)
        with pytest.raises(ZeroDivisionError):
            await parallel_gather(sleeper(0, 1), _divide(1, 0))
        return plain, capped

    assert asyncio.run(main()) == ([0, 1, 2], [0, 1, 2])


async def _divide(a, b):
    return a / b


def test_asyncio_callables_are_looked_up_at_call_time(monkeypatch, no_unawaited_warnings):
    calls = []
    real_gather, real_create_task = asyncio.gather, asyncio.create_task

    def gather(*aws, **kwargs):
        calls.append(("gather", len(aws), kwargs))
        return real_gather(*aws, **kwargs)

    def create_task(coro, **kwargs):
        calls.append(("create_task",))
        return real_create_task(coro, **kwargs)

    monkeypatch.setattr(asyncio, "gather", gather)
    monkeypatch.setattr(asyncio, "create_task", create_task)

    async def main():
        return await parallel_gather(sleeper(0, "a"), sleeper(0, "b"))

    assert asyncio.run(main()) == ["a", "b"]
    assert calls == [("create_task",), ("create_task",), ("gather", 2, {})]


def test_close_coroutines_closes_only_coroutines():
    coro = sleeper(0, 1)
    other = types.SimpleNamespace(close=lambda: pytest.fail("closed a non-coroutine"))
    assert concurrency._close_coroutines((coro, other, 5)) is None
    assert inspect.getcoroutinestate(coro) == inspect.CORO_CLOSED
    concurrency._close_coroutines((coro,))  # closing twice does nothing


def test_failure_path_leaves_no_handled_exception_behind():
    async def fails():
        await asyncio.sleep(0)
        raise ValueError("first")

    async def main():
        with pytest.raises(ValueError):
            await parallel_gather(fails(), sleeper(1, "slow"), max_concurrency=2)
        try:
            raise KeyError("later")
        except KeyError as later:
            return later.__context__

    assert asyncio.run(main()) is None
    assert sys.exc_info() == (None, None, None)
    try:
        raise KeyError("after")
    except KeyError as after:
        assert after.__context__ is None


# ---- code run in the middle of a call -----------------------------------------------------------------


async def py_parallel_gather(*coroutines, max_concurrency=None):
    """parallel_gather as Python would write it."""
    if not coroutines:
        return []
    if max_concurrency is not None and max_concurrency <= 0:
        concurrency._close_coroutines(coroutines)
        raise ValueError("max_concurrency must be greater than 0 when provided.")
    for idx, coroutine in enumerate(coroutines):
        if not asyncio.iscoroutine(coroutine):
            concurrency._close_coroutines(coroutines)
            raise TypeError(
                f"Expected coroutine objects, got {type(coroutine).__name__!r} at index {idx}. "
                "Pass coroutine expressions (e.g., worker(item)), not tasks."
            )
    tasks = []
    try:
        semaphore = asyncio.Semaphore(max_concurrency) if max_concurrency is not None else None
        if semaphore is not None:

            async def _task(coroutine):
                try:
                    async with semaphore:
                        return await coroutine
                finally:
                    coroutine.close()

            tasks = [asyncio.create_task(_task(coroutine)) for coroutine in coroutines]
        else:
            tasks = [asyncio.create_task(coroutine) for coroutine in coroutines]
        return await asyncio.gather(*tasks)
    except (Exception, asyncio.CancelledError):
        for task in tasks:
            if not task.done():
                task.cancel()
        await asyncio.gather(*tasks, return_exceptions=True)
        raise


GATHERED_LIST_EMPTIED = """
    import asyncio

    def run(parallel_gather):
        held = {}

        class Task(asyncio.Task):
            def cancel(self, msg=None):  # empties the list of tasks the gathering future shows
                outer = held.pop("outer", None)
                if outer is not None:
                    outer._children.clear()
                return super().cancel(msg)

        async def main():
            parent = asyncio.current_task()
            ended = []

            async def fail():
                await asyncio.sleep(0)
                held["outer"] = parent._fut_waiter
                raise ValueError("boom")

            async def slow(i):
                try:
                    await asyncio.sleep(10)
                finally:
                    ended.append(i)

            asyncio.get_running_loop().set_task_factory(lambda loop, coro, **kw: Task(coro, loop=loop, **kw))
            try:
                await parallel_gather(fail(), *[slow(i) for i in range(5)])
            except ValueError as e:
                return str(e), sorted(ended)

        return asyncio.run(main())
"""


def test_failure_path_walks_its_own_list_of_tasks():
    # A task's cancel() runs code that empties the gathering future's list of tasks: every task is still
    # cancelled and awaited before the failure leaves, as in Python.
    native = native_outcome(GATHERED_LIST_EMPTIED, "tavo_core.concurrency:parallel_gather")
    assert native == python_outcome(GATHERED_LIST_EMPTIED, py_parallel_gather) == ("ok", "('boom', [0, 1, 2, 3, 4])")


FOREIGN_CALL_OBJECT = """
    import asyncio

    def run(syncify):
        given = []

        class Portal:  # keeps what it is asked to run
            def call(self, fn):
                given.append(fn)

        async def work():
            return 1

        syncify(work, portal=Portal())()
        portal_coroutine_function = given[0].func
        return asyncio.run(portal_coroutine_function(work, (), {}, 0x4141414141 << 30))
"""


def test_portal_coroutine_function_refuses_a_call_object_it_did_not_make():
    assert native_outcome(FOREIGN_CALL_OBJECT, "tavo_core.concurrency:syncify")[0] == "TypeError"
