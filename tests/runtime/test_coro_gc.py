"""The cycle collector and suspended native frames: every reference a suspended frame holds is shown to
the collector, so a cycle through an abandoned native coroutine or async generator is freed exactly as
one through an `async def` is, with the frame's clean-up run as closing it runs it; what is still
reachable keeps working."""

import asyncio
import contextlib
import gc
import os
import pathlib
import sys
import types
import weakref

import pytest

import _rt_test as t
from _subprocess import run_python


class Marker:
    pass


@types.coroutine
def pause(value=None):
    return (yield value)


@pytest.fixture
def log():
    return []


def shapes(log):
    """Native frames that hold `value` only in a local (or a parameter) while suspended on `awaitable`."""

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
        "const parameter": lambda aw, v: t.hold_const(aw, v),
        "native coroutine not yet awaited": lambda aw, v: t.hold_unstarted(aw, v),
        "with block": lambda aw, v: t.hold_with(span, False, aw, v),
        "async with block": lambda aw, v: t.hold_with(async_span, True, aw, v),
        "async generator": lambda aw, v: t.hold_agen(aw, v).__anext__(),
    }


SHAPES = list(shapes([]))
# What closing a suspended frame of each shape logs: a `with` block is left.
CLOSE_LOG = {shape: ["enter", "exit"] if "with" in shape else [] for shape in SHAPES}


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
    assert log == CLOSE_LOG[shape]  # a with block was left as closing the coroutine leaves it


@pytest.mark.parametrize("shape", SHAPES)
def test_task_on_a_dropped_loop_frees_what_its_frame_holds(shape):
    """A task suspended on a future that never completes, its loop closed and dropped: the same as
    an `async def` (asyncio's report of the pending task is silenced here), it is collected."""
    marker = Marker()

    async def run(make):
        return await make(asyncio.get_running_loop().create_future(), marker)

    before = sys.getrefcount(marker)
    for _ in range(5):
        loop = asyncio.new_event_loop()
        task = loop.create_task(run(shapes([])[shape]))
        loop.run_until_complete(asyncio.sleep(0))
        loop.call_exception_handler = lambda context: None  # "Task was destroyed but it is pending!" is expected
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
    assert log == CLOSE_LOG[shape]


def test_collection_while_the_frame_runs_sees_it_running():
    """While a send runs the frame, the collector is not shown what it holds (its references change
    under the walk, and the C stack keeps them alive); a collection then frees nothing it holds."""
    marker = Marker()
    gone = weakref.ref(marker)
    seen = []

    @types.coroutine
    def collecting():
        seen.append(any(r is gone() for r in gc.get_referents(c)))
        collect()
        return (yield)

    c = t.hold_native(collecting(), marker)
    marker.c = c
    del marker
    c.send(None)
    assert seen == [False]  # running: not walked
    assert gone() is not None
    assert gone() in gc.get_referents(c)  # suspended: walked
    with pytest.raises(StopIteration) as stop:
        c.send(None)
    assert stop.value.value is gone()


def test_locals_of_disjoint_scopes_have_words_of_their_own():
    """A reference destroyed where no window reaches it leaves its mark on the word it cleared, which is
    harmless only while no other local of the frame takes that word: locals of disjoint scopes kept
    across awaits (a FrameRef, a plain word, a FrameRef) lie in the frame, each at its own address."""
    c = t.disjoint_locals(pause(), pause(), pause())
    for _ in range(3):
        c.send(None)
    with pytest.raises(StopIteration) as stop:
        c.send(None)
    base, size, *addresses = stop.value.value
    assert all(base <= a < base + size for a in addresses), (base, size, addresses)
    assert len(set(addresses)) == 3, addresses


