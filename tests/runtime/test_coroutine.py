"""Native coroutines (rt::Async) seen from Python: protocol, delegation, errors, cancellation, close."""

import asyncio
import collections.abc
import gc
import sys
import types
import warnings

import pytest

import _rt_test as t
from _drive import run_to_end


@types.coroutine
def yielder(first="y", log=None):
    """A sub-awaitable that yields once; records what is thrown into it and how it ends."""
    try:
        sent = yield first
    except BaseException as e:
        if log is not None:
            log.append(f"sub got {type(e).__name__}")
        raise
    finally:
        if log is not None:
            log.append("sub finally")
    return sent


# ---- the object and its start ----


def test_coroutine_object_protocol():
    log = []
    c = t.start_log(log)
    assert asyncio.iscoroutine(c)
    assert isinstance(c, collections.abc.Coroutine)
    assert (c.__name__, c.__qualname__) == ("start_log", "Tests.start_log")
    assert repr(c).startswith("<coroutine object Tests.start_log at 0x")
    assert c.cr_frame is None and c.cr_await is None
    assert not c.cr_running and not c.cr_suspended
    assert log == [], "a native coroutine must not start before its first send"
    assert run_to_end(c) is None
    assert log == ["started"]


def test_names_default_and_setters():
    c = t.named(None, None)
    assert c.__name__ == c.__qualname__ == "<native>"
    c.close()
    c = t.named("fetch", None)
    assert c.__qualname__ == "fetch"
    c.__qualname__ = "Client.fetch"
    assert c.__qualname__ == "Client.fetch"
    with pytest.raises(TypeError, match="__name__ must be set to a string object"):
        c.__name__ = 3
    with pytest.raises(TypeError, match="__qualname__ must be set to a string object"):
        del c.__qualname__
    c.close()
    with pytest.raises(TypeError):
        t.named(1, None)


@pytest.mark.parametrize(
    "value",
    [(1, 2), (), (None,), ValueError, ValueError("x"), StopIteration, [1], None, 0],
    ids=repr,
)
def test_return_value_arrives_intact(value):
    # asyncio drives through am_send; send() through StopIteration; a Python await through SEND.
    assert asyncio.run(t.returning(value)) is value
    assert run_to_end(t.returning(value)) is value

    async def outer():
        return await t.returning(value)

    assert asyncio.run(outer()) is value


# ---- delegation ----


class AwaitMe:
    def __await__(self):
        got = yield "from AwaitMe"
        return ("AwaitMe", got)


def test_delegates_to_every_kind_of_awaitable():
    async def py_coro():
        await asyncio.sleep(0)
        return "py"

    async def main():
        loop = asyncio.get_running_loop()
        fut = loop.create_future()
        loop.call_later(0.01, fut.set_result, "future")
        task = asyncio.create_task(py_coro())
        return await t.await_all(
            [fut, task, asyncio.sleep(0, "sleep"), py_coro(), t.returning("native"), t.chain(3, asyncio.sleep(0, "chain"), None)]
        )

    assert asyncio.run(main()) == ["future", "py", "sleep", "py", "native", "chain"]


def test_values_pass_through_both_ways():
    c = t.await_all([AwaitMe(), yielder("second")])
    assert c.send(None) == "from AwaitMe"
    assert isinstance(c.cr_await, types.GeneratorType)
    assert c.send("sent 1") == "second"
    with pytest.raises(StopIteration) as stop:
        c.send("sent 2")
    assert stop.value.value == [("AwaitMe", "sent 1"), "sent 2"]


class AwaitReturns:
    def __init__(self, value):
        self.value = value

    def __await__(self):
        return self.value


async def _py_coroutine():
    pass


@pytest.mark.parametrize(
    "obj, message",
    [
        (1, "object int can't be used in 'await' expression"),
        (AwaitReturns(5), "__await__\\(\\) returned non-iterator of type 'int'"),
        (AwaitReturns(_py_coroutine()), "__await__\\(\\) returned a coroutine"),
    ],
)
def test_not_awaitable(obj, message):
    with pytest.raises(TypeError, match=message):
        run_to_end(t.await_all([obj]))
    gc.collect()  # the coroutine returned by __await__ above was never awaited


