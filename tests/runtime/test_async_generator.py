"""Native async generators (rt::AsyncGen) seen from Python: async for, asend/athrow/aclose, cancellation."""

import asyncio
import collections.abc
import contextlib
import gc
import types

import pytest

import _rt_test as t


@types.coroutine
def pass_through(value="tick"):
    """An awaitable that yields once to whoever drives the awaiting frame."""
    return (yield value)


def test_async_for_and_protocol():
    log = []
    agen = t.agen_items([1, (2, 3), None], lambda: asyncio.sleep(0), log)
    assert isinstance(agen, collections.abc.AsyncGenerator)
    assert agen.__aiter__() is agen
    assert repr(agen).startswith("<async_generator object agen_items at 0x")
    assert agen.ag_await is None and not agen.ag_running and agen.ag_frame is None

    async def main():
        return [x async for x in agen]

    assert asyncio.run(main()) == [1, (2, 3), None]
    assert log == ["closed"]


def test_items_and_pass_through_yields_are_told_apart():
    agen = t.agen_items(["a", "b"], lambda: pass_through("to the loop"), None)
    step = agen.__anext__()
    assert step.send(None) == "to the loop"  # an awaited object's yield goes out
    assert agen.ag_running and isinstance(agen.ag_await, types.GeneratorType)
    with pytest.raises(StopIteration) as stop:  # a co_yield ends the __anext__ awaitable
        step.send(None)
    assert stop.value.value == "a"
    assert not agen.ag_running
    with pytest.raises(RuntimeError, match=r"cannot reuse already awaited __anext__\(\)/asend\(\)"):
        step.send(None)


def test_asend_values_reach_the_body_and_end_is_stop_async_iteration():
    log = []

    async def main():
        agen = t.agen_items([1, 2], None, log)
        assert await agen.asend(None) == 1
        assert await agen.asend("x") == 2
        with pytest.raises(StopAsyncIteration):
            await agen.asend("y")
        with pytest.raises(StopAsyncIteration):
            await anext(agen)
        assert await agen.aclose() is None

    asyncio.run(main())
    assert log == ["x", "y", "closed"]


def test_async_generator_refuses_non_none_first_send():
    agen = t.agen_items([1], None, None)
    with pytest.raises(TypeError, match="can't send non-None value to a just-started async generator"):
        agen.asend("x").send("y")


def test_only_one_awaitable_runs_the_generator_at_a_time():
    agen = t.agen_items([1, 2], lambda: pass_through(), None)
    first = agen.__anext__()
    first.send(None)
    for other, message in [
        (agen.__anext__(), r"anext\(\): asynchronous generator is already running"),
        (agen.athrow(ValueError), r"athrow\(\): asynchronous generator is already running"),
        (agen.aclose(), r"aclose\(\): asynchronous generator is already running"),
    ]:
        with pytest.raises(RuntimeError, match=message):
            other.send(None)
    with pytest.raises(StopIteration):
        first.send(None)


@pytest.mark.parametrize(
    "exc, message",
    [(StopAsyncIteration, "async generator raised StopAsyncIteration"), (StopIteration, "async generator raised StopIteration")],
)
def test_stop_exceptions_from_the_body_become_runtime_errors(exc, message):
    async def main():
        agen = t.agen_raise(exc)
        assert await anext(agen) == 1
        with pytest.raises(RuntimeError, match=message) as info:
            await anext(agen)
        assert type(info.value.__cause__) is exc

    asyncio.run(main())


def test_athrow_at_a_yield():
    log = []

    async def main():
        agen = t.agen_catch("swallow", None, log)
        assert await anext(agen) == 1
        with pytest.raises(StopAsyncIteration):  # caught in the body, which then finishes
            await agen.athrow(KeyError("k"))
        assert log == ["KeyError"]
        assert await agen.athrow(KeyError) is None  # finished generator: nothing to do

        agen = t.agen_catch("ignore", None, [])
        await anext(agen)
        assert await agen.athrow(ValueError) == 3  # handled, next item
        with pytest.warns(DeprecationWarning, match=r"signature of athrow\(\) is deprecated"):
            thrower = agen.athrow(ValueError, ValueError("v"), None)
        with pytest.raises(ValueError):
            await thrower

    asyncio.run(main())


