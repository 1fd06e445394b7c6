"""Component.run keeps nothing per run: memory and the reference counts of what a run touches stay flat
over many runs, with no emitter, with an emitter and with input and output capture on."""

import asyncio
import gc
import logging
import sys

import pytest

from _leaks import assert_flat
from tavo_core.event import EventEmitter
from tavo_core.event.handler.event_handler import BaseEventHandler
from tavo_core.observability import override_component_io_capture
from tavo_core.schema.component import Component, main


class Echo(Component):
    @main
    async def go(self, **kwargs):
        return 1


class NoOpHandler(BaseEventHandler):
    async def emit(self, event):
        return None


@pytest.mark.parametrize(
    "kwargs, capture",
    [
        ({"x": 1}, False),
        ({"x": 1, "event_emitter": EventEmitter(handlers=[NoOpHandler()])}, False),
        ({"query": "what is tavo?", "top_k": 3, "filters": {"lang": "en"}}, True),
    ],
    ids=["minimal", "emitter", "capture"],
)
def test_runs_leak_nothing(kwargs, capture):
    component = Echo()
    component.log_level = logging.INFO  # the lifecycle markers are filtered out, as in a quiet pipeline
    loop = asyncio.new_event_loop()
    try:
        with override_component_io_capture({"capture_input": capture, "capture_output": capture}):
            assert_flat(lambda: loop.run_until_complete(component.run(**kwargs)), [component, *kwargs.values()],
                        rounds=2000)
    finally:
        loop.close()


class Stalls(Component):
    @main
    async def go(self, marker=None):
        await asyncio.get_running_loop().create_future()


def test_a_run_abandoned_on_a_dropped_loop_is_collected():
    """A run suspended for ever, its task and loop dropped, frees its arguments as an `async def` does."""
    marker = object()
    before = sys.getrefcount(marker)
    disabled = logging.root.manager.disable
    logging.disable(logging.CRITICAL)  # asyncio reports each pending task it destroys
    try:
        for _ in range(5):
            loop = asyncio.new_event_loop()
            task = loop.create_task(Stalls().run(marker=marker))
            loop.run_until_complete(asyncio.sleep(0))
            loop.close()
            del loop, task
        for _ in range(3):
            gc.collect()
    finally:
        logging.disable(disabled)
    assert sys.getrefcount(marker) == before
