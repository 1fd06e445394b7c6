"""Leak checks for native coroutines, async generators and generators: each operation runs ~20000 times;
reference counts of the objects involved, allocated C++ frames and traced memory must stay flat."""

import asyncio
import contextlib
import gc
import sys
import tracemalloc
import types
import warnings

import pytest

import _rt_test as t
from _drive import run_to_end

ROUNDS = 20_000


def assert_flat(op, watched=(), rounds=ROUNDS, slack=64 * 1024):
    tracemalloc.start()
    try:
        for _ in range(rounds // 10):
            op()
        gc.collect()
        refs = [sys.getrefcount(o) for o in watched]
        frames = t.live_frames()
        before = tracemalloc.get_traced_memory()[0]
        for _ in range(rounds):
            op()
        gc.collect()
        grown = tracemalloc.get_traced_memory()[0] - before
    finally:
        tracemalloc.stop()
    assert [sys.getrefcount(o) for o in watched] == refs
    assert t.live_frames() == frames, "native frames were leaked"
    assert grown < slack, f"{grown} bytes kept over {rounds} runs"


class Sentinel:
    pass


VALUE = Sentinel()


def error():
    # A fresh exception each run: raising one instance again and again grows its __traceback__.
    return KeyError(VALUE)


@types.coroutine
def yielder(value=None):
    return (yield value)


def op_return():
    assert run_to_end(t.returning(VALUE)) is VALUE


def op_delegate():
    assert run_to_end(t.await_all([yielder(VALUE), t.returning(VALUE)]), VALUE) == [VALUE, VALUE]


def op_throw():
    c = t.guarded(yielder(VALUE), None)
    c.send(None)
    try:
        c.throw(error())
    except KeyError:
        pass


def op_catch_and_continue():
    c = t.catching(yielder(), t.returning(VALUE), None, False)
    c.send(None)
    try:
        c.throw(error())
    except StopIteration as stop:
        assert stop.value is VALUE


def op_close():
    c = t.guarded(yielder(VALUE), None)
    c.send(None)
    c.close()


def op_drop_suspended():
    c = t.chain(3, yielder(VALUE), None)
    c.send(None)


def op_drop_unstarted():
    t.returning(VALUE)


def op_body_raises():
    try:
        run_to_end(t.chain(10, t.raising(yielder(VALUE), error()), None), VALUE)
    except KeyError:
        pass


def op_stop_iteration():
    try:
        run_to_end(t.raising(None, StopIteration))
    except RuntimeError:
        pass


def op_errors():
    for bad in (1, VALUE):
        try:
            run_to_end(t.await_all([bad]))
        except TypeError:
            pass
    c = t.guarded(yielder(), None)
    c.send(None)
    try:
        c.throw(VALUE)
    except TypeError:
        pass
    c.close()
    unstarted = t.returning(VALUE)
    try:
        unstarted.send(VALUE)
    except TypeError:
        pass
    unstarted.close()
    try:
        c.send(None)
    except RuntimeError:
        pass


def op_agen():
    agen = t.agen_items([VALUE, VALUE], yielder, None)
    got = []
    for sent in (None, VALUE):
        step = agen.asend(sent)
        step.send(None)
        try:
            step.send(None)
        except StopIteration as stop:
            got.append(stop.value)
    assert got == [VALUE, VALUE]
    step = agen.athrow(error())
    try:
        step.send(None)
    except KeyError:
        pass


def op_agen_aclose():
    agen = t.agen_catch("cleanup", yielder(VALUE), None)
    try:
        agen.__anext__().send(None)
    except StopIteration:
        pass
    closing = agen.aclose()
    assert closing.send(None) is VALUE
    try:
        closing.send(None)
    except StopIteration:
        pass


def op_gen():
    gen = t.gen_items([VALUE, VALUE], None)
    assert next(gen) is VALUE
    gen.send(VALUE)
    gen.close()


cm = contextlib.contextmanager(t.gen_cm)


def op_contextmanager():
    try:
        with cm(VALUE, None, False):
            raise error()
    except KeyError:
        pass


@pytest.mark.parametrize(
    "op",
    [
        op_return,
        op_delegate,
        op_throw,
        op_catch_and_continue,
        op_close,
        op_drop_suspended,
        op_drop_unstarted,
        op_body_raises,
        op_stop_iteration,
        op_errors,
        op_agen,
        op_agen_aclose,
        op_gen,
        op_contextmanager,
    ],
)
def test_operation_leaks_nothing(op):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        assert_flat(op, watched=(VALUE, Sentinel))


def test_asyncio_paths_leak_nothing():
    loop = asyncio.new_event_loop()
    queue = asyncio.Queue()

    async def cancel_task():
        task = loop.create_task(t.guarded(asyncio.sleep(10), None))
        await asyncio.sleep(0)
        task.cancel()
        with contextlib.suppress(asyncio.CancelledError):
            await task

    async def cancel_consumer():
        agen = t.agen_queue(queue, None)
        consumer = loop.create_task(anext(agen))
        await asyncio.sleep(0)
        consumer.cancel()
        with contextlib.suppress(asyncio.CancelledError):
            await consumer

    async def gather():
        assert await asyncio.gather(t.returning(VALUE), t.chain(5, asyncio.sleep(0, VALUE), None)) == [VALUE, VALUE]

    try:
        for coro_fn in (cancel_task, cancel_consumer, gather):
            assert_flat(lambda: loop.run_until_complete(coro_fn()), watched=(VALUE,), rounds=ROUNDS // 4)
    finally:
        loop.close()
