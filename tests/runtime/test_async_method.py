"""The async-method adapter: a coroutine or generator body taking the call is a native function whose
objects carry the function's own name and qualname and own the call's arguments."""

import asyncio
import gc
import inspect
import weakref

import pytest

import _rt_test as rt


class Payload:
    pass


async def later(value):
    await asyncio.sleep(0)
    return value


def test_coroutine_owns_its_arguments_and_is_named_after_the_function():
    payload = Payload()
    coro = rt.awaits(later(1), payload)
    assert inspect.iscoroutinefunction(rt.awaits)
    assert (coro.__name__, coro.__qualname__) == ("awaits", "awaits")
    del payload  # the coroutine owns it until it finishes
    result, tag = asyncio.run(coro)
    assert result == 1 and isinstance(tag, Payload)


def test_renamed_function_names_its_coroutines():
    rt.awaits.__qualname__ = "Owner.awaits"
    try:
        coro = rt.awaits(None, None)
        assert coro.__qualname__ == "Owner.awaits"
        coro.close()
    finally:
        rt.awaits.__qualname__ = "awaits"


def test_generator_body_through_the_same_adapter():
    gen = rt.count_up(3)
    assert gen.__name__ == "count_up"
    assert list(gen) == [0, 1, 2]


@pytest.mark.filterwarnings("ignore:coroutine 'awaits' was never awaited")
def test_unstarted_coroutine_in_a_cycle_through_its_arguments_is_collected():
    payload = Payload()
    ref = weakref.ref(payload)
    payload.coro = rt.awaits(None, payload)
    del payload
    gc.collect()
    assert ref() is None
