import asyncio
import functools
import inspect
import logging
import random
import threading
import time
import typing

import pydantic
import pytest

import tavo_core.retry as retry_module
from _colliding_key import with_colliding_dict
from _subprocess import run_python
from tavo_core.concurrency import get_default_portal
from tavo_core.retry import RetryConfig, _calculate_delay, _retry_async, retry


@pytest.fixture
def log(logs):
    return logs("tavo_core.retry")


class InstantSleeps:
    """Stands in for the module's `asyncio`: back-off sleeps are recorded and take no time."""

    def __init__(self):
        self.sleeps = []

    def __getattr__(self, name):
        return getattr(asyncio, name)

    async def sleep(self, delay):
        self.sleeps.append(delay)
        await asyncio.sleep(0)


@pytest.fixture
def sleeps(monkeypatch):
    fake = InstantSleeps()
    monkeypatch.setattr(retry_module, "asyncio", fake)
    return fake.sleeps


class Flaky:
    """Fails with the given errors in turn, then returns `value`."""

    def __init__(self, *errors, value="ok"):
        self.errors = list(errors)
        self.value = value
        self.calls = 0
        self.__name__ = "flaky"

    async def __call__(self, *args, **kwargs):
        self.calls += 1
        if self.errors:
            raise self.errors.pop(0)
        return self.value


def run(coro):
    return asyncio.run(coro)


def no_jitter(**kwargs):
    return RetryConfig(jitter=False, **kwargs)


# ---- module ------------------------------------------------------------------------------------------


def test_module_contents():
    names = [k for k in vars(retry_module) if not k.startswith("__")]
    assert names == [
        "asyncio", "functools", "inspect", "random", "Any", "Callable", "TypeVar", "overload", "BaseModel", "Field",
        "model_validator", "syncify", "LoggerManager", "logger", "T", "BASE_EXPONENTIAL_BACKOFF", "RetryConfig",
        "_calculate_delay", "_retry_async", "_execute_with_retry", "_process_retry_exception", "retry",
    ]
    assert retry_module.__doc__.startswith("Defines retry and timeout utilities.")
    assert retry_module.logger.name == "tavo_core.retry"
    assert retry_module.BASE_EXPONENTIAL_BACKOFF == 2.0 and type(retry_module.BASE_EXPONENTIAL_BACKOFF) is float
    assert isinstance(retry_module.T, typing.TypeVar) and retry_module.T.__name__ == "T"
    assert not hasattr(retry_module, "__all__")
    for fn in (retry_module._retry_async, retry_module._execute_with_retry, retry_module._process_retry_exception):
        assert inspect.iscoroutinefunction(fn)
    assert not inspect.iscoroutinefunction(retry)


def test_import_needs_no_schema_or_utility_layer():
    out = run_python(
        """
        import sys, threading
        import tavo_core.retry
        print(sorted(m for m in sys.modules if m.startswith(("tavo_core.utils", "tavo_core.schema"))),
              threading.active_count())
        """
    )
    assert out.stdout.split() == ["[]", "1"]


# ---- RetryConfig -------------------------------------------------------------------------------------


def test_config_defaults():
    config = RetryConfig()
    assert config.model_dump() == {
        "max_retries": 0, "base_delay": 1.0, "max_delay": 10.0, "jitter": True, "timeout": None,
        "retry_on_exceptions": (Exception,), "non_retryable_exceptions": (TimeoutError,), "error_translators": [],
    }
    assert list(RetryConfig.model_fields) == list(config.model_dump())
    assert RetryConfig().error_translators is not config.error_translators


def test_config_coercion_and_lenience():
    config = RetryConfig(base_delay=2, max_delay=2, retry_on_exceptions=[KeyError], unknown=1)
    assert (config.base_delay, config.max_delay) == (2.0, 2.0) and type(config.base_delay) is float
    assert config.retry_on_exceptions == (KeyError,)
    assert not hasattr(config, "unknown")
    config.max_retries = -5  # assignment is not validated
    assert config.max_retries == -5
    assert RetryConfig(non_retryable_exceptions=(ValueError,)).non_retryable_exceptions == (ValueError,)
    assert RetryConfig(timeout=None).timeout is None
    assert config.validate_delay_constraints() is config


