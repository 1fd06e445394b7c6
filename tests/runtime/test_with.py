"""The with-statement driver, sync and async: type-level look-up, exit exactly once, suppression and
exception chaining, as the statements behave."""

import asyncio
import contextlib

import pytest

import _rt_test as rt


class Recorder:
    def __init__(self, suppress=False, fail_exit=False):
        self.log = []
        self.suppress = suppress
        self.fail_exit = fail_exit

    def __enter__(self):
        self.log.append("enter")
        return "value"

    def __exit__(self, typ, exc, tb):
        self.log.append(("exit", typ))
        if self.fail_exit:
            raise RuntimeError("exit failed")
        return self.suppress

    async def __aenter__(self):
        return self.__enter__()

    async def __aexit__(self, typ, exc, tb):
        return self.__exit__(typ, exc, tb)


def boom(value):
    raise ValueError(value)


async def aboom(value):
    raise ValueError(value)


async def aecho(value):
    return value


def run_sync(cm, body):
    return rt.with_sync(cm, body)


def run_async(cm, body):
    return asyncio.run(rt.with_async(cm, body))


@pytest.mark.parametrize(("run", "ok", "fails"), [(run_sync, str.upper, boom), (run_async, aecho, aboom)])
def test_exit_once_with_what_the_body_did(run, ok, fails):
    cm = Recorder()
    assert run(cm, ok) in (("value", "VALUE"), "value")
    assert cm.log == ["enter", ("exit", None)]

    cm = Recorder()
    with pytest.raises(ValueError):
        run(cm, fails)
    assert cm.log == ["enter", ("exit", ValueError)]

    cm = Recorder(suppress=True)
    assert run(cm, fails) == "suppressed"
    assert cm.log == ["enter", ("exit", ValueError)]


@pytest.mark.parametrize(("run", "fails"), [(run_sync, boom), (run_async, aboom)])
def test_error_in_exit_is_chained_to_the_body_error(run, fails):
    with pytest.raises(RuntimeError, match="exit failed") as info:
        run(Recorder(fail_exit=True), fails)
    assert isinstance(info.value.__context__, ValueError)


def test_methods_are_looked_up_on_the_type():
    class Plain:
        pass

    plain = Plain()
    plain.__enter__ = lambda: None
    plain.__exit__ = lambda *a: None
    with pytest.raises(TypeError, match=r"'Plain' object does not support the context manager protocol$"):
        run_sync(plain, str)

    class NoExit:
        def __enter__(self):
            raise AssertionError("entered")

    with pytest.raises(TypeError, match=r"\(missed __exit__ method\)"):
        run_sync(NoExit(), str)
    with pytest.raises(TypeError, match="asynchronous context manager protocol"):
        run_async(plain, aecho)


def test_abandoned_scope_exits_when_dropped():
    cm = Recorder()
    assert rt.with_abandoned(cm) == "value"
    assert cm.log == ["enter", ("exit", None)]


@contextlib.contextmanager
def managed(log, yield_twice=False, skip_yield=False):
    log.append("before")
    if not skip_yield:
        yield "inner"
    log.append("after")
    if yield_twice:
        yield "again"


class Rewritten(contextlib._GeneratorContextManager):
    """A subclass with an `__enter__` of its own: driven through its methods, not its generator."""

    def __enter__(self):
        return "rewritten " + super().__enter__()


@pytest.mark.parametrize(
    ("make", "expected"),
    [(managed, "inner"), (lambda log: Rewritten(managed.__wrapped__, (log,), {}), "rewritten inner")],
)
def test_generator_context_managers_behave_as_the_statement(make, expected):
    log = []
    assert run_sync(make(log), str.upper) == (expected, expected.upper())
    assert log == ["before", "after"]

    with pytest.raises(RuntimeError, match="generator didn't stop"):
        run_sync(managed([], yield_twice=True), str)
    with pytest.raises(RuntimeError, match="generator didn't yield") as info:
        run_sync(managed([], skip_yield=True), str)
    assert info.value.__suppress_context__


def test_generator_context_manager_sees_the_body_error():
    log = []

    @contextlib.contextmanager
    def catching():
        try:
            yield
        except ValueError as e:
            log.append(str(e))

    assert run_sync(catching(), boom) == "suppressed"
    assert log == ["None"]  # the body's error reached the generator


def test_a_free_asyncio_lock_is_taken_without_an_await():
    async def scenario():
        lock = asyncio.Lock()

        async def body():
            assert lock.locked()
            return "done"

        assert await rt.with_lock(lock, body) == (True, "done")
        assert not lock.locked()

        async def fails():
            raise KeyError("body")

        with pytest.raises(KeyError):
            await rt.with_lock(lock, fails)
        assert not lock.locked()

        # Held by somebody else: the ordinary protocol waits for it.
        await lock.acquire()
        waiting = asyncio.create_task(rt.with_lock(lock, body))
        await asyncio.sleep(0)
        assert not waiting.done()
        lock.release()
        assert await waiting == (False, "done")

        class Own(asyncio.Lock):
            pass

        assert (await rt.with_lock(Own(), lambda: asyncio.sleep(0)))[0] is False
        shadowed = asyncio.Lock()
        shadowed.acquire = shadowed.acquire
        assert (await rt.with_lock(shadowed, lambda: asyncio.sleep(0)))[0] is False
        assert (await rt.with_lock(Recorder(), lambda: asyncio.sleep(0)))[0] is False

    asyncio.run(scenario())


def test_finds_own():
    class Base:
        def method(self):
            pass

    class Override(Base):
        def method(self):
            pass

    fn = Base.__dict__["method"]
    assert rt.finds_own(Base(), "method", fn)
    assert not rt.finds_own(Override(), "method", fn)
    shadowing = Base()
    shadowing.method = len
    assert not rt.finds_own(shadowing, "method", fn)
