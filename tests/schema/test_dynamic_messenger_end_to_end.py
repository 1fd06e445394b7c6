"""A DynamicComponent around a component that sends Messenger messages, read through a stream."""

import asyncio
import json
import logging

from tavo_core.event import EventEmitter, Messenger
from tavo_core.schema import Component, Lazy, main


class Greeter(Component):
    """Built per tenant; announces itself through a Messenger, then answers."""

    built = []

    def __init__(self, tenant, greeting):
        self.log_level = logging.WARNING  # the markers reach the stream, not the log
        self.tenant = tenant
        self.messenger = Messenger("Hello {name} from {tenant}")
        self.messenger.log_level = logging.WARNING
        Greeter.built.append(self)

    @main
    async def greet(self, name, event_emitter=None):
        await asyncio.sleep(0)
        await self.messenger.run(event_emitter=event_emitter, state_variables={"name": name, "tenant": self.tenant})
        return f"{self.tenant}:{name}"


def test_stream_holds_wrapper_inner_and_messenger_events_in_order():
    Greeter.built = []
    wrapper = Greeter.to_dynamic(
        {"tenant": Lazy.from_runtime("tenant_id"), "greeting": Lazy.async_resolver(lambda: asyncio.sleep(0, "hi"))},
        cache_instances=True,
    )
    wrapper.log_level = logging.WARNING

    async def scenario():
        emitter = EventEmitter.with_stream_handler()
        received = []

        async def consume():
            async for text in emitter.stream():
                received.append(json.loads(text)["value"])

        consumer = asyncio.create_task(consume())
        first = await wrapper.run(tenant_id="acme", name="Ada", event_emitter=emitter)
        await emitter.close()
        await consumer
        second = EventEmitter.with_stream_handler()
        concurrent = await asyncio.gather(
            *(wrapper.run(tenant_id="zeta", name=f"n{i}", event_emitter=second) for i in range(10))
        )
        await second.close()
        messages = [json.loads(text)["value"] async for text in second.stream()]
        return first, concurrent, received, messages

    first, concurrent, received, messages = asyncio.run(scenario())
    assert first == "acme:Ada"
    assert received == [
        "[Start 'DynamicComponent']",
        "[Start 'Greeter']",
        "[Start 'Messenger']",
        "Hello Ada from acme",
        "[Finished 'Messenger']",
        "[Finished 'Greeter']",
        "[Finished 'DynamicComponent']",
    ]
    # Ten concurrent invocations with equal keys share one inner instance, built once.
    assert concurrent == [f"zeta:n{i}" for i in range(10)]
    assert sorted(m for m in messages if m.startswith("Hello")) == sorted(f"Hello n{i} from zeta" for i in range(10))
    assert messages.count("[Start 'Greeter']") == 10 and len(messages) == 70
    assert [g.tenant for g in Greeter.built] == ["acme", "zeta"]
    assert wrapper._cache_locks == {} and len(wrapper._instance_cache) == 2