@pytest.mark.parametrize(
    "kwargs",
    [{"max_retries": -1}, {"base_delay": 0}, {"max_delay": 0}, {"timeout": 0}, {"timeout": -1.0},
     {"retry_on_exceptions": (BaseException,)}, {"error_translators": [5]}],
)
def test_config_field_errors(kwargs):
    with pytest.raises(pydantic.ValidationError):
        RetryConfig(**kwargs)


def test_config_max_delay_below_base_delay():
    with pytest.raises(pydantic.ValidationError) as info:
        RetryConfig(base_delay=20)
    assert "The 'max_delay' parameter must be greater than or equal to 'base_delay'." in str(info.value)
    assert RetryConfig(base_delay=3.0, max_delay=3.0).max_delay == 3.0


# ---- back-off delay ----------------------------------------------------------------------------------


@pytest.mark.parametrize("attempt,expected", [(0, 1.0), (1, 2.0), (2, 4.0), (3, 8.0), (4, 10.0), (9, 10.0)])
def test_delay_without_jitter(attempt, expected):
    delay = _calculate_delay(attempt, no_jitter())
    assert delay == expected and type(delay) is float


def test_delay_with_jitter():
    config = RetryConfig()
    for _ in range(200):
        assert 4.0 <= _calculate_delay(2, config) <= 5.0
        assert 8.0 <= _calculate_delay(3, config) <= 10.0
        assert _calculate_delay(4, config) == 10.0
    random.seed(7)
    first = _calculate_delay(1, config)
    random.seed(7)
    assert _calculate_delay(1, config) == first  # drawn from the module-level generator
    assert _calculate_delay(0, RetryConfig(base_delay=0.5, jitter=False)) == 0.5
    assert _calculate_delay(attempt=1, config=RetryConfig(base_delay=1, max_delay=5, jitter=False)) == 2.0


@pytest.mark.parametrize("attempt", [1023, 1024, 5000])
@pytest.mark.parametrize("jitter", [True, False])
def test_delay_saturates_at_the_cap_for_huge_attempts(attempt, jitter):
    assert _calculate_delay(attempt, RetryConfig(jitter=jitter, max_delay=30.0)) == 30.0


def test_delay_reads_the_backoff_base_at_each_call(monkeypatch):
    monkeypatch.setattr(retry_module, "BASE_EXPONENTIAL_BACKOFF", 3.0)
    assert _calculate_delay(2, no_jitter()) == 9.0


# ---- retry engine ------------------------------------------------------------------------------------


def test_default_settings_make_one_attempt(log, sleeps):
    work = Flaky(ValueError("bad"))
    with pytest.raises(ValueError) as info:
        run(_retry_async(work))
    assert work.calls == 1 and log.records == [] and sleeps == []
    assert info.value.__cause__ is None and info.value.__suppress_context__


def test_retries_with_backoff_then_gives_up(log, sleeps):
    errors = [ValueError(f"boom {i}") for i in range(4)]
    work = Flaky(*errors)
    with pytest.raises(ValueError) as info:
        run(_retry_async(work, retry_config=no_jitter(max_retries=3)))
    assert info.value is errors[3] and work.calls == 4
    assert sleeps == [1.0, 2.0, 4.0]
    assert log.messages == [
        "Function flaky failed on attempt 1/4. Retrying in 1.00 seconds. Error: boom 0",
        "Function flaky failed on attempt 2/4. Retrying in 2.00 seconds. Error: boom 1",
        "Function flaky failed on attempt 3/4. Retrying in 4.00 seconds. Error: boom 2",
    ]
    assert all(r.levelno == logging.WARNING and r.exc_info is None for r in log.records)


def test_success_after_retries(log, sleeps):
    work = Flaky(ValueError("a"), ValueError("b"), value=42)
    assert run(_retry_async(work, 1, key=2, retry_config=no_jitter(max_retries=3))) == 42
    assert work.calls == 3 and len(log.records) == 2 and sleeps == [1.0, 2.0]


