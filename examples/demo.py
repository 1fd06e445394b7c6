"""A short tour of tavo_core: a component run whose progress events stream to a consumer."""

import asyncio
import json
import pkgutil

import tavo_core
from tavo_core.concurrency import parallel_gather, syncify
from tavo_core.constants import EventLevel, EventType
from tavo_core.event import EventEmitter
from tavo_core.retry import RetryConfig, retry
from tavo_core.schema import Component, Event, main


class Greeter(Component):
    """Greets a list of people, reporting progress as events."""

    @main
    async def greet(self, names: list[str], event_emitter: EventEmitter | None = None) -> list[str]:
        greetings = []
        for name in names:
            greetings.append(f"Hello, {name}!")
            if event_emitter is not None:
                await event_emitter.emit(Event(value=greetings[-1], type=EventType.STATUS))
        return greetings


async def pipeline() -> None:
    emitter = EventEmitter.with_stream_handler(event_level=EventLevel.INFO)

    async def consume() -> list[dict]:
        return [json.loads(text) async for text in emitter.stream()]

    consumer = asyncio.create_task(consume())
    result = await Greeter().run(names=["Ada", "Linus"], event_emitter=emitter)
    await emitter.close()
    events = await consumer
    print("result:", result)
    for event in events:
        print(f"  event {event['type']:<8} {event['level']:<5} {event['value']}")

    attempts = 0

    async def flaky() -> str:
        nonlocal attempts
        attempts += 1
        if attempts < 3:
            raise ConnectionError("not yet")
        return "ok"

    outcome = await retry(flaky, retry_config=RetryConfig(max_retries=3, base_delay=0.01))
    print(f"retry: {outcome!r} after {attempts} attempts")
    print("parallel_gather:", await parallel_gather(*(asyncio.sleep(0, i) for i in range(5)), max_concurrency=2))


def main_() -> None:
    print(tavo_core.__doc__)
    print("modules of tavo_core:", ", ".join(m.name for m in pkgutil.iter_modules(tavo_core.__path__)))
    asyncio.run(pipeline())
    squared = syncify(lambda x: asyncio.sleep(0, x * x))
    print("syncify:", squared(7))


if __name__ == "__main__":
    main_()