def test_coroutine_being_awaited_already():
    native = t.guarded(yielder(), None)
    native.send(None)

    async def py_sub():
        await yielder()

    python = py_sub()
    python.send(None)
    for busy in (native, python):
        with pytest.raises(RuntimeError, match="coroutine is being awaited already"):
            run_to_end(t.await_all([busy]))
        busy.close()


# ---- errors from the body ----


def test_body_error_is_the_same_exception_with_its_traceback():
    def make():
        raise KeyError("k")

    try:
        make()
    except KeyError as e:
        exc = e
    tb = exc.__traceback__
    with pytest.raises(KeyError) as info:
        asyncio.run(t.raising(asyncio.sleep(0), exc))
    assert info.value is exc
    frames = []
    tb_iter = info.value.__traceback__
    while tb_iter:
        frames.append(tb_iter.tb_frame.f_code.co_name)
        tb_iter = tb_iter.tb_next
    assert "make" in frames, "the traceback from where it was first raised is kept"
    assert tb is not None


@pytest.mark.parametrize(
    "exc, expected, message",
    [
        (ValueError, ValueError, "raised from C\\+\\+"),
        (None, SystemError, "plain C\\+\\+ failure"),
        (StopIteration, RuntimeError, "coroutine raised StopIteration"),
    ],
)
def test_body_errors(exc, expected, message):
    with pytest.raises(expected, match=message) as info:
        run_to_end(t.raising(None, exc))
    if exc is StopIteration:
        assert isinstance(info.value.__cause__, StopIteration)
        assert info.value.__context__ is info.value.__cause__


def test_stop_iteration_is_converted_at_each_native_level():
    # The inner frame converts; the outer one sees a plain RuntimeError.
    async def main():
        return await t.chain(2, t.raising(None, StopIteration), None)

    with pytest.raises(RuntimeError, match="coroutine raised StopIteration"):
        asyncio.run(main())


def test_send_state_errors():
    c = t.returning(1)
    with pytest.raises(TypeError, match="can't send non-None value to a just-started coroutine"):
        c.send(1)
    assert run_to_end(c) == 1
    for op in (lambda: c.send(None), lambda: c.throw(ValueError), c.__next__):
        with pytest.raises(RuntimeError, match="cannot reuse already awaited coroutine"):
            op()

    async def again():
        await c

    with pytest.raises(RuntimeError, match="cannot reuse already awaited coroutine"):
        asyncio.run(again())


def test_reentrant_send_is_refused():
    seen = {}

    class Reenter:
        def __await__(self):
            seen["running"] = coro.cr_running
            try:
                coro.send(None)
            except ValueError as e:
                seen["error"] = str(e)
            return (yield from ())

    coro = t.await_all([Reenter()])
    assert run_to_end(coro) == [None]
    assert seen == {"running": True, "error": "coroutine already executing"}


def test_await_moved_native_coroutine():
    with pytest.raises(RuntimeError, match="cannot await an empty native coroutine"):
        run_to_end(t.await_moved())


# ---- throw() ----


@types.coroutine
def absorbing(on_throw):
    """Handles ValueError itself: yields again ("yield") or returns ("return")."""
    try:
        yield "first"
    except ValueError:
        if on_throw == "yield":
            yield "handled"
            return "after handled"
        return "returned"


@pytest.mark.parametrize("on_throw", ["yield", "return"])
def test_throw_goes_to_the_sub_awaitable_first(on_throw):
    log = []
    c = t.guarded(absorbing(on_throw), log)
    assert c.send(None) == "first"
    if on_throw == "yield":
        assert c.throw(ValueError) == "handled"
        assert log == []
        assert run_to_end_from_suspended(c) == "after handled"
    else:
        with pytest.raises(StopIteration) as stop:
            c.throw(ValueError)
        assert stop.value.value == "returned"
    assert log == ["after", "cleanup"]


def run_to_end_from_suspended(c, value=None):
    with pytest.raises(StopIteration) as stop:
        c.send(value)
    return stop.value.value