def test_arguments_reach_every_attempt(sleeps):
    seen = []

    def work(*args, **kwargs):
        seen.append((args, kwargs))
        if len(seen) < 2:
            raise ValueError
        return "done"

    assert run(_retry_async(work, 1, 2, retry_config=no_jitter(max_retries=1), key="v")) == "done"
    assert seen == [((1, 2), {"key": "v"})] * 2


def test_not_implemented_is_never_retried_nor_translated(log, sleeps):
    raised = NotImplementedError("todo")
    translated = []
    config = no_jitter(max_retries=3, retry_on_exceptions=(NotImplementedError,),
                       error_translators=[lambda e: translated.append(e) or e])
    with pytest.raises(NotImplementedError) as info:
        run(_retry_async(Flaky(raised), retry_config=config))
    assert info.value is raised and not info.value.__suppress_context__
    assert translated == [] and log.records == [] and sleeps == []


def test_timeout_error_from_the_callable(sleeps):
    raised = TimeoutError("slow")
    work = Flaky(raised)
    with pytest.raises(TimeoutError) as info:
        run(_retry_async(work, retry_config=no_jitter(max_retries=2)))
    assert info.value is raised and work.calls == 1 and not info.value.__suppress_context__
    work = Flaky(TimeoutError("once"))
    assert run(_retry_async(work, retry_config=no_jitter(max_retries=2, non_retryable_exceptions=(KeyError,)))) == "ok"
    assert work.calls == 2


def test_empty_retry_on_raises_the_translated_first_failure(sleeps):
    original = KeyError("k")
    config = no_jitter(max_retries=3, retry_on_exceptions=(), error_translators=[lambda e: LookupError(f"t:{e}")])
    with pytest.raises(LookupError, match="t:'k'") as info:
        run(_retry_async(Flaky(original), retry_config=config))
    assert info.value.__cause__ is None and info.value.__suppress_context__
    assert info.value.__context__ is original
    assert sleeps == []


def test_error_as_raised_keeps_a_translated_error_retryable(log, sleeps):
    config = no_jitter(max_retries=2, retry_on_exceptions=(KeyError,),
                       error_translators=[lambda e: ValueError(f"translated {e.args[0]}")])
    assert run(_retry_async(Flaky(KeyError("one")), retry_config=config)) == "ok"
    assert log.messages == ["Function flaky failed on attempt 1/3. Retrying in 1.00 seconds. Error: translated one"]


def test_translator_giving_a_non_retryable_error(log, sleeps):
    config = no_jitter(max_retries=3, error_translators=[lambda e: TimeoutError("as timeout")])
    original = ValueError("v")
    with pytest.raises(TimeoutError, match="as timeout") as info:
        run(_retry_async(Flaky(original), retry_config=config))
    assert info.value.__cause__ is None and info.value.__context__ is original and info.value.__suppress_context__
    assert log.records == [] and sleeps == []


def test_translators_chain_and_a_raising_translator_stops_everything(log, sleeps):
    seen = []

    def first(e):
        seen.append(("first", e))
        return KeyError("from first")

    def second(e):
        seen.append(("second", e))
        return LookupError("from second")

    original = ValueError("v")
    with pytest.raises(LookupError, match="from second"):
        run(_retry_async(Flaky(original), retry_config=no_jitter(error_translators=[first, second])))
    assert seen[0] == ("first", original) and str(seen[1][1]) == "'from first'"

    def broken(e):
        raise RuntimeError("translator broke")

    never = []
    config = no_jitter(max_retries=3, error_translators=[broken, never.append])
    with pytest.raises(RuntimeError, match="translator broke") as info:
        run(_retry_async(Flaky(original), retry_config=config))
    assert info.value.__context__ is original and never == [] and log.records == []


def test_translator_results_are_raised_as_the_interpreter_raises(sleeps):
    def make(result):
        return no_jitter(error_translators=[lambda e: result])

    with pytest.raises(TypeError, match="exceptions must derive from BaseException"):
        run(_retry_async(Flaky(ValueError("v")), retry_config=make("not an exception")))
    with pytest.raises(KeyError) as info:
        run(_retry_async(Flaky(ValueError("v")), retry_config=make(KeyError)))
    assert info.value.args == () and info.value.__suppress_context__


