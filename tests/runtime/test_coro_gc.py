"""The cycle collector and suspended native frames: every reference a suspended frame holds is shown to
the collector, so a cycle through an abandoned native coroutine or async generator is freed exactly as
one through an `async def` is, with the frame's clean-up run as closing it runs it; what is still
reachable keeps working."""

import asyncio
import contextlib
import gc
import sys
import types
import weakref

import pytest

import _rt_test as t


class Marker:
    pass


@types.coroutine
def pause(value=None):
    return (yield value)


@pytest.fixture
def log():
    return []


def shapes(log):
    """Native frames that hold `value` only in a local while suspended on `awaitable`."""

    @contextlib.contextmanager
    def span():
        log.append("enter")
        try:
            yield
        finally:
            log.append("exit")

    @contextlib.asynccontextmanager
    async def async_span():
        log.append("enter")
        try:
            yield
        finally:
            log.append("exit")

    return {
        "python awaitable": lambda aw, v: t.hold_await(aw, v),
        "native coroutine": lambda aw, v: t.hold_native(aw, v),
        "with block": lambda aw, v: t.hold_with(span, False, aw, v),
        "async with block": lambda aw, v: t.hold_with(async_span, True, aw, v),
        "async generator": lambda aw, v: t.hold_agen(aw, v).__anext__(),
    }


SHAPES = list(shapes([]))


def collect():
    for _ in range(3):
        gc.collect()


@pytest.mark.parametrize("shape", SHAPES)
def test_cycle_through_a_suspended_frame_is_freed_and_closed(shape, log):
    marker = Marker()
    gone = weakref.ref(marker)
    c = shapes(log)[shape](pause(), marker)
    c.send(None)
    assert marker in gc.get_referents(c) or shape == "async generator"
    marker.c = c  # marker -> coroutine -> suspended frame -> marker
    del marker, c
    collect()
    assert gone() is None
    assert log in ([], ["enter", "exit"])  # a with block was left as closing the coroutine leaves it


@pytest.mark.parametrize("shape", SHAPES)
def test_task_on_a_dropped_loop_frees_what_its_frame_holds(shape):
    """A task suspended on a future that never completes, its loop closed and dropped: the same as
    an `async def` (asyncio reports the pending task, then it is collected)."""
    marker = Marker()

    async def run(make):
        return await make(asyncio.get_running_loop().create_future(), marker)

    before = sys.getrefcount(marker)
    for _ in range(5):
        loop = asyncio.new_event_loop()
        task = loop.create_task(run(shapes([])[shape]))
        loop.run_until_complete(asyncio.sleep(0))
        loop.close()
        del loop, task
    collect()
    assert sys.getrefcount(marker) == before


@pytest.mark.parametrize("shape", SHAPES)
def test_a_reachable_suspended_frame_survives_collection(shape, log):
    marker = Marker()
    c = shapes(log)[shape](pause(), marker)
    c.send(None)
    keep = [c]
    marker.keep = keep  # a cycle, but reachable from this test's frame
    collect()
    with pytest.raises(StopIteration) as stop:
        keep[0].send(None)
    assert stop.value.value is marker
    assert log in ([], ["enter", "exit"])


def test_collection_while_the_frame_runs_sees_it_running():
    """A collection triggered from inside a send does not walk the running frame, nor free it."""
    marker = Marker()
    gone = weakref.ref(marker)

    @types.coroutine
    def collecting():
        collect()
        return (yield)

    c = t.hold_native(collecting(), marker)
    marker.c = c
    del marker
    c.send(None)
    assert gone() is not None
    with pytest.raises(StopIteration) as stop:
        c.send(None)
    assert stop.value.value is gone()


def test_a_span_open_in_a_collected_frame_is_ended():
    """Suspended inside a real tracing span: collecting the cycle closes the frame, which ends the span."""
    from opentelemetry.sdk.trace import TracerProvider
    from opentelemetry.sdk.trace.export import SimpleSpanProcessor
    from opentelemetry.sdk.trace.export.in_memory_span_exporter import InMemorySpanExporter

    exporter = InMemorySpanExporter()
    provider = TracerProvider()
    provider.add_span_processor(SimpleSpanProcessor(exporter))
    tracer = provider.get_tracer("test")
    marker = Marker()
    gone = weakref.ref(marker)
    c = t.hold_with(lambda: tracer.start_as_current_span("held"), False, pause(), marker)
    c.send(None)
    assert exporter.get_finished_spans() == ()
    marker.c = c
    del marker, c
    collect()
    assert gone() is None
    assert [s.name for s in exporter.get_finished_spans()] == ["held"]
