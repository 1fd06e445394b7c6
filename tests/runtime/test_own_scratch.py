"""What the runtime keeps for itself while it runs Python code stays out of that code's reach.

Every tracked list and tuple is reachable through `gc.get_objects()`. In each case below, Python code that
the runtime runs midway (a key's `__eq__`, a generator, a class's `__eq__`, a future's method, a task
factory, a signal handler) empties every list there is and reads every tuple, as a debugging tool walking
the heap may. A list the runtime used as its own scratch would lose items, and a tuple made before its items
would hand on an empty slot; the result must be the one the call gives undisturbed, and nothing may crash.
"""

import os
import textwrap

import _rt_test as rt
import pytest

from _heap_sweep import run_swept

PRELUDE = """
import gc, sys
sys.path.insert(0, %r)
import _rt_test
from _heap_sweep import sweep
""" % os.path.dirname(rt.__file__)


CASES = {
    # The names of positional-only parameters given as keywords, gathered while each keyword is compared.
    "keyword for a positional-only parameter": (
        """
        EMPTY = _rt_test.EMPTY
        f = _rt_test.make_function("f", [("a", 0, EMPTY, EMPTY), ("b", 0, EMPTY, EMPTY), ("c", 1, EMPTY, EMPTY)])

        class Key(str):
            __hash__ = str.__hash__

            def __eq__(self, other):
                sweep()
                return str.__eq__(self, other)

        try:
            f(1, 2, **{Key("a"): 3, Key("b"): 4})
        except TypeError as e:
            print(e)
        """,
        "f() got some positional-only arguments passed as keyword arguments: 'a, b'\n",
    ),
    # `f(*items)` over a generator: the items are gathered before anything is made of them.
    "spread call over a generator": (
        """
        def items():
            for value in ("a", "b", "c"):
                sweep()
                yield value

        print(_rt_test.spread(lambda *args: args, (), items(), None))
        """,
        "('a', 'b', 'c')\n",
    ),
    # A deprecated alias module's `__dir__`: each name it serves is looked up in the module's dict, where a
    # key of another type with the same hash is compared.
    "alias module's dir": (
        """
        import importlib

        alias = importlib.import_module("tavo_core.utils.retry")
        served = {"BASE_EXPONENTIAL_BACKOFF", "RetryConfig", "_calculate_delay", "_retry_async", "retry"}
        g = vars(alias)
        expected = tuple(sorted({k for k in g if isinstance(k, str)} | served))

        class Colliding:
            def __hash__(self):
                return hash("RetryConfig")

            def __eq__(self, other):
                sweep()
                return False

        g[Colliding()] = 0
        names = g["__dir__"]()
        print(tuple(sorted(n for n in names if isinstance(n, str))) == expected)
        """,
        "True\n",
    ),
    # gather over futures that are done already: their callbacks run in turn, each asking the futures
    # (Python code), and the last one collects the results. The gathering future's own list of children is
    # left alone: asyncio shows it to Python code by design.
    "gather of finished futures": (
        """
        import asyncio

        def gatherings():
            return tuple(o._children for o in gc.get_objects() if isinstance(o, asyncio.tasks._GatheringFuture))

        class Fut(asyncio.Future):
            def cancelled(self):
                sweep(keep=gatherings())
                return super().cancelled()

        loop = asyncio.new_event_loop()
        futures = []
        for value in (1, 2, 3):
            f = Fut(loop=loop)
            f.set_result(value)
            futures.append(f)
        outer = _rt_test.gather(futures)
        print(outer.done() and outer.result())
        """,
        "[1, 2, 3]\n",
    ),
    # gather over coroutines: each is made a task, through the loop's task factory, before gathering.
    "gather of coroutines": (
        """
        import asyncio

        async def value(v):
            return v

        def factory(loop, coro, **kwargs):
            sweep()
            return asyncio.Task(coro, loop=loop, **kwargs)

        async def main():
            loop = asyncio.get_running_loop()
            loop.set_task_factory(factory)
            results = await _rt_test.gather_coroutines(value(1), value(2), value(3))
            loop.set_task_factory(None)
            return results

        print(asyncio.run(main()))
        """,
        "[1, 2, 3]\n",
    ),
    # json.dumps(indent=2) written natively over the caller's nested lists, with a signal handler pending:
    # handlers run at the interpreter's signal checks (an int's repr makes one), and the walk makes none.
    "json text with a signal handler pending": (
        """
        import json, signal

        data = [[*range(40), 2**70] for _ in range(3)]
        signal.signal(signal.SIGUSR1, lambda signum, frame: sweep())
        _rt_test.json_dumps(json, [1])
        expected = json.dumps(data, indent=2)
        print(_rt_test.call_with_signal_pending(signal.SIGUSR1, _rt_test.json_dumps, json, data) == (True, expected))
        """,
        "True\n",
    ),
}


@pytest.mark.parametrize("case", CASES)
def test_scratch_is_out_of_reach_of_the_code_it_runs(case):
    body, expected = CASES[case]
    proc = run_swept(PRELUDE + textwrap.dedent(body))
    assert (proc.returncode, proc.stdout) == (0, expected), proc.stderr
