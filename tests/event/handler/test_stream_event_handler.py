import asyncio
import base64
import functools
import json
import math
import types
from decimal import Decimal
from unittest import mock

import pytest

from tavo_core.event.handler import StreamEventHandler, stream_event_handler
from tavo_core.event.handler.event_handler import DEFAULT_COLOR_MAP
from tavo_core.schema import Event


def run(coro):
    return asyncio.run(coro)


async def drain(gen):
    return [item async for item in gen]


def test_module_contents():
    assert stream_event_handler.__doc__.splitlines()[0] == (
        "Defines an event handler class to stream events to clients using asynchronous queue."
    )
    assert [n for n in vars(stream_event_handler) if not n.startswith("__")] == [
        "asyncio", "AsyncGenerator", "BaseEventHandler", "Event", "StreamEventHandler"
    ]
    assert StreamEventHandler.__doc__.splitlines()[0] == (
        "A class that manages an asynchronous stream of data using a queue."
    )
    assert asyncio.iscoroutinefunction(StreamEventHandler.emit)
    assert not asyncio.iscoroutinefunction(StreamEventHandler.stream)


def test_defaults_outside_a_loop():
    handler = StreamEventHandler()
    assert handler.name == "StreamEventHandler"
    assert handler.stream_delay == 0.0 and type(handler.stream_delay) is float
    assert isinstance(handler.queue, asyncio.Queue) and handler.queue.empty() and handler.queue.maxsize == 0
    assert handler.color_map is DEFAULT_COLOR_MAP
    assert StreamEventHandler("named", 0).stream_delay == 0
    assert type(StreamEventHandler(stream_delay=0).stream_delay) is int


@pytest.mark.parametrize("delay", [-0.5, -1, float("nan"), float("inf"), -math.inf, Decimal("Infinity")])
def test_bad_delay(delay):
    with pytest.raises(ValueError) as info:
        StreamEventHandler(stream_delay=delay)
    assert str(info.value) == "The stream delay must be a non-negative number."


@pytest.mark.parametrize("delay", [None, "1"])
def test_incomparable_delay(delay):
    with pytest.raises(TypeError):
        StreamEventHandler(stream_delay=delay)


def test_events_then_close_then_stream():
    async def main():
        handler = StreamEventHandler()
        events = [Event(value=f"e{i}") for i in range(3)]
        for ev in events:
            await handler.emit(ev)
        await handler.close()
        return events, await drain(handler.stream())

    events, texts = run(main())
    assert texts == [ev.model_dump_json() for ev in events]


def test_bytes_travel_as_base64():
    async def main():
        handler = StreamEventHandler()
        await handler.emit(Event(value=b"\x00\xff"))
        await handler.close()
        return await drain(handler.stream())

    (text,) = run(main())
    assert json.loads(text)["value"] == base64.b64encode(b"\x00\xff").decode()


def test_close_before_anything_ends_at_once():
    async def main():
        handler = StreamEventHandler()
        await handler.close()
        return await drain(handler.stream())

    assert run(main()) == []


def test_each_marker_ends_one_generator():
    async def main():
        handler = StreamEventHandler()
        await handler.close()
        await handler.close()
        first = await drain(handler.stream())
        second = await drain(handler.stream())
        return first, second, handler.queue.qsize()

    assert run(main()) == ([], [], 0)


def test_event_after_close_waits_for_a_later_consumer():
    async def main():
        handler = StreamEventHandler()
        await handler.close()
        await handler.emit(Event(value="late"))
        assert await drain(handler.stream()) == []
        gen = handler.stream()
        late = json.loads(await anext(gen))["value"]
        waiting = asyncio.ensure_future(anext(gen))
        await asyncio.sleep(0.01)
        assert not waiting.done()
        waiting.cancel()
        return late

    assert run(main()) == "late"


def test_finished_generator_yields_nothing_more():
    async def main():
        handler = StreamEventHandler()
        await handler.close()
        gen = handler.stream()
        assert await drain(gen) == []
        await handler.emit(Event(value="x"))
        assert await drain(gen) == []
        return handler.queue.qsize()

    assert run(main()) == 1


def test_live_consumer_receives_in_order():
    async def main():
        handler = StreamEventHandler()
        received = []

        async def consume():
            async for text in handler.stream():
                received.append(json.loads(text)["value"])

        consumer = asyncio.create_task(consume())
        for i in range(50):
            await handler.emit(Event(value=str(i)))
            # stream_delay 0 yields once: the waiting consumer has taken the text already
            assert received[-1] == str(i)
        await handler.close()
        await consumer
        return received

    assert run(main()) == [str(i) for i in range(50)]


