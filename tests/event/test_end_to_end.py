import asyncio
import gc
import json
import sys
import tracemalloc

import pytest

from _event_consoles import plain_console

from tavo_core.constants import EventValueType
from tavo_core.event import EventEmitter
from tavo_core.event.hook import JSONStringifyEventHook
from tavo_core.event.hook.event_hook import BaseEventHook
from tavo_core.schema import Event

N = 2000


def test_producer_through_json_hook_to_stream_consumer():
    async def main():
        emitter = EventEmitter.with_stream_handler(hooks=[JSONStringifyEventHook()])
        received = []

        async def consume():
            async for text in emitter.stream():
                received.append(json.loads(text))

        async def produce():
            for i in range(N):
                value = {"i": i, "text": "é"} if i % 2 else f"plain {i}"
                await emitter.emit(Event(id=str(i), value=value))
            await emitter.close()

        await asyncio.gather(asyncio.create_task(consume()), asyncio.create_task(produce()))
        return received

    received = asyncio.run(main())
    assert [r["id"] for r in received] == [str(i) for i in range(N)]
    for i, record in enumerate(received):
        if i % 2:
            assert json.loads(record["value"]) == {"i": i, "text": "é"}
            assert record["value_type"] == EventValueType.JSON.value
        else:
            assert record["value"] == f"plain {i}"


class Failing(BaseEventHook):
    async def __call__(self, event):
        raise ValueError("hook failed")


def stream_scenario():
    emitter = EventEmitter.with_stream_handler(hooks=[JSONStringifyEventHook()])
    event = Event(value={"a": 1}, metadata={"m": "x"})

    async def once(count):
        for _ in range(count):
            event.value = {"a": 1}
            await emitter.emit(event, disabled_handlers="nobody")
        await emitter.close()
        async for _ in emitter.stream():
            pass

    return once, (emitter, event, emitter.handlers[0])


def failing_scenario():
    emitter = EventEmitter.with_stream_handler(hooks=[Failing()])
    event = Event(value=b"x")

    async def once(count):
        for _ in range(count):
            try:
                await emitter.emit(event)
            except ValueError:
                pass

    return once, (emitter, event)


def print_scenario():
    emitter = EventEmitter.with_print_handler()
    emitter.handlers[0].console = plain_console()
    events = [Event(type=t, value=v) for t, v in
              [("status", "s"), ("activity", {"k": "v"}), ("code_start", ""), ("code", "[/x]"), ("response", b"b")]]

    async def once(count):
        for _ in range(count // len(events)):
            for ev in events:
                await emitter.emit(ev)
        emitter.handlers[0].console.file.seek(0)
        emitter.handlers[0].console.file.truncate()

    return once, (emitter, *events)


@pytest.mark.parametrize("scenario", [stream_scenario, failing_scenario, print_scenario])
def test_repeated_emission_keeps_memory_flat(scenario):
    once, objects = scenario()
    asyncio.run(once(200))
    gc.collect()
    refs = [sys.getrefcount(o) for o in objects]
    tracemalloc.start()
    asyncio.run(once(200))
    gc.collect()
    first, _ = tracemalloc.get_traced_memory()
    asyncio.run(once(2000))
    gc.collect()
    second, _ = tracemalloc.get_traced_memory()
    tracemalloc.stop()
    assert [sys.getrefcount(o) for o in objects] == refs
    assert second - first < 64 * 1024
