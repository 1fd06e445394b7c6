"""The async-method adapter: a coroutine or generator body taking the call is a native function whose
objects carry the function's own name and qualname and own the call's arguments."""

import asyncio
import gc
import inspect
import pathlib
import weakref

import pytest

import _rt_test as rt
from _subprocess import run_python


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


def test_first_coroutine_of_a_process_is_named_as_the_function_was_at_the_call():
    """The first native coroutine of a process readies the coroutine types, which imports through
    `__import__`: a hook there that renames the function (freeing its old names) does not change the
    coroutine's names, as it cannot for an `async def` called at the same point."""
    run_python(
        """
        import builtins, sys
        sys.path.insert(0, %r)
        import _rt_test as rt

        async def awaits(awaitable, tag):
            pass

        kept = []
        real_import = builtins.__import__

        def hook(name, *args, **kwargs):
            if name == "collections.abc" and target:
                fn = target.pop()
                fn.__name__ = fn.__qualname__ = "renamed"
                for i in range(100):  # takes the memory of the names just freed, if they were
                    kept.append("".join(["q", str(i)]))
                    kept.append("".join(["Qualified.", str(i)]))
            return real_import(name, *args, **kwargs)

        names = []
        for fn in (rt.awaits, awaits):
            fn.__name__ = "".join(["aw", "aits"])  # held by the function alone
            fn.__qualname__ = "".join(["Owner.", "awaits"])
            target = [fn]
            builtins.__import__ = hook
            c = fn(None, None)
            builtins.__import__ = real_import
            names.append((c.__name__, c.__qualname__))
            c.close()
        assert names == [("awaits", "Owner.awaits")] * 2, names
        """
        % str(pathlib.Path(rt.__file__).parent)
    )