@pytest.mark.parametrize(
    "mode, outcome",
    [
        ("cleanup", None),  # awaits its clean-up, then lets GeneratorExit go
        ("swallow", None),  # returns
        ("ignore", "async generator ignored GeneratorExit"),  # yields again
        ("cleanup_yield", "async generator ignored GeneratorExit"),  # awaits, then yields again
    ],
)
def test_aclose(mode, outcome):
    log = []

    async def main():
        agen = t.agen_catch(mode, asyncio.sleep(0) if mode.startswith("cleanup") else None, log)
        assert await anext(agen) == 1
        if outcome is None:
            assert await agen.aclose() is None
        else:
            with pytest.raises(RuntimeError, match=outcome):
                await agen.aclose()
        assert not agen.ag_running
        with pytest.raises(StopAsyncIteration):
            await anext(agen)

    asyncio.run(main())
    assert log[0] == "GeneratorExit"


def test_aclose_of_unstarted_generator_never_runs_it():
    log = []

    async def main():
        agen = t.agen_items([1], None, log)
        assert await agen.aclose() is None
        with pytest.raises(StopAsyncIteration):
            await anext(agen)

    asyncio.run(main())
    assert log == []  # the body never ran


def test_awaitable_close_mid_way_closes_the_generator():
    log = []
    agen = t.agen_items([1], lambda: pass_through(), log)
    step = agen.__anext__()
    step.send(None)
    step.close()
    assert log == ["closed"] and not agen.ag_running


async def _consume(agen, out):
    async for item in agen:
        out.append(item)


def test_cancelled_consumer_loses_no_queued_event():
    log = []

    async def main():
        queue = asyncio.Queue()
        agen = t.agen_queue(queue, log)
        received = []
        consumer = asyncio.create_task(_consume(agen, received))
        queue.put_nowait("e1")
        await asyncio.sleep(0.01)
        assert received == ["e1"]
        # The consumer now waits inside __anext__ on queue.get().
        consumer.cancel()
        with pytest.raises(asyncio.CancelledError):
            await consumer
        assert consumer.cancelled()
        assert log == ["closed"], "the C++ frame unwound"
        assert not agen.ag_running
        queue.put_nowait("e2")
        assert queue.get_nowait() == "e2", "an event arriving after the cancellation stays queued"
        with pytest.raises(StopAsyncIteration):
            await anext(agen)
        assert await agen.aclose() is None

    asyncio.run(main())


def test_consumer_timeout_while_waiting():
    async def main():
        queue = asyncio.Queue()
        agen = t.agen_queue(queue, None)
        queue.put_nowait(1)
        assert await asyncio.wait_for(anext(agen), 1) == 1
        with pytest.raises(TimeoutError):
            await asyncio.wait_for(anext(agen), 0.01)
        queue.put_nowait(2)
        assert queue.qsize() == 1

    asyncio.run(main())


def test_event_loop_closes_suspended_generators_at_shutdown():
    log = []

    async def main():
        agen = t.agen_items([1, 2], None, log)
        assert await anext(agen) == 1
        main.agen = agen  # keep it alive and suspended past the end of main

    asyncio.run(main())  # shutdown_asyncgens() -> aclose()
    assert log == ["closed"]
    del main.agen


def test_generator_dropped_under_a_running_loop_is_closed_by_the_loop():
    log = []

    async def main():
        agen = t.agen_catch("cleanup", asyncio.sleep(0), log)
        assert await anext(agen) == 1
        del agen
        gc.collect()  # the loop's finalizer hook schedules aclose() as a task
        for _ in range(3):
            await asyncio.sleep(0)
        assert log == ["GeneratorExit", "cleaned"]

    asyncio.run(main())


def test_collected_suspended_generator_is_closed():
    log = []
    agen = t.agen_items([1, 2], None, log)
    with pytest.raises(StopIteration):
        agen.__anext__().send(None)
    del agen
    gc.collect()
    assert log == ["closed"]


def test_awaits_native_coroutines_inside():
    async def main():
        return [x async for x in t.agen_native(50, asyncio.sleep(0, "from chain"))]

    assert asyncio.run(main()) == ["from chain"]


acm = contextlib.asynccontextmanager(t.agen_cm)


@pytest.mark.parametrize("swallow", [False, True])
@pytest.mark.parametrize("error", [None, ValueError("v"), asyncio.CancelledError()], ids=repr)
def test_asynccontextmanager(error, swallow):
    log = []

    async def main():
        async with acm("value", lambda: asyncio.sleep(0), log, swallow) as v:
            assert v == "value"
            if error is not None:
                raise error

    if error is None:
        asyncio.run(main())
        assert log == ["enter", "cleaned", "exit", "closed"]
    elif swallow:
        asyncio.run(main())
        assert log == ["enter", type(error).__name__, "cleaned", "exit", "closed"]
    else:
        with pytest.raises(type(error)) as info:
            asyncio.run(main())
        assert info.value is error
        assert log == ["enter", type(error).__name__, "cleaned", "closed"]