@pytest.mark.parametrize("form", ["instance", "class", "three"])
def test_throw_surfaces_in_body_and_runs_destructors(form):
    log = []
    c = t.guarded(yielder(log=log), log)
    c.send(None)
    err = ValueError("boom")
    with pytest.raises(ValueError) as info:
        if form == "instance":
            c.throw(err)
        elif form == "class":
            c.throw(ValueError)
        else:
            with pytest.warns(DeprecationWarning, match=r"the \(type, exc, tb\) signature of throw\(\) is deprecated"):
                c.throw(ValueError, err, None)
    if form != "class":
        assert info.value is err
    assert log == ["sub got ValueError", "sub finally", "cleanup"]
    assert not c.cr_suspended and c.cr_await is None


def test_throw_into_unstarted_coroutine_never_runs_the_body():
    log = []
    c = t.start_log(log)
    with pytest.raises(KeyError):
        c.throw(KeyError)
    assert log == []
    with pytest.raises(RuntimeError, match="cannot reuse"):
        c.send(None)


@pytest.mark.parametrize("rethrow", [False, True])
def test_body_catches_thrown_error_and_awaits_again(rethrow):
    log = []
    c = t.catching(yielder(), yielder("cleanup step"), log, rethrow)
    c.send(None)
    # The handler left, the body awaits its clean-up: throw() returns what that yields.
    assert c.throw(KeyError("k")) == "cleanup step"
    assert log == ["KeyError"]
    if rethrow:
        with pytest.raises(KeyError):
            c.send("done")
    else:
        assert run_to_end_from_suspended(c, "done") == "done"


@pytest.mark.parametrize(
    "args, message",
    [
        ((), "throw expected at least 1 argument, got 0"),
        ((1,), "exceptions must be classes or instances deriving from BaseException, not int"),
        ((ValueError, ValueError(), 1), "throw\\(\\) third argument must be a traceback object"),
        ((ValueError(), 1), "instance exception may not have a separate value"),
        ((ValueError, 1, None, 4), "throw expected at most 3 arguments, got 4"),
    ],
)
def test_throw_bad_arguments_leave_the_coroutine_usable(args, message):
    log = []
    c = t.guarded(yielder(), log)
    c.send(None)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        with pytest.raises(TypeError, match=message):
            c.throw(*args)
    assert run_to_end_from_suspended(c, "ok") == "ok"
    assert log == ["after", "cleanup"]


# ---- asyncio: cancellation, wait_for, gather ----


def test_task_cancel_runs_destructor_and_reaches_awaiter():
    log = []

    async def main():
        task = asyncio.create_task(t.guarded(asyncio.sleep(10), log))
        await asyncio.sleep(0)
        assert task.get_coro().cr_await is not None
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        assert log == ["cleanup"]

    asyncio.run(main())


def test_cancel_through_native_chain_unwinds_every_level():
    log = []

    async def main():
        task = asyncio.ensure_future(t.chain(3, asyncio.sleep(10), log))
        await asyncio.sleep(0)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    asyncio.run(main())
    assert log == ["level"] * 4


def test_body_can_catch_cancellation_clean_up_and_reraise():
    log = []

    async def main():
        task = asyncio.create_task(t.catching(asyncio.sleep(10), asyncio.sleep(0, "cleaned"), log, True))
        await asyncio.sleep(0)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    asyncio.run(main())
    assert log == ["CancelledError"]


def test_wait_for_and_gather():
    log = []

    async def main():
        with pytest.raises(TimeoutError):
            await asyncio.wait_for(t.guarded(asyncio.sleep(10), log), 0.01)
        assert log == ["cleanup"]
        assert await asyncio.wait_for(t.returning(5), 1) == 5
        assert await asyncio.gather(t.returning(1), t.chain(5, asyncio.sleep(0, 2), None), t.returning((3,))) == [1, 2, (3,)]

    asyncio.run(main())


