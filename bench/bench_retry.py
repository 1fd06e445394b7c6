"""The retry layer against a plain-Python twin written from the same description, same dependencies.

Cases (the success path: the first attempt succeeds, one shared RetryConfig with a time-out unset):
  retry_direct: `await retry(work, 1, retry_config=config)`;
  retry_decorated: `await decorated(1)` where `decorated = retry(config)(work)`;
  retry_direct_timeout: the direct form under a time-out, which adds asyncio.wait_for to every call.
Times are per awaited call, best of several rounds.
"""

import asyncio
import functools
import inspect
import random
import time
from typing import Any, Callable, TypeVar

from pydantic import BaseModel, Field, model_validator

from tavo_core.concurrency import syncify
from tavo_core.logging import LoggerManager
from tavo_core.retry import RetryConfig, retry
from _report import report

# ---- the plain-Python twin ------------------------------------------------------------------------

logger = LoggerManager().get_logger("bench.retry_twin")
T = TypeVar("T")
BASE_EXPONENTIAL_BACKOFF = 2.0


class PyRetryConfig(BaseModel):
    max_retries: int = Field(default=0, ge=0)
    base_delay: float = Field(default=1.0, gt=0.0)
    max_delay: float = Field(default=10.0, gt=0.0)
    jitter: bool = True
    timeout: float | None = Field(default=None, gt=0.0)
    retry_on_exceptions: tuple[type[Exception], ...] = (Exception,)
    non_retryable_exceptions: tuple[type[Exception], ...] = (TimeoutError,)
    error_translators: list[Callable[[Exception], Exception]] = Field(default_factory=list)

    @model_validator(mode="after")
    def validate_delay_constraints(self) -> "PyRetryConfig":
        if self.max_delay < self.base_delay:
            raise ValueError("The 'max_delay' parameter must be greater than or equal to 'base_delay'.")
        return self


def _calculate_delay(attempt: int, config: PyRetryConfig) -> float:
    delay = config.base_delay * (BASE_EXPONENTIAL_BACKOFF**attempt)
    if config.jitter:
        jitter_factor = random.uniform(0, 0.25)
        delay = delay + delay * jitter_factor
    return min(delay, config.max_delay)


async def _retry_async(func, *args, retry_config=None, **kwargs):
    config = retry_config if retry_config else PyRetryConfig()
    if config.timeout is not None:
        return await asyncio.wait_for(_execute_with_retry(func, config, *args, **kwargs), timeout=config.timeout)
    return await _execute_with_retry(func, config, *args, **kwargs)


async def _execute_with_retry(func, config, /, *args, **kwargs):
    max_attempts = config.max_retries + 1
    for attempt in range(max_attempts):
        try:
            result = func(*args, **kwargs)
            if inspect.isawaitable(result):
                return await result
            return result
        except (NotImplementedError, *config.non_retryable_exceptions):
            raise
        except Exception as exc:
            translated = exc
            for translator in config.error_translators:
                translated = translator(translated)
            await _process_retry_exception(translated, attempt, config, func, exc)


async def _process_retry_exception(exc, attempt, config, func, cause):
    def _should_retry_exception(exc, cause, config):
        if config.non_retryable_exceptions and (
            isinstance(exc, config.non_retryable_exceptions) or isinstance(cause, config.non_retryable_exceptions)
        ):
            return False
        if not config.retry_on_exceptions:
            return False
        return isinstance(exc, config.retry_on_exceptions) or isinstance(cause, config.retry_on_exceptions)

    if attempt == config.max_retries or not _should_retry_exception(exc, cause, config):
        raise exc from None
    max_attempts = config.max_retries + 1
    delay = _calculate_delay(attempt, config)
    logger.warning(
        f"Function {func.__name__} failed on attempt {attempt + 1}/{max_attempts}. "
        f"Retrying in {delay:.2f} seconds. Error: {exc}"
    )
    await asyncio.sleep(delay)


def py_retry(func_or_config=None, *args, retry_config=None, **kwargs):
    if callable(func_or_config) and not isinstance(func_or_config, PyRetryConfig):

        async def async_wrapper():
            return await _retry_async(func_or_config, *args, retry_config=retry_config, **kwargs)

        return async_wrapper()
    config = func_or_config

    def decorator(func):
        if asyncio.iscoroutinefunction(func):

            @functools.wraps(func)
            async def async_wrapper(*args, **kwargs):
                return await _retry_async(func, *args, retry_config=config, **kwargs)

            return async_wrapper

        @functools.wraps(func)
        def sync_wrapper(*args, **kwargs):
            return syncify(lambda: _retry_async(func, *args, retry_config=config, **kwargs))()

        return sync_wrapper

    return decorator


# ---- cases ----------------------------------------------------------------------------------------


async def work(value):
    return value


def direct_case(retry_fn, config, calls):
    async def run():
        start = time.perf_counter()
        for _ in range(calls):
            await retry_fn(work, 1, retry_config=config)
        return (time.perf_counter() - start) / calls

    return lambda: asyncio.run(run())


def decorated_case(retry_fn, config, calls):
    decorated = retry_fn(config)(work)

    async def run():
        start = time.perf_counter()
        for _ in range(calls):
            await decorated(1)
        return (time.perf_counter() - start) / calls

    return lambda: asyncio.run(run())




def main():
    config, py_config = RetryConfig(max_retries=3), PyRetryConfig(max_retries=3)
    report("retry_direct", direct_case(retry, config, 20_000), direct_case(py_retry, py_config, 20_000))
    report("retry_decorated", decorated_case(retry, config, 20_000), decorated_case(py_retry, py_config, 20_000))
    timed, py_timed = RetryConfig(max_retries=3, timeout=5.0), PyRetryConfig(max_retries=3, timeout=5.0)
    report("retry_direct_timeout", direct_case(retry, timed, 5_000), direct_case(py_retry, py_timed, 5_000))


if __name__ == "__main__":
    main()
