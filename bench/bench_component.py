"""Component.run against a plain-Python twin of the same run, with the same tracer, logging and Event.

Cases:
  B1 minimal run: no emitter, logger disabled, capture off, trivial main method;
  B2 run with an emitter holding one no-op async handler;
  B3 run with input and output capture on (three small kwargs).
Last, as a tracer provider cannot be unset:
  B4 the minimal run with an SDK tracer provider set (spans recorded, no processor); its floor is the
     span and the awaited main method alone, written in Python:
     `with tracer.start_as_current_span(name): return await main(**kwargs)`.
(That runs keep no memory is checked by tests/schema/test_component_run_leaks.py.)
"""

import asyncio
import logging
import time
from functools import lru_cache

from pydantic_core import to_json

from _report import report

from tavo_core.logging import LoggerManager
from tavo_core.observability import (
    SpanAttribute,
    get_component_io_capture_config,
    get_tracer,
    override_component_io_capture,
)
from tavo_core.schema.component import Component, main
from tavo_core.schema.event import Event
from tavo_core.schema.utils.main_method_resolver import MainMethodResolver

try:
    from tavo_core.event.event_emitter import EventEmitter
    from tavo_core.event.handler.event_handler import BaseEventHandler
except ImportError:  # the event package is not built yet: a duck-typed emitter does the same awaits
    EventEmitter = BaseEventHandler = None


class PyComponent:
    """The run path of Component, written in Python."""

    _default_log_level = logging.DEBUG

    @classmethod
    @lru_cache(maxsize=None)
    def get_main(cls):
        return MainMethodResolver(cls).resolve()

    @property
    def log_level(self):
        if not hasattr(self, "_log_level"):
            self._log_level = self.__class__._default_log_level
        return self._log_level

    @log_level.setter
    def log_level(self, level):
        self._log_level = level
        if hasattr(self, "_logger_instance"):
            self._logger_instance.setLevel(level)

    @property
    def _logger(self):
        if not hasattr(self, "_logger_instance"):
            logger = LoggerManager().get_logger(self.__class__.__name__)
            logger.setLevel(self.log_level)
            self._logger_instance = logger
        return self._logger_instance

    async def run(self, **kwargs):
        event_emitter = kwargs.get("event_emitter")
        should_log_io_event = self._logger.isEnabledFor(self.__class__._default_log_level)
        should_process_io_event = should_log_io_event or event_emitter is not None
        with get_tracer().start_as_current_span(self.__class__.__name__) as span:
            span.set_attribute(SpanAttribute.COMPONENT_NAME, self.__class__.__name__)
            io_capture_config = get_component_io_capture_config()
            self._capture_span_input(span, kwargs, io_capture_config)
            await self._emit_lifecycle_event(
                f"[Start {self.__class__.__name__!r}]",
                event_emitter,
                should_process=should_process_io_event,
                should_log=should_log_io_event,
            )
            output = await self._execute_main(**kwargs)
            await self._emit_lifecycle_event(
                f"[Finished {self.__class__.__name__!r}]",
                event_emitter,
                should_process=should_process_io_event,
                should_log=should_log_io_event,
            )
            self._capture_span_output(span, output, io_capture_config)
        return output

    async def _execute_main(self, **kwargs):
        main_method = self.get_main()
        if main_method:
            return await main_method(self, **kwargs)
        self._logger.warning("_run method is deprecated and will be removed in a future release.\n"
                             "Use the `@main` decorator instead.")
        return await self._run(**kwargs)

    def _capture_span_input(self, span, kwargs, config):
        if not config.capture_input:
            return
        captured_input = self._select_span_input(kwargs, config.capture_input)
        self._capture_span_content(span, SpanAttribute.COMPONENT_INPUT, captured_input, config)

    def _capture_span_output(self, span, output, config):
        if not config.capture_output:
            return
        self._capture_span_content(span, SpanAttribute.COMPONENT_OUTPUT, output, config)

    def _select_span_input(self, kwargs, selector):
        captured = {key: value for key, value in kwargs.items() if key != "event_emitter"}
        if not isinstance(selector, list):
            return captured
        raise NotImplementedError  # list selectors are not measured

    async def _emit_lifecycle_event(self, event_message, event_emitter, *, should_process, should_log):
        if not should_process:
            return
        await self._log_io_event(event_message, event_emitter, should_log=should_log)

    def _capture_span_content(self, span, attribute, content, config):
        try:
            serialized = self._serialize_trace_content(content)
            if len(serialized.encode("utf-8")) > config.max_attribute_bytes:
                raise ValueError("Serialized trace content exceeds the configured attribute size limit.")
        except Exception as exc:
            self._logger.warning(f"Skipping span content for {attribute!r}: {exc}.")
            return
        span.set_attribute(attribute, serialized)

    def _serialize_trace_content(self, content):
        return to_json(content).decode()

    async def _log_io_event(self, event_message, event_emitter=None, *, should_log=True):
        if not event_message:
            return
        if should_log:
            self._logger.log(self._default_log_level, event_message)
        if event_emitter:
            emit = event_emitter.emit
            event = Event(value=event_message)
            await emit(event)


class NativeEcho(Component):
    @main
    async def go(self, **kwargs):
        return 1


class PythonEcho(PyComponent):
    @main
    async def go(self, **kwargs):
        return 1


if BaseEventHandler is not None:

    class NoOpHandler(BaseEventHandler):
        async def emit(self, event):
            return None

    def make_emitter():
        return EventEmitter(handlers=[NoOpHandler()])

else:

    class DuckEmitter:
        async def emit(self, event):
            return None

    def make_emitter():
        return DuckEmitter()


def quiet(component):
    component.log_level = logging.INFO  # the DEBUG markers are not logged
    return component


async def timed(component, kwargs, n):
    run = component.run
    start = time.perf_counter()
    for _ in range(n):
        await run(**kwargs)
    return (time.perf_counter() - start) / n


class Floor:
    """The least a traced run does: one span around the awaited main method."""

    async def _main(self, **kwargs):
        return 1

    async def run(self, **kwargs):
        with get_tracer().start_as_current_span(self.__class__.__name__):
            return await self._main(**kwargs)


def compare(loop, name, kwargs, n=20000, floor=False):
    sides = [quiet(NativeEcho()), quiet(PythonEcho())] + ([Floor()] if floor else [])
    for side in sides:
        loop.run_until_complete(timed(side, kwargs, 2000))
    rounds = [lambda side=side: loop.run_until_complete(timed(side, kwargs, n)) for side in sides]
    report(name, rounds[0], rounds[1], floor_fn=rounds[2] if floor else None, floor_goal=1.05 if floor else None)


def bench():
    LoggerManager()  # configure logging once, outside the measurements
    loop = asyncio.new_event_loop()
    compare(loop, "B1 minimal run", {"x": 1})
    compare(loop, "B2 run with an emitter", {"x": 1, "event_emitter": make_emitter()})
    capture_kwargs = {"query": "what is tavo?", "top_k": 3, "filters": {"lang": "en"}}
    with override_component_io_capture({"capture_input": True, "capture_output": True}):
        compare(loop, "B3 run with input and output capture", capture_kwargs)

    from opentelemetry import trace
    from opentelemetry.sdk.trace import TracerProvider

    trace.set_tracer_provider(TracerProvider())
    compare(loop, "B4 minimal run, SDK tracer", {"x": 1}, floor=True)
    loop.close()


if __name__ == "__main__":
    bench()