def test_deep_native_chain():
    # Symmetric transfer: neither running nor unwinding the chain grows the C stack.
    leaf = yielder("deep")
    c = t.chain(200_000, leaf, None)
    assert c.send(None) == "deep"
    assert c.cr_await is leaf, "the outermost object delegates to the leaf's awaitable"
    assert run_to_end_from_suspended(c, 7) == 7

    log = []
    c = t.chain(100_000, yielder(), log)
    c.send(None)
    with pytest.raises(ZeroDivisionError):
        c.throw(ZeroDivisionError)
    assert len(log) == 100_001


def test_deep_nesting_through_python_objects():
    # Coroutine objects awaiting coroutine objects recurse in C, unlike native awaits: running such a
    # nest hits RecursionError and freeing it goes through the trashcan; neither overflows the stack.
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)  # the levels past the limit never start
        c = t.returning(1)
        for _ in range(100_000):
            c = t.await_all([c])
        with pytest.raises(RecursionError, match="while running a native coroutine"):
            run_to_end(c)
        del c
        gc.collect()
        c = t.returning(1)
        for _ in range(100_000):
            c = t.returning(c)
        del c
        gc.collect()


# ---- close() and finalisation ----


def test_close_unstarted_and_finished_do_nothing():
    log = []
    c = t.start_log(log)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert c.close() is None
        del c
        gc.collect()
    assert log == []
    c = t.returning(1)
    run_to_end(c)
    assert c.close() is None


def test_close_suspended_closes_sub_awaitable_then_body():
    log = []
    c = t.guarded(yielder(log=log), log)
    c.send(None)
    assert c.close() is None
    # The sub-iterator is closed (not thrown into); GeneratorExit then unwinds the body.
    assert log == ["sub got GeneratorExit", "sub finally", "cleanup"]
    with pytest.raises(RuntimeError, match="cannot reuse"):
        c.send(None)


def test_close_when_body_ignores_generator_exit():
    log = []
    c = t.catching(yielder(), yielder("again"), log, False)
    c.send(None)
    with pytest.raises(RuntimeError, match="coroutine ignored GeneratorExit"):
        c.close()
    assert log == ["GeneratorExit"]
    assert c.cr_suspended


def test_close_returns_value_when_body_returns_on_generator_exit():
    c = t.catching(yielder(), t.returning("final"), [], False)
    c.send(None)
    assert c.close() == "final"


def test_collecting_suspended_coroutine_runs_destructors():
    log = []
    c = t.guarded(yielder(log=log), log)
    c.send(None)
    del c
    gc.collect()
    assert log == ["sub got GeneratorExit", "sub finally", "cleanup"]


def test_collecting_coroutine_in_a_reference_cycle():
    log = []

    class Cyclic:
        def __await__(self):
            yield self

    aw = Cyclic()
    aw.coro = t.guarded(aw, log)  # coroutine -> awaited iterator -> aw -> coroutine
    assert aw.coro.send(None) is aw
    del aw
    gc.collect()
    assert log == ["cleanup"]


def test_never_awaited_warning():
    log = []
    c = t.start_log(log)
    with pytest.warns(RuntimeWarning, match="coroutine 'Tests.start_log' was never awaited"):
        del c
        gc.collect()
    assert log == []


def test_finalizers_still_run_on_recycled_objects():
    # Coroutine objects are recycled: ones that ended, ones closed by their finalizer, ones that
    # warned. The next objects must still warn, and close at collection, like fresh ones.
    for _ in range(3):
        done = [t.start_log([]) for _ in range(40)]
        for c in done:
            run_to_end(c)
        del done, c
        suspended = t.guarded(yielder(), None)
        suspended.send(None)
        del suspended  # closed by its finalizer
        gc.collect()
        with pytest.warns(RuntimeWarning, match="coroutine 'Tests.start_log' was never awaited"):
            c = t.start_log([])
            del c
            gc.collect()


def test_ignored_generator_exit_at_collection_is_unraisable():
    seen = []
    old = sys.unraisablehook
    sys.unraisablehook = lambda u: seen.append(u.exc_value)
    try:
        c = t.catching(yielder(), yielder(), [], False)
        c.send(None)
        del c
        gc.collect()
    finally:
        sys.unraisablehook = old
    assert len(seen) == 1 and "coroutine ignored GeneratorExit" in str(seen[0])
