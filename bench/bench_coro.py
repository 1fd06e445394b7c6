"""Native coroutines against `async def` doing the same work, measured in the same run.

sleep0:       a coroutine awaiting asyncio.sleep(0) N times under a running event loop.
native_chain: a coroutine awaiting, N times, a chain of DEPTH coroutines that return at once.
"""

import asyncio
import pathlib
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "build" / "rt-test"))
import _rt_test as t  # noqa: E402
from _report import report  # noqa: E402



def elapsed(fn, n):
    """A round for `report`: one run of `fn`, per unit of its `n` units of work."""

    def round_():
        start = time.perf_counter()
        fn()
        return (time.perf_counter() - start) / n

    return round_


async def py_sleep_loop(sleep, n):
    for _ in range(n):
        await sleep(0)


async def py_chain(depth, leaf, log):
    if depth == 0:
        return 0
    return await py_chain(depth - 1, leaf, log)


async def py_chain_loop(n, depth):
    for _ in range(n):
        await py_chain(depth, None, None)


def drive(coro):
    """Runs a coroutine that never suspends to its end, as a task's first step would."""
    try:
        coro.send(None)
    except StopIteration:
        return
    raise AssertionError("unexpected suspension")


def bench_sleep0(n=20_000):
    loop = asyncio.new_event_loop()
    try:
        report(
            "sleep0",
            elapsed(lambda: loop.run_until_complete(t.sleep_loop(asyncio.sleep, n)), n),
            elapsed(lambda: loop.run_until_complete(py_sleep_loop(asyncio.sleep, n)), n),
        )
    finally:
        loop.close()


def bench_native_chain(n=20_000, depth=10):
    report(
        f"native_chain (per await, depth {depth})",
        elapsed(lambda: drive(t.chain_loop(n, depth)), n * depth),
        elapsed(lambda: drive(py_chain_loop(n, depth)), n * depth),
    )


if __name__ == "__main__":
    bench_sleep0()
    bench_native_chain()