def test_cancelled_consumer_loses_nothing():
    async def main():
        handler = StreamEventHandler()
        gen = handler.stream()
        waiting = asyncio.ensure_future(anext(gen))
        await asyncio.sleep(0)
        waiting.cancel()
        with pytest.raises(asyncio.CancelledError):
            await waiting
        # the cancelled generator is finished; the text goes to the next consumer
        await handler.emit(Event(value="kept"))
        await handler.close()
        assert await drain(gen) == []
        return [json.loads(t)["value"] for t in await drain(handler.stream())]

    assert run(main()) == ["kept"]


def test_cancel_after_wakeup_loses_nothing():
    async def main():
        handler = StreamEventHandler()
        gen = handler.stream()
        waiting = asyncio.ensure_future(anext(gen))
        await asyncio.sleep(0)
        handler.queue.put_nowait("text")  # wakes the waiting consumer ...
        waiting.cancel()  # ... which is cancelled before it runs
        with pytest.raises(asyncio.CancelledError):
            await waiting
        await handler.close()
        return await drain(handler.stream())

    assert run(main()) == ["text"]


def test_two_generators_share_the_texts():
    async def main():
        handler = StreamEventHandler()
        results = [[], []]

        async def consume(i):
            async for text in handler.stream():
                results[i].append(json.loads(text)["value"])
                await asyncio.sleep(0.002)  # busy: the next text goes to the other consumer

        tasks = [asyncio.create_task(consume(i)) for i in range(2)]
        await asyncio.sleep(0)
        for i in range(20):
            await handler.emit(Event(value=str(i)))
        await handler.close()
        await handler.close()
        await asyncio.gather(*tasks)
        return results

    a, b = run(main())
    assert sorted(a + b, key=int) == [str(i) for i in range(20)]
    assert a and b


def test_early_stop_leaves_the_rest_queued():
    async def main():
        handler = StreamEventHandler()
        for i in range(3):
            await handler.emit(Event(value=str(i)))
        gen = handler.stream()
        await anext(gen)
        await gen.aclose()
        return handler.queue.qsize()

    assert run(main()) == 2


def test_delay_sleeps_after_queueing():
    async def main():
        handler = StreamEventHandler(stream_delay=0.05)
        loop = asyncio.get_running_loop()
        start = loop.time()
        emitting = asyncio.ensure_future(handler.emit(Event(value="x")))
        await asyncio.sleep(0)
        assert handler.queue.qsize() == 1 and not emitting.done()
        await emitting
        return loop.time() - start

    assert run(main()) >= 0.045


def test_delay_read_at_every_emit():
    async def main():
        handler = StreamEventHandler()
        handler.stream_delay = 0.03
        loop = asyncio.get_running_loop()
        start = loop.time()
        await handler.emit(Event())
        return loop.time() - start

    assert run(main()) >= 0.025


def test_serialisation_error_queues_nothing():
    async def main():
        handler = StreamEventHandler()
        ev = Event(metadata={"x": object()})
        with pytest.raises(Exception):
            await handler.emit(ev)
        return handler.queue.qsize()

    assert run(main()) == 0


def test_other_queue_kinds_are_awaited():
    async def main():
        handler = StreamEventHandler()
        handler.queue = asyncio.Queue(maxsize=1)
        await handler.emit(Event(value="a"))
        blocked = asyncio.ensure_future(handler.emit(Event(value="b")))
        await asyncio.sleep(0.01)
        assert not blocked.done()  # a full bounded queue makes the put wait
        gen = handler.stream()
        first = json.loads(await anext(gen))["value"]
        await blocked
        second = json.loads(await anext(gen))["value"]
        return first, second

    assert run(main()) == ("a", "b")


def test_emit_cancelled_during_sleep_keeps_the_text():
    async def main():
        handler = StreamEventHandler(stream_delay=10)
        emitting = asyncio.ensure_future(handler.emit(Event(value="x")))
        await asyncio.sleep(0.01)
        emitting.cancel()
        with pytest.raises(asyncio.CancelledError):
            await emitting
        return handler.queue.qsize()

    assert run(main()) == 1


@pytest.mark.parametrize("wrap", [False, True], ids=["module", "namespace"])
def test_sleep_is_looked_up_at_each_emit(monkeypatch, wrap):
    # `asyncio.sleep` is read when each event is emitted, from the asyncio module or from whatever
    # the module's `asyncio` name holds.
    import types

    real_sleep = asyncio.sleep
    delays = []

    async def recording_sleep(delay):
        delays.append(delay)
        await real_sleep(0)

    async def main():
        handler = StreamEventHandler(stream_delay=0.0)
        await handler.emit(Event(value="a"))
        if wrap:
            fake = types.SimpleNamespace(Queue=asyncio.Queue, sleep=recording_sleep)
            monkeypatch.setattr(stream_event_handler, "asyncio", fake)
        else:
            monkeypatch.setattr(asyncio, "sleep", recording_sleep)
        await handler.emit(Event(value="b"))
        await handler.close()
        return [json.loads(text)["value"] async for text in handler.stream()]

    assert run(main()) == ["a", "b"]
    assert delays == [0.0]