def test_deep_chain_of_unstarted_coroutines():
    """Native coroutines that have not started, each kept by the next one's parameter, held by a
    suspended frame: the collector walks the chain and its destruction unwinds it, both without
    recursing once per level (on an 8 MiB thread stack), whether the chain is collected through a cycle
    or kept alive and then run."""
    run_python(
        """
        import gc, sys, threading, types, weakref
        sys.path.insert(0, %r)
        import _rt_test as t

        DEPTH = 300_000

        class Marker:
            pass

        @types.coroutine
        def pause():
            yield

        def collected():
            marker = Marker()
            gone = weakref.ref(marker)
            c = t.hold_chain(pause(), DEPTH, marker)
            c.send(None)
            marker.c = c  # marker -> coroutine -> its frame -> DEPTH unstarted frames -> marker
            del marker, c
            gc.collect()
            return gone() is None

        def kept_then_run():
            marker = Marker()
            c = t.hold_chain(pause(), DEPTH, marker)
            c.send(None)
            gc.collect()
            try:
                c.send(None)
            except StopIteration as stop:
                return stop.value is marker

        results = []
        def main():
            before = t.live_frames()
            results.extend([collected(), kept_then_run(), t.live_frames() == before])

        threading.stack_size(8 << 20)
        thread = threading.Thread(target=main)
        thread.start()
        thread.join()
        assert results == [True, True, True], results
        """
        % str(pathlib.Path(t.__file__).parent),
        timeout=300,
    )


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


# AddressSanitizer reserves its shadow memory and keeps freed blocks in quarantine: address space and
# memory given back are measured on the plain build only.
plain_allocator = pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""), reason="sanitizer allocator")


@plain_allocator
def test_frames_leave_the_address_space_to_the_application():
    """Under an address-space limit, native frames take no share of what is left up front: after a
    suspended Component.run the application can still allocate what it could before, and a cycle
    through an abandoned frame is still collected under the limit."""
    run_python(
        """
        import asyncio, gc, resource, weakref
        from tavo_core.schema import Component, main

        def vm_size():
            with open("/proc/self/status") as f:
                return next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmSize:"))

        resource.setrlimit(resource.RLIMIT_AS, (vm_size() + (1500 << 20), resource.RLIM_INFINITY))

        def allocatable():
            blocks = []
            try:
                while True:
                    blocks.append(bytearray(16 << 20))
            except MemoryError:
                pass
            return len(blocks)

        class Marker:
            pass

        class Waiter(Component):
            @main
            async def wait(self, future, marker):
                return await future

        before = allocatable()
        marker = Marker()
        gone = weakref.ref(marker)
        loop = asyncio.new_event_loop()
        task = loop.create_task(Waiter().run(future=loop.create_future(), marker=marker))
        loop.run_until_complete(asyncio.sleep(0))
        after = allocatable()
        assert after >= 0.95 * before, (before, after)

        loop.call_exception_handler = lambda context: None  # the pending task is expected
        loop.close()
        del loop, task, marker
        for _ in range(3):
            gc.collect()
        assert gone() is None
        """,
        timeout=120,
    )


@plain_allocator
def test_memory_of_freed_frames_is_reused_and_given_back():
    """Frames of one shape freed, then as many of another: the second burst reuses the memory of the
    first, and what is left once both are gone is a small part of either."""
    run_python(
        """
        import gc, sys, types
        sys.path.insert(0, %r)
        import _rt_test as t

        def rss():
            with open("/proc/self/status") as f:
                return next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmRSS:"))

        @types.coroutine
        def pause():
            yield

        def burst(make):
            held = []
            for _ in range(100_000):
                c = make(pause(), None)
                c.send(None)
                held.append(c)
            peak = rss()
            for c in held:
                c.close()
            del held, c
            gc.collect()
            return peak

        start = rss()
        first = burst(t.hold_await) - start
        second = burst(t.hold_native) - start
        left = rss() - start
        assert second < 2.5 * first, (first, second)
        assert left < 0.5 * second, (second, left)
        """
        % str(pathlib.Path(t.__file__).parent),
        timeout=120,
    )