def test_translation_tolerates_a_cyclic_context_chain(sleeps):
    first, second = ValueError("first"), KeyError("second")
    first.__context__, second.__context__ = second, first

    def work():
        raise first

    config = no_jitter(error_translators=[lambda e: LookupError("translated")])
    with pytest.raises(LookupError) as info:
        run(_retry_async(work, retry_config=config))
    assert info.value.__context__ is first


def test_giving_up_drops_the_callables_own_cause(sleeps):
    def work():
        raise ValueError("v") from KeyError("k")

    with pytest.raises(ValueError) as info:
        run(_retry_async(work))
    assert info.value.__cause__ is None and info.value.__suppress_context__


def test_base_exceptions_pass_through(sleeps):
    class Stop(BaseException):
        pass

    work = Flaky(Stop())
    with pytest.raises(Stop):
        run(_retry_async(work, retry_config=no_jitter(max_retries=3)))
    assert work.calls == 1 and sleeps == []


def test_overall_timeout_covers_the_backoff_sleep():
    work = Flaky(ValueError("v"), ValueError("w"))
    start = time.monotonic()
    with pytest.raises(TimeoutError):
        run(_retry_async(work, retry_config=RetryConfig(max_retries=3, timeout=0.2)))
    assert time.monotonic() - start < 0.9  # interrupted during the first one-second sleep
    assert work.calls == 1


def test_timeout_allows_a_quick_success():
    assert run(_retry_async(Flaky(value=3), retry_config=RetryConfig(timeout=5.0))) == 3


@pytest.mark.parametrize(
    "func,expected",
    [(lambda: None, None), (lambda: 5, 5), (lambda: asyncio.sleep(0, "slept"), "slept")],
)
def test_results_of_synchronous_callables(func, expected):
    assert run(_retry_async(func)) == expected


def test_awaiting_a_returned_future_counts_as_the_attempt(sleeps):
    calls = []

    def work():
        calls.append(1)
        future = asyncio.get_running_loop().create_future()
        if len(calls) == 1:
            future.set_exception(ValueError("in the future"))
        else:
            future.set_result("resolved")
        return future

    assert run(_retry_async(work, retry_config=no_jitter(max_retries=1))) == "resolved"
    assert len(calls) == 2


@pytest.mark.parametrize("make", [
    lambda f: functools.partial(f, 1),
    lambda f: type("Callable", (), {"__call__": staticmethod(lambda: f(1)), "__repr__": lambda self: "<obj>"})(),
])
def test_callable_without_a_name_is_retried_and_named_by_repr(make, log, sleeps):
    calls = []

    def work(x):
        calls.append(x)
        if len(calls) < 2:
            raise ValueError("first")
        return "second"

    func = make(work)
    assert run(_retry_async(func, retry_config=no_jitter(max_retries=1))) == "second"
    assert log.messages == [f"Function {func!r} failed on attempt 1/2. Retrying in 1.00 seconds. Error: first"]


def test_keyword_named_func_collides_before_any_attempt():
    work = Flaky()
    with pytest.raises(TypeError):
        run(_retry_async(work, func=1))
    with pytest.raises(TypeError):
        run(retry(work, func=1))
    with pytest.raises(TypeError):
        run(retry()(work)(func=1))
    with pytest.raises(TypeError):
        run(retry()(work)(retry_config=None))
    assert work.calls == 0


def test_internal_engine_functions_are_looked_up_at_call_time(monkeypatch, sleeps):
    calls = []
    real = retry_module._execute_with_retry

    def spy(func, config, /, *args, **kwargs):
        calls.append(config)
        return real(func, config, *args, **kwargs)

    monkeypatch.setattr(retry_module, "_execute_with_retry", spy)
    config = no_jitter()
    assert run(retry(Flaky(), retry_config=config)) == "ok"
    assert calls == [config]


# ---- the engine beside its Python form, when a read runs code that changes the config -------------------


def py_calculate_delay(attempt, config):
    delay = config.base_delay * retry_module.BASE_EXPONENTIAL_BACKOFF**attempt
    if config.jitter:
        delay = delay + delay * random.uniform(0, 0.25)
    return min(delay, config.max_delay)


