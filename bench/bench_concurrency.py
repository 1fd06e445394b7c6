"""The concurrency bridges against a plain-Python twin written from the same description, same dependencies.

Cases:
  syncify_1_thread: one synchronous thread calling a syncify wrapper of a trivial coroutine on the default
      portal (each side has its own default portal);
  syncify_8_threads: eight threads calling at once; time per call over all calls;
  parallel_gather_10k / parallel_gather_10k_cap64: one awaited parallel_gather of 10k trivial coroutines,
      without a cap and with cap 64;
  parallel_gather_10k_vs_gather: the native parallel_gather against a bare asyncio.gather of the same
      coroutines.
Times are per call for syncify and per gathering for parallel_gather, best of several interleaved rounds.
A syncify round trip is almost all anyio's BlockingPortal.call (two thread hand-offs); the wrapper's own
work is a small fraction of it, so that ratio stays close to 1.
"""

import asyncio
import atexit
import threading
import time
from contextvars import ContextVar

import anyio.to_thread
from anyio.from_thread import start_blocking_portal

from tavo_core.concurrency import parallel_gather, syncify
from _report import report

# ---- the plain-Python twin ------------------------------------------------------------------------

_REENTRANT_CALL_MESSAGE = "cannot be called from the event loop thread"
_fallback_state: ContextVar[bool] = ContextVar("_fallback_state", default=False)


class _UserCallError(Exception):
    """Carries a coroutine's exception through the portal."""


def _in_fallback_portal():
    return _fallback_state.get()


class _DefaultPortalManager:
    def __init__(self):
        self._lock = threading.Lock()
        self._portal = None
        self._cm = None

    def get(self):
        with self._lock:
            if self._portal is not None:
                return self._portal
            cm = start_blocking_portal()
            portal = cm.__enter__()
            atexit.register(cm.__exit__, None, None, None)
            self._cm = cm
            self._portal = portal
            return portal


_default_portal_mgr = _DefaultPortalManager()


def get_default_portal():
    return _default_portal_mgr.get()


def py_syncify(async_func, *, portal=None):
    def _wrapper(*args, **kwargs):
        if portal is None and _in_fallback_portal():
            return _call_via_fallback_portal(async_func, args, kwargs)
        p = portal if portal is not None else get_default_portal()

        async def _call():
            try:
                return await async_func(*args, **kwargs)
            except Exception as exc:
                raise _UserCallError(exc) from exc

        try:
            return p.call(_call)
        except _UserCallError as wrapped:
            raise wrapped.__cause__ from wrapped
        except RuntimeError as exc:
            if _REENTRANT_CALL_MESSAGE not in str(exc):
                raise
            return _call_via_fallback_portal(async_func, args, kwargs)

    return _wrapper


async def _run_marked_as_fallback(async_func, args, kwargs):
    token = _fallback_state.set(True)
    try:
        return await async_func(*args, **kwargs)
    finally:
        _fallback_state.reset(token)


def _call_via_fallback_portal(async_func, args, kwargs):
    with start_blocking_portal() as fallback_portal:
        return fallback_portal.call(lambda: _run_marked_as_fallback(async_func, args, kwargs))


def py_asyncify(func, *, cancellable=False, limiter=None):
    async def _wrapper(*args, **kwargs):
        return await anyio.to_thread.run_sync(lambda: func(*args, **kwargs), abandon_on_cancel=cancellable,
                                              limiter=limiter)

    return _wrapper


def _close_coroutines(coroutines):
    for coroutine in coroutines:
        if asyncio.iscoroutine(coroutine):
            coroutine.close()


async def py_parallel_gather(*coroutines, max_concurrency=None):
    if not coroutines:
        return []
    if max_concurrency is not None and max_concurrency <= 0:
        _close_coroutines(coroutines)
        raise ValueError("max_concurrency must be greater than 0 when provided.")
    for idx, coroutine in enumerate(coroutines):
        if not asyncio.iscoroutine(coroutine):
            _close_coroutines(coroutines)
            raise TypeError(
                f"Expected coroutine objects, got {type(coroutine).__name__!r} at index {idx}. "
                "Pass coroutine expressions (e.g., worker(item)), not tasks."
            )
    tasks = []
    try:
        semaphore = asyncio.Semaphore(max_concurrency) if max_concurrency is not None else None
        if semaphore is not None:

            async def _task(coroutine):
                try:
                    async with semaphore:
                        return await coroutine
                finally:
                    coroutine.close()

            tasks = [asyncio.create_task(_task(coroutine)) for coroutine in coroutines]
        else:
            tasks = [asyncio.create_task(coroutine) for coroutine in coroutines]
        return await asyncio.gather(*tasks)
    except (Exception, asyncio.CancelledError):
        for task in tasks:
            if not task.done():
                task.cancel()
        await asyncio.gather(*tasks, return_exceptions=True)
        raise


# ---- cases ----------------------------------------------------------------------------------------


async def trivial(value=None):
    return value


def syncify_case(make, calls):
    wrapper = make(trivial)
    wrapper()  # starts the default portal

    def once():
        start = time.perf_counter()
        for _ in range(calls):
            wrapper()
        return (time.perf_counter() - start) / calls

    return once


def syncify_threads_case(make, threads, calls):
    wrapper = make(trivial)
    wrapper()

    def once():
        barrier = threading.Barrier(threads + 1)

        def work():
            barrier.wait()
            for _ in range(calls):
                wrapper()

        workers = [threading.Thread(target=work) for _ in range(threads)]
        for w in workers:
            w.start()
        barrier.wait()
        start = time.perf_counter()
        for w in workers:
            w.join()
        return (time.perf_counter() - start) / (threads * calls)

    return once


def gather_case(gather, n, **kwargs):
    def once():
        async def run():
            coroutines = [trivial(i) for i in range(n)]
            start = time.perf_counter()
            results = await gather(*coroutines, **kwargs)
            elapsed = time.perf_counter() - start
            assert results[-1] == n - 1
            return elapsed

        return asyncio.run(run())

    return once




def main():
    # A round trip is dominated by anyio's portal (two thread hand-offs): many short rounds.
    report("syncify_1_thread", syncify_case(syncify, 300), syncify_case(py_syncify, 300), rounds=40)
    report("syncify_8_threads", syncify_threads_case(syncify, 8, 60), syncify_threads_case(py_syncify, 8, 60),
           rounds=30)
    report("parallel_gather_10k", gather_case(parallel_gather, 10_000), gather_case(py_parallel_gather, 10_000))
    report("parallel_gather_10k_cap64", gather_case(parallel_gather, 10_000, max_concurrency=64),
           gather_case(py_parallel_gather, 10_000, max_concurrency=64))
    report("parallel_gather_10k_vs_gather", gather_case(parallel_gather, 10_000), gather_case(asyncio.gather, 10_000),
           what="asyncio.gather")


if __name__ == "__main__":
    main()