async def _python_emit(self, event):
    text = event.model_dump_json()
    await self.queue.put(text)
    await asyncio.sleep(self.stream_delay)


# StreamEventHandler.emit written in Python, with globals of its own like a module's.
python_emit = types.FunctionType(_python_emit.__code__, {"asyncio": asyncio})


@pytest.mark.parametrize("emit", [StreamEventHandler.emit, python_emit], ids=["native", "python"])
@pytest.mark.parametrize("rebinding", ["put", "delay"])
def test_sleep_is_read_after_the_put_and_before_the_delay(emit, rebinding):
    # `await asyncio.sleep(self.stream_delay)` comes after the put and reads its names in that order:
    # a queue's `put` that rebinds the module's `asyncio`, or a delay property that replaces `sleep`,
    # decides which sleep runs.
    module_globals = emit.__globals__
    real = module_globals["asyncio"]
    slept = []

    async def first(delay):
        slept.append(("first", delay))

    async def second(delay):
        slept.append(("second", delay))

    fake = types.SimpleNamespace(Queue=asyncio.Queue, sleep=first)

    class Queue(asyncio.Queue):
        async def put(self, item):
            if rebinding == "put":
                module_globals["asyncio"] = fake
            await super().put(item)

    class Handler(StreamEventHandler):
        @property
        def stream_delay(self):
            if rebinding == "delay":
                fake.sleep = second
            return 0

        @stream_delay.setter
        def stream_delay(self, value):
            pass

    async def main():
        handler = Handler()
        handler.queue = Queue()
        await emit(handler, Event(value="v"))
        return handler.queue.qsize()

    if rebinding == "delay":
        module_globals["asyncio"] = fake
    try:
        assert run(main()) == 1
    finally:
        module_globals["asyncio"] = real
    assert slept == [("first", 0)]


def replaced_put(kind, handler, calls):
    """A replacement of the queue's `put` that notes each call; the class's ones still queue the item."""
    stock = asyncio.Queue.put
    if kind == "AsyncMock on the instance":
        return mock.patch.object(handler.queue, "put", new=mock.AsyncMock(side_effect=calls.append))

    async def through(self, item):
        calls.append(item)
        return await stock(self, item)

    if kind == "functools.wraps wrapper on the class":
        return mock.patch.object(asyncio.Queue, "put", functools.wraps(stock)(through))
    return mock.patch.object(asyncio.Queue, "put", autospec=True, side_effect=through)


@pytest.mark.parametrize(
    ("kind", "queued"),
    [
        ("AsyncMock on the instance", 0),
        ("functools.wraps wrapper on the class", 1),
        ("autospec mock on the class", 1),
    ],
)
def test_a_replaced_put_is_awaited_as_installed(kind, queued):
    async def main():
        handler = StreamEventHandler()
        calls = []
        with replaced_put(kind, handler, calls):
            await handler.emit(Event(value="a"))
        return len(calls), handler.queue.qsize()

    assert run(main()) == (1, queued)


def test_a_full_queue_is_asked_what_put_asks():
    # A queue whose qsize is its own: asked as often as by `await queue.put(text)`, while full and after.
    class Counting(asyncio.Queue):
        asked = 0

        def qsize(self):
            Counting.asked += 1
            return super().qsize()

    async def into_a_full_queue(put):
        queue = Counting(maxsize=1)
        queue.put_nowait("first")
        Counting.asked = 0
        blocked = asyncio.ensure_future(put(queue))
        await asyncio.sleep(0)
        waiting = Counting.asked
        await queue.get()
        await blocked
        return waiting, Counting.asked, queue.qsize()

    async def emit(queue):
        handler = StreamEventHandler()
        handler.queue = queue
        await handler.emit(Event(value="x"))

    async def plain(queue):
        await queue.put("x")

    assert run(into_a_full_queue(emit)) == run(into_a_full_queue(plain))


def test_a_queue_with_its_own_attribute_look_up_is_asked_what_put_asks():
    class Watched(asyncio.Queue):
        def __getattribute__(self, name):
            if not name.startswith("_"):
                asked.append(name)
            return super().__getattribute__(name)

    async def emit(queue):
        handler = StreamEventHandler()
        handler.queue = queue
        await handler.emit(Event(value="x"))

    async def plain(queue):
        await queue.put("x")

    seen = []
    for put in (emit, plain):
        asked = []
        run(put(Watched()))
        seen.append(asked)
    assert seen[0] == seen[1]