async def py_process_retry_exception(exc, attempt, config, func, cause=None):
    def should_retry(exc, cause, config):
        never = config.non_retryable_exceptions
        if never and (isinstance(exc, never) or isinstance(cause, never)):
            return False
        if not config.retry_on_exceptions:
            return False
        return isinstance(exc, config.retry_on_exceptions) or isinstance(cause, config.retry_on_exceptions)

    if attempt == config.max_retries or not should_retry(exc, cause, config):
        raise exc from None
    max_attempts = config.max_retries + 1
    delay = retry_module._calculate_delay(attempt, config)
    retry_module.logger.warning(
        f"Function {func.__name__} failed on attempt {attempt + 1}/{max_attempts}. "
        f"Retrying in {delay:.2f} seconds. Error: {exc}"
    )
    await retry_module.asyncio.sleep(delay)


async def py_retry_async(func, *args, retry_config=None, **kwargs):
    config = retry_config or RetryConfig()
    if config.timeout is not None:
        return await retry_module.asyncio.wait_for(
            retry_module._execute_with_retry(func, config, *args, **kwargs), timeout=config.timeout
        )
    return await retry_module._execute_with_retry(func, config, *args, **kwargs)


def _cap_changed_by_the_jitter_read(native, log, monkeypatch):
    config = no_jitter(base_delay=8.0)
    with_colliding_dict(config, "jitter", lambda: config.__dict__.update(max_delay=2.0))
    return (_calculate_delay if native else py_calculate_delay)(0, config)


def _attempts_changed_by_the_retry_decision(native, log, monkeypatch):
    config = no_jitter(max_retries=1)
    with_colliding_dict(config, "non_retryable_exceptions", lambda: config.__dict__.update(max_retries=5))
    process = retry_module._process_retry_exception if native else py_process_retry_exception
    run(process(ValueError("boom"), 0, config, Flaky(), None))
    return log.warnings.pop()


def _timeout_changed_by_the_engine_call(native, log, monkeypatch):
    def execute(func, config, /, *args, **kwargs):  # a replaced engine that shortens the time-out
        config.timeout = 0.01
        return asyncio.sleep(0.5, "late")

    monkeypatch.setattr(retry_module, "_execute_with_retry", execute)
    entry = _retry_async if native else py_retry_async
    try:
        return run(entry(Flaky(), retry_config=RetryConfig(timeout=5.0)))
    except TimeoutError:
        return "TimeoutError"


@pytest.mark.parametrize(
    "scenario, expected",
    [
        (_cap_changed_by_the_jitter_read, 2.0),
        (_attempts_changed_by_the_retry_decision, "Function flaky failed on attempt 1/6. Retrying in 1.00 seconds. Error: boom"),
        (_timeout_changed_by_the_engine_call, "TimeoutError"),
    ],
)
def test_config_fields_are_read_where_python_reads_them(scenario, expected, log, sleeps, monkeypatch):
    # A read of one field runs the config's code (a key of another type in its dict compared with the name,
    # or a replaced engine function), which changes a field the retry reads after it.
    assert scenario(True, log, monkeypatch) == scenario(False, log, monkeypatch) == expected


# ---- retry -------------------------------------------------------------------------------------------


def test_decorator_on_a_coroutine_function(log, sleeps):
    calls = []

    @retry()
    async def fetch(x: int) -> int:
        """Fetches."""
        calls.append(x)
        raise ValueError("nope")

    assert inspect.iscoroutinefunction(fetch)
    assert fetch.__name__ == "fetch" and fetch.__doc__ == "Fetches." and fetch.__wrapped__.__name__ == "fetch"
    assert str(inspect.signature(fetch)) == "(x: int) -> int"
    with pytest.raises(ValueError) as info:
        run(fetch(1))
    assert calls == [1] and log.records == []
    assert info.value.__cause__ is None and info.value.__suppress_context__


def test_direct_mode_runs_nothing_until_awaited():
    work = Flaky()
    coro = retry(work, 1, retry_config=no_jitter())
    assert asyncio.iscoroutine(coro) and coro.__name__ == "async_wrapper"
    assert coro.__qualname__ == "retry.<locals>.async_wrapper"
    coro.close()
    assert work.calls == 0


def test_decorator_without_parentheses_binds_a_coroutine():
    async def work():
        return 1

    decorated = retry(work)
    assert asyncio.iscoroutine(decorated)
    decorated.close()


@pytest.mark.parametrize("make", [lambda c: retry(c), lambda c: retry(retry_config=c), lambda c: retry(c, retry_config=None)])
def test_decorator_uses_the_given_config(make, sleeps):
    config = no_jitter(max_retries=1)
    calls = []

    async def work():
        calls.append(1)
        if len(calls) % 2:
            raise ValueError("odd call")
        return "ok"

    decorated = make(config)(work)
    assert run(decorated()) == "ok"
    assert len(calls) == 2
    config.max_retries = 0  # shared, never copied: later changes apply
    with pytest.raises(ValueError):
        run(decorated())
    assert len(calls) == 3


@pytest.mark.parametrize("value", [5, "config", 2.5])
def test_a_first_argument_that_is_no_callable_nor_config(value):
    with pytest.raises(TypeError, match="expects a callable, a RetryConfig or None"):
        retry(value)


def test_overloads_are_registered():
    # In a fresh interpreter: typing keeps one process-wide registry, which other tests may clear.
    out = run_python(
        """
        import inspect, typing
        from tavo_core.retry import retry
        direct, decorating = typing.get_overloads(retry)
        assert inspect.iscoroutinefunction(direct)
        assert list(inspect.signature(direct).parameters) == ["func", "args", "retry_config", "kwargs"]
        assert list(inspect.signature(decorating).parameters) == ["config"]
        assert inspect.signature(decorating).parameters["config"].default is None
        assert direct.__qualname__ == decorating.__qualname__ == "retry"
        assert list(inspect.signature(retry).parameters) == ["func_or_config", "args", "retry_config", "kwargs"]
        """
    )
    assert out.returncode == 0


def test_decorated_synchronous_function_runs_on_the_default_portal(sleeps):
    threads = []

    @retry(no_jitter(max_retries=2))
    def compute(a, b=1):
        """Computes."""
        threads.append(threading.get_ident())
        if len(threads) < 2:
            raise ValueError("once")
        return a + b

    assert not inspect.iscoroutinefunction(compute)
    assert compute.__name__ == "compute" and compute.__doc__ == "Computes."
    assert compute.__wrapped__.__name__ == "compute"
    result = []
    caller = threading.Thread(target=lambda: result.append(compute(2, b=3)))
    caller.start()
    caller.join()
    assert result == [5]
    portal_thread = get_default_portal().call(lambda: threading.get_ident())
    assert set(threads) == {portal_thread}


def test_decorated_synchronous_failure_reaches_the_caller_after_the_retries(log, sleeps):
    errors = [ValueError(f"e{i}") for i in range(3)]
    work = iter(errors)

    @retry(no_jitter(max_retries=2))
    def always():
        raise next(work)

    with pytest.raises(ValueError) as info:
        always()
    assert info.value is errors[2]
    assert info.value.__cause__ is None
    assert len(log.records) == 2


def test_callable_object_with_async_call_takes_the_synchronous_path(sleeps):
    class Service:
        async def __call__(self, x):
            await asyncio.sleep(0)
            return threading.get_ident(), x

    wrapped = retry()(Service())
    assert not inspect.iscoroutinefunction(wrapped)
    thread, value = wrapped(9)
    assert value == 9 and thread != threading.get_ident()


def test_decorated_synchronous_function_returning_a_coroutine():
    @retry()
    def later():
        return asyncio.sleep(0, "awaited")

    assert later() == "awaited"


def test_nested_decorated_synchronous_functions_fall_back(logs):
    records = logs("tavo_core.concurrency")

    @retry()
    def inner(x):
        return x + 1

    @retry()
    def outer(x):
        return inner(x) * 2  # runs on the default portal's loop thread: a re-entrant call

    assert outer(1) == 4
    assert len(records.records) == 1 and "re-entrantly" in records.messages[0]
