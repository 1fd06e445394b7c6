import asyncio
import gc
import json
import logging
import sys
import types

import pytest
from opentelemetry import trace

from tavo_core.event.event_emitter import EventEmitter
from tavo_core.event.handler.event_handler import BaseEventHandler
from tavo_core.observability import override_component_io_capture
from tavo_core.schema import component as component_module
from tavo_core.schema.component import Component, main
from tavo_core.schema.event import Event

from _subprocess import run_python


async def stream_values(emitter):
    await emitter.close()
    return [json.loads(text)["value"] async for text in emitter.stream()]


def levels(log):
    return [(r.levelno, r.getMessage()) for r in log.records]


class Reporter(Component):
    @main
    async def go(self, query, event_emitter=None):
        if event_emitter:
            await event_emitter.emit(Event(value=f"working on {query}"))
        return {"answer": query}


class Failing(BaseEventHandler):
    """A handler that fails on the event whose value is `fail_on`."""

    def __init__(self, fail_on):
        super().__init__()
        self.fail_on = fail_on

    async def emit(self, event):
        if event.value == self.fail_on:
            raise RuntimeError(f"handler failed on {event.value}")


def test_quiet_run_marks_nothing(spans, logs):
    log = logs("Reporter")
    component = Reporter()
    component.log_level = logging.INFO
    assert asyncio.run(component.run(query="q")) == {"answer": "q"}
    assert log.records == []
    [span] = spans.get_finished_spans()
    assert span.name == "Reporter"
    assert dict(span.attributes) == {"tavo.component.name": "Reporter"}
    assert span.status.is_ok


def test_emitter_receives_markers_around_the_main_methods_events(logs):
    log = logs("Reporter")
    component = Reporter()
    component.log_level = logging.INFO

    async def scenario():
        emitter = EventEmitter.with_stream_handler()
        result = await component.run(query="q", event_emitter=emitter)
        return result, await stream_values(emitter)

    result, values = asyncio.run(scenario())
    assert result == {"answer": "q"}
    assert values == ["[Start 'Reporter']", "working on q", "[Finished 'Reporter']"]
    assert log.records == []  # the logger is not enabled for DEBUG


def test_enabled_logger_logs_each_marker_before_emitting_it(logs):
    order = []

    class Recorder(BaseEventHandler):
        async def emit(self, event):
            order.append(("event", event.value))

    class Noting(logging.Handler):
        def emit(self, record):
            order.append(("log", record.levelno, record.getMessage()))

    class Logged(Reporter):
        pass

    logging.getLogger("Logged").addHandler(handler := Noting())
    try:
        asyncio.run(Logged().run(query="q", event_emitter=EventEmitter(handlers=[Recorder()])))
    finally:
        logging.getLogger("Logged").removeHandler(handler)
    assert order == [
        ("log", logging.DEBUG, "[Start 'Logged']"), ("event", "[Start 'Logged']"), ("event", "working on q"),
        ("log", logging.DEBUG, "[Finished 'Logged']"), ("event", "[Finished 'Logged']"),
    ]


def test_class_default_level_decides_marker_logging(logs):
    class Observable(Reporter):
        _default_log_level = logging.INFO

    log = logs("Observable")
    component = Observable()
    asyncio.run(component.run(query="q"))
    assert levels(log) == [(logging.INFO, "[Start 'Observable']"), (logging.INFO, "[Finished 'Observable']")]
    component.log_level = logging.WARNING
    asyncio.run(component.run(query="q"))
    assert len(log.records) == 2


def test_explicit_none_emitter_is_no_emitter_but_still_passed_on(logs):
    seen = []

    class Keen(Component):
        @main
        async def go(self, event_emitter):
            seen.append(event_emitter)

    log = logs("Keen")
    component = Keen()
    component.log_level = logging.INFO
    asyncio.run(component.run(event_emitter=None))
    assert seen == [None] and log.records == []


def test_false_emitter_processes_markers_but_receives_nothing(logs):
    class Empty:
        emitted = []

        def __len__(self):
            return 0

        async def emit(self, event):
            self.emitted.append(event)

    class Plain(Component):
        @main
        async def go(self, event_emitter):
            return "ok"

    log = logs("Plain")
    emitter = Empty()
    assert asyncio.run(Plain().run(event_emitter=emitter)) == "ok"
    assert emitter.emitted == []
    assert log.messages == ["[Start 'Plain']", "[Finished 'Plain']"]


def test_main_method_error_leaves_through_the_span(spans):
    class Broken(Component):
        @main
        async def go(self, event_emitter):
            raise ValueError("bad input")

    async def scenario():
        emitter = EventEmitter.with_stream_handler()
        with pytest.raises(ValueError, match="bad input") as info:
            await Broken().run(event_emitter=emitter)
        return info.value, await stream_values(emitter)

    error, values = asyncio.run(scenario())
    assert values == ["[Start 'Broken']"]
    assert error.__cause__ is None and error.__context__ is None
    [span] = spans.get_finished_spans()
    assert not span.status.is_ok
    assert [e.name for e in span.events] == ["exception"]
    assert span.events[0].attributes["exception.message"] == "bad input"
    assert trace.get_current_span() is trace.INVALID_SPAN


def test_component_without_a_main_method_raises_not_implemented(spans, logs):
    class Undeclared(Component):
        pass

    resolver_log = logs("MainMethodResolver.Undeclared")

    async def scenario():
        emitter = EventEmitter.with_stream_handler()
        for _ in range(2):
            with pytest.raises(NotImplementedError) as info:
                await Undeclared().run(event_emitter=emitter)
            assert info.value.args == ()
        return await stream_values(emitter)

    assert asyncio.run(scenario()) == ["[Start 'Undeclared']"] * 2
    assert [m.startswith("Using legacy _run method for Undeclared.") for m in resolver_log.messages] == [True]


def test_run_with_positional_arguments_fails_at_the_call():
    with pytest.raises(TypeError, match=r"Component.run\(\) takes 1 positional argument but 2 were given"):
        Reporter().run("q")


def test_main_method_refusing_an_argument_fails_after_the_start_marker():
    class Narrow(Component):
        @main
        async def go(self, query):
            return query

    async def scenario():
        emitter = EventEmitter.with_stream_handler()
        with pytest.raises(TypeError, match="unexpected keyword argument 'event_emitter'"):
            await Narrow().run(query="q", event_emitter=emitter)
        return await stream_values(emitter)

    assert asyncio.run(scenario()) == ["[Start 'Narrow']"]


def test_start_marker_failure_skips_the_main_method(spans):
    calls = []

    class Guarded(Component):
        @main
        async def go(self, event_emitter):
            calls.append("main")

    emitter = EventEmitter(handlers=[Failing("[Start 'Guarded']")])
    with pytest.raises(RuntimeError, match="handler failed on \\[Start 'Guarded'\\]"):
        asyncio.run(Guarded().run(event_emitter=emitter))
    assert calls == []
    assert len(spans.get_finished_spans()) == 1


def test_finish_marker_failure_loses_the_result(spans):
    calls = []

    class Lost(Component):
        @main
        async def go(self, event_emitter):
            calls.append("main")
            return "result"

    emitter = EventEmitter(handlers=[Failing("[Finished 'Lost']")])
    with override_component_io_capture({"capture_output": True}):
        with pytest.raises(RuntimeError, match="Finished"):
            asyncio.run(Lost().run(event_emitter=emitter))
    assert calls == ["main"]
    [span] = spans.get_finished_spans()
    assert "tavo.component.output" not in span.attributes


def test_result_is_the_main_methods_own_object():
    payload = {"big": [1, 2, 3]}

    class Same(Component):
        @main
        async def go(self):
            return payload

    with override_component_io_capture({"capture_output": True}):
        assert asyncio.run(Same().run()) is payload


def test_release_resources_does_nothing():
    assert asyncio.run(Reporter().release_resources()) is None


def test_module_names_are_read_at_every_run(monkeypatch):
    made = []

    class Recording(Event):
        def __init__(self, **data):
            made.append(data)
            super().__init__(**data)

    class Sink:
        async def emit(self, event):
            pass

    monkeypatch.setattr(component_module, "Event", Recording)
    asyncio.run(Reporter().run(query="q", event_emitter=Sink()))
    assert made == [{"value": "[Start 'Reporter']"}, {"value": "[Finished 'Reporter']"}]


# ---- the span context manager -------------------------------------------------------------------


class ExitRecorder:
    """A tracer whose span context managers record how they were left."""

    def __init__(self, tracer, suppress=False):
        self.tracer = tracer
        self.suppress = suppress
        self.exits = []

    def start_as_current_span(self, name):
        recorder = self

        class Scope:
            def __enter__(self):
                self.inner = recorder.tracer.start_as_current_span(name)
                return self.inner.__enter__()

            def __exit__(self, exc_type, exc, tb):
                recorder.exits.append((exc_type, exc))
                self.inner.__exit__(exc_type, exc, tb)
                return recorder.suppress

        return Scope()


@pytest.fixture
def exits(spans, monkeypatch):
    recorder = ExitRecorder(component_module.get_tracer())
    monkeypatch.setattr(component_module, "get_tracer", lambda: recorder)
    return recorder


def test_cancelled_main_method_closes_its_span(spans, exits):
    entered = asyncio.Event()

    class Slow(Component):
        @main
        async def go(self):
            entered.set()
            await asyncio.sleep(60)

    async def scenario():
        task = asyncio.create_task(Slow().run())
        await entered.wait()
        assert trace.get_current_span() is trace.INVALID_SPAN  # the task's context, not ours
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    asyncio.run(scenario())
    [(exc_type, exc)] = exits.exits
    assert exc_type is asyncio.CancelledError and isinstance(exc, asyncio.CancelledError)
    [span] = spans.get_finished_spans()
    assert span.name == "Slow" and span.end_time is not None


def test_closed_coroutine_closes_its_span(spans, exits):
    @types.coroutine
    def park():
        yield

    class Parked(Component):
        @main
        async def go(self):
            await park()

    coro = Parked().run()
    coro.send(None)  # parked inside the main method
    coro.close()
    [(exc_type, _)] = exits.exits
    assert exc_type is GeneratorExit
    assert len(spans.get_finished_spans()) == 1


def test_context_manager_that_suppresses_an_error(exits):
    exits.suppress = True

    class Swallowed(Component):
        @main
        async def go(self, event_emitter):
            raise ValueError("swallowed")

    # The error is gone; with no result bound the run fails as the same code in Python would.
    with pytest.raises(UnboundLocalError, match="'output'"):
        asyncio.run(Swallowed().run(event_emitter=None))

    # After the main method returned, a suppressed failure returns the result.
    emitter = EventEmitter(handlers=[Failing("[Finished 'Kept']")])

    class Kept(Component):
        @main
        async def go(self, event_emitter):
            return "kept"

    assert asyncio.run(Kept().run(event_emitter=emitter)) == "kept"


def _yields_once(log):
    log.append("enter")
    yield trace.INVALID_SPAN
    log.append("exit")


def _yields_twice(log):
    try:
        yield trace.INVALID_SPAN
        yield trace.INVALID_SPAN
    finally:
        log.append("closed")


def _never_yields(log):
    log.append("enter")
    return "done"
    yield


def _fails_on_exit(log):
    yield trace.INVALID_SPAN
    raise KeyError("exit")


@pytest.mark.parametrize("body", [_yields_once, _yields_twice, _never_yields, _fails_on_exit])
def test_generator_span_scope_behaves_as_a_with_statement(monkeypatch, body):
    """A generator-based span context manager is left exactly as `with` would leave it."""
    import contextlib

    def outcome(run):
        log = []

        class Tracer:
            @contextlib.contextmanager
            def start_as_current_span(self, name):
                yield from body(log)

        try:
            result = asyncio.run(run(Tracer()))
        except Exception as exc:
            ctx = exc.__context__
            return log, type(exc), str(exc), exc.__cause__, exc.__suppress_context__, type(ctx), getattr(ctx, "value", None)
        return log, result

    async def in_python(tracer):
        with tracer.start_as_current_span("Seen") as span:
            assert span is trace.INVALID_SPAN
            output = "done"
        return output

    class Seen(Component):
        @main
        async def go(self):
            return "done"

    def native(tracer):
        monkeypatch.setattr(component_module, "get_tracer", lambda: tracer)
        return Seen().run()

    assert outcome(native) == outcome(in_python)


def test_error_in_span_exit_is_chained_to_the_run_error(monkeypatch):
    class Scope:
        def __enter__(self):
            return trace.INVALID_SPAN

        def __exit__(self, exc_type, exc, tb):
            if exc is not None:
                raise KeyError("exit")

    class Tracer:
        def start_as_current_span(self, name):
            return Scope()

    monkeypatch.setattr(component_module, "get_tracer", lambda: Tracer())

    class Broken(Component):
        @main
        async def go(self):
            raise ValueError("main")

    with pytest.raises(KeyError) as info:
        asyncio.run(Broken().run())
    assert isinstance(info.value.__context__, ValueError)
    assert asyncio.run(Reporter().run(query=1)) == {"answer": 1}


def test_tracer_failure_means_no_span_and_no_marker(monkeypatch):
    def broken_tracer():
        raise LookupError("no tracer")

    monkeypatch.setattr(component_module, "get_tracer", broken_tracer)

    async def scenario():
        emitter = EventEmitter.with_stream_handler()
        with pytest.raises(LookupError):
            await Reporter().run(query="q", event_emitter=emitter)
        return await stream_values(emitter)

    assert asyncio.run(scenario()) == []


def test_nested_and_concurrent_runs_get_their_own_spans(spans):
    class Inner(Component):
        @main
        async def go(self, n):
            await asyncio.sleep(0)
            return n

    class Outer(Component):
        @main
        async def go(self, n):
            return await Inner().run(n=n)

    async def scenario():
        outer = Outer()
        return await asyncio.gather(*(outer.run(n=n) for n in range(3)))

    assert asyncio.run(scenario()) == [0, 1, 2]
    finished = spans.get_finished_spans()
    outers = {s.context.span_id: s for s in finished if s.name == "Outer"}
    inners = [s for s in finished if s.name == "Inner"]
    assert len(outers) == 3 and len(inners) == 3
    assert {s.parent.span_id for s in inners} == set(outers)


# ---- replaced members ---------------------------------------------------------------------------


def test_replaced_members_are_used(spans):
    calls = []

    class Custom(Component):
        @main
        async def go(self, x):
            calls.append(("main", x))
            return x

        async def _emit_lifecycle_event(self, event_message, event_emitter, *, should_process, should_log):
            calls.append(("marker", event_message, should_process, should_log))

        def _capture_span_input(self, span, kwargs, config):
            calls.append(("input", kwargs))

        def _capture_span_output(self, span, output, config):
            calls.append(("output", output))

    component = Custom()
    component.log_level = logging.INFO
    assert asyncio.run(component.run(x=1)) == 1
    assert calls == [("input", {"x": 1}), ("marker", "[Start 'Custom']", False, False), ("main", 1),
                     ("marker", "[Finished 'Custom']", False, False), ("output", 1)]


def test_replaced_log_io_event_and_execute_main(logs):
    calls = []

    class Custom(Component):
        async def _log_io_event(self, event_message, event_emitter=None, *, should_log=True):
            calls.append((event_message, should_log))

        async def _execute_main(self, **kwargs):
            calls.append(("execute", kwargs))
            return "executed"

    assert asyncio.run(Custom().run(a=1)) == "executed"
    assert calls == [("[Start 'Custom']", True), ("execute", {"a": 1}), ("[Finished 'Custom']", True)]


def test_instance_attributes_shadow_methods():
    class Plain(Component):
        @main
        async def go(self):
            return "main"

    component = Plain()

    async def replacement(**kwargs):
        return "instance"

    component._execute_main = replacement
    assert asyncio.run(component.run()) == "instance"


@pytest.mark.parametrize("extra", [{}, {1: "int key"}, {f"attr{i}": i for i in range(40)}],
                         ids=["plain", "non-string key", "large dict"])
def test_shadowing_set_during_a_run_is_seen_by_later_steps(extra):
    """The main method shadows the marker and capture methods on its instance: the rest of the run
    calls the instance's callables, as attribute look-ups at each step would."""
    calls = []

    async def emit_lifecycle(message, emitter, *, should_process, should_log):
        calls.append(message)

    def capture_output(span, output, config):
        calls.append(("output", output))

    class Shadowing(Component):
        @main
        async def go(self, event_emitter=None):
            self.__dict__.update(extra)
            self._emit_lifecycle_event = emit_lifecycle
            self._capture_span_output = capture_output
            return "out"

    class Sink:
        async def emit(self, event):
            calls.append(("emitted", event.value))

    component = Shadowing()
    component.__dict__.update(extra)
    assert asyncio.run(component.run(event_emitter=Sink())) == "out"
    assert calls == [("emitted", "[Start 'Shadowing']"), "[Finished 'Shadowing']", ("output", "out")]
    # With the shadowing in place from the start, no marker reaches the emitter.
    calls.clear()
    assert asyncio.run(component.run(event_emitter=Sink())) == "out"
    assert calls == ["[Start 'Shadowing']", "[Finished 'Shadowing']", ("output", "out")]


def test_get_main_override_returning_nothing_falls_back_to_run(logs):
    class Fallback(Component):
        @classmethod
        def get_main(cls):
            return None

        async def _run(self, **kwargs):
            return ("legacy", kwargs)

    log = logs("Fallback")
    assert asyncio.run(Fallback().run(a=1)) == ("legacy", {"a": 1})
    assert log.warnings == ["_run method is deprecated and will be removed in a future release.\n"
                            "Use the `@main` decorator instead."]


def test_members_called_directly():
    class Echo(Component):
        @main
        async def go(self, x):
            return x

    class Sink:
        def __init__(self):
            self.values = []

        async def emit(self, event):
            self.values.append(event.value)

    async def scenario():
        component, sink = Echo(), Sink()
        assert await component._execute_main(x=5) == 5
        await component._emit_lifecycle_event("skipped", sink, should_process=False, should_log=True)
        await component._emit_lifecycle_event("hello", sink, should_process=True, should_log=False)
        await component._log_io_event("", sink)
        await component._log_io_event("bye", sink, should_log=False)
        return sink.values

    assert asyncio.run(scenario()) == ["hello", "bye"]


def test_run_without_event_loop_driving():
    coro = Reporter().run(query="direct")
    with pytest.raises(StopIteration) as info:
        coro.send(None)
    assert info.value.value == {"answer": "direct"}


def test_repeated_runs_keep_references_flat():
    component = Reporter()
    component.log_level = logging.INFO
    query = object()

    class Sink:
        async def emit(self, event):
            pass

    sink = Sink()

    async def many(n):
        for _ in range(n):
            await component.run(query=query, event_emitter=sink)

    asyncio.run(many(100))
    gc.collect()
    before = [sys.getrefcount(component), sys.getrefcount(query), sys.getrefcount(sink)]
    asyncio.run(many(2000))
    gc.collect()
    after = [sys.getrefcount(component), sys.getrefcount(query), sys.getrefcount(sink)]
    assert after == before


def test_package_tracer_carries_the_spans():
    out = run_python("""
        import asyncio
        from opentelemetry import trace
        from opentelemetry.sdk.trace import TracerProvider
        from opentelemetry.sdk.trace.export import SimpleSpanProcessor
        from opentelemetry.sdk.trace.export.in_memory_span_exporter import InMemorySpanExporter
        from tavo_core.schema.component import Component, main

        exporter = InMemorySpanExporter()
        provider = TracerProvider()
        provider.add_span_processor(SimpleSpanProcessor(exporter))
        trace.set_tracer_provider(provider)

        class Retriever(Component):
            @main
            async def go(self):
                return 1

        asyncio.run(Retriever().run())
        [span] = exporter.get_finished_spans()
        print(span.name, span.instrumentation_scope.name, dict(span.attributes))
    """).stdout.strip().splitlines()[-1]
    assert out == "Retriever tavo-core {'tavo.component.name': 'Retriever'}"


def test_untraced_runs_then_tracing_configured_later():
    """Without a tracer provider the run's span is the no-op one, current during the main method and
    gone after it; a provider set later, or a patched proxy tracer, takes over at the next run."""
    out = run_python("""
        import asyncio
        from opentelemetry import trace
        from opentelemetry.sdk.trace import TracerProvider
        from opentelemetry.sdk.trace.export import SimpleSpanProcessor
        from opentelemetry.sdk.trace.export.in_memory_span_exporter import InMemorySpanExporter
        from tavo_core.schema.component import Component, main

        seen = []

        class Retriever(Component):
            @main
            async def go(self):
                seen.append(trace.get_current_span())
                if len(seen) == 1:
                    raise ValueError("untraced failure")
                return len(seen)

        async def scenario():
            try:
                await Retriever().run()
            except ValueError as exc:
                print("| raised", exc)
            print("| after", trace.get_current_span() is trace.INVALID_SPAN)
            print("| untraced", await Retriever().run(), type(seen[-1]).__name__, seen[-1].get_span_context().is_valid)

            patched = []
            original = trace.ProxyTracer.start_as_current_span
            def start(self, *args, **kwargs):
                patched.append(args)
                return original(self, *args, **kwargs)
            trace.ProxyTracer.start_as_current_span = start
            await Retriever().run()
            trace.ProxyTracer.start_as_current_span = original
            print("| patched", patched)

            exporter = InMemorySpanExporter()
            provider = TracerProvider()
            provider.add_span_processor(SimpleSpanProcessor(exporter))
            trace.set_tracer_provider(provider)
            print("| traced", await Retriever().run(), seen[-1].get_span_context().is_valid)
            print("| spans", [span.name for span in exporter.get_finished_spans()])

        asyncio.run(scenario())
    """).stdout.splitlines()
    assert [line[2:] for line in out if line.startswith("| ")] == [
        "raised untraced failure",
        "after True",
        "untraced 2 NonRecordingSpan False",
        "patched [('Retriever',)]",
        "traced 4 True",
        "spans ['Retriever']",
    ]


def test_members_replaced_after_runs_are_used_from_then_on():
    class Base(Component):
        @main
        async def go(self):
            return "main"

    class Leaf(Base):
        pass

    async def replaced(self, **kwargs):
        return "replaced"

    component = Leaf()
    assert asyncio.run(component.run()) == "main"
    Base._execute_main = replaced  # a change to a base reaches the subclass
    assert asyncio.run(component.run()) == "replaced"
    del Base._execute_main
    assert asyncio.run(component.run()) == "main"
    component._execute_main = lambda **kwargs: replaced(component)
    assert asyncio.run(component.run()) == "replaced"


# ---- Python code run by a step of the run --------------------------------------------------------
#
# Each case runs a component whose run is the native one beside the same component whose run is the
# plain Python below, and compares what they do. Python code runs inside a look-up (a dict key of
# another type whose hash is a member's name), a property or a truth test, and changes the instance
# or its class: what a step found before it must not decide a step after it.


class PyRun(Component):
    """`run` and the members it calls, written in Python: the twin the native ones are held against."""

    async def run(self, **kwargs):
        event_emitter = kwargs.get("event_emitter")
        should_log_io_event = self._logger.isEnabledFor(self.__class__._default_log_level)
        should_process_io_event = should_log_io_event or event_emitter is not None
        with component_module.get_tracer().start_as_current_span(self.__class__.__name__) as span:
            span.set_attribute(component_module.SpanAttribute.COMPONENT_NAME, self.__class__.__name__)
            io_capture_config = component_module.get_component_io_capture_config()
            self._capture_span_input(span, kwargs, io_capture_config)
            await self._emit_lifecycle_event(f"[Start {self.__class__.__name__!r}]", event_emitter,
                                             should_process=should_process_io_event, should_log=should_log_io_event)
            output = await self._execute_main(**kwargs)
            await self._emit_lifecycle_event(f"[Finished {self.__class__.__name__!r}]", event_emitter,
                                             should_process=should_process_io_event, should_log=should_log_io_event)
            self._capture_span_output(span, output, io_capture_config)
        return output

    async def _execute_main(self, **kwargs):
        main_method = self.get_main()
        if main_method:
            return await main_method(self, **kwargs)
        self._logger.warning("_run method is deprecated and will be removed in a future release.\n"
                             "Use the `@main` decorator instead.")
        return await self._run(**kwargs)

    async def _emit_lifecycle_event(self, event_message, event_emitter, *, should_process, should_log):
        if not should_process:
            return
        await self._log_io_event(event_message, event_emitter, should_log=should_log)

    async def _log_io_event(self, event_message, event_emitter=None, *, should_log=True):
        if not event_message:
            return
        if should_log:
            self._logger.log(self._default_log_level, event_message)
        if event_emitter:
            emit = event_emitter.emit
            await emit(component_module.Event(value=event_message))


def colliding(name, action):
    """A key class whose instances hash as `name`: looking `name` up in a dict that holds one compares
    them, which runs `action` once after `Key.armed` is set."""

    class Key:
        armed = False

        def __hash__(self):
            return hash(name)

        def __eq__(self, other):
            if Key.armed:
                Key.armed = False
                action()
            return False

    return Key


async def _instance_answer(**kwargs):
    return "instance"


def _quiet(base):
    class C(base):
        @main
        async def go(self):
            return "main"

    component = C()
    component.log_level = logging.INFO
    return component


def _instance_key(name):
    def scenario(base, log):
        # The look-up of `name` in the instance dict makes an instance attribute `_execute_main`.
        component = _quiet(base)
        Key = colliding(name, lambda: component.__dict__.__setitem__("_execute_main", _instance_answer))
        component.__dict__ = {Key(): 0, **component.__dict__}
        Key.armed = True
        return [asyncio.run(component.run()), asyncio.run(component.run())]

    return scenario


def _class_key_while_members_are_checked(base, log):
    # The first look-up of `get_main` on the class replaces the class's `_execute_main`. When that
    # look-up runs is up to the method caches (the interpreter's and the component's): the run after
    # it is compared.
    async def replaced(self, **kwargs):
        return "replaced"

    holder = {}
    Key = colliding("get_main", lambda: setattr(holder["cls"], "_execute_main", replaced))

    class C(base):
        vars()[Key()] = 0

        @main
        async def go(self):
            return "main"

    holder["cls"] = C
    component = C()
    component.log_level = logging.INFO
    Key.armed = True
    asyncio.run(component.run())
    return [asyncio.run(component.run())]


def _capture_setting_read(base, log):
    # Reading the capture setting makes an instance attribute `_execute_main`.
    component = _quiet(base)

    class Config:
        max_attribute_bytes = 100
        capture_output = False

        @property
        def capture_input(self):
            component._execute_main = _instance_answer
            return False

    original = component_module.get_component_io_capture_config
    component_module.get_component_io_capture_config = Config
    try:
        return [asyncio.run(component.run())]
    finally:
        component_module.get_component_io_capture_config = original


def _should_process_tested(base, log):
    # The logger's verdict is an object whose truth test is counted; its second test makes an
    # instance attribute `_log_io_event`.
    class Verdict:
        tests = 0

        def __bool__(self):
            Verdict.tests += 1
            if Verdict.tests == 2:
                async def replaced(message, emitter=None, *, should_log=True):
                    log.append(("replaced", message))

                component._log_io_event = replaced
            return True

    class VerdictLogger(logging.Logger):
        def isEnabledFor(self, level):
            return Verdict()

    component = _quiet(base)
    component._logger = VerdictLogger("verdict")
    log.append(("result", asyncio.run(component.run())))
    log.append(("tests", Verdict.tests))
    return log


def _log_level_read(base, log):
    # The look-up of `_default_log_level` in the instance dict gives the logger another `log`: the
    # marker being logged goes to the method looked up before it, the next one to the new one.
    class C(base):
        @main
        async def go(self):
            return "main"

    class Noting(logging.Handler):
        def emit(self, record):
            log.append(("logged", record.getMessage()))

    component = C()
    logger = component._logger
    logger.addHandler(handler := Noting())
    Key = colliding("_default_log_level",
                    lambda: setattr(logger, "log", lambda level, message: log.append(("replaced", message))))
    component.__dict__ = {Key(): 0, **component.__dict__}
    Key.armed = True
    try:
        asyncio.run(component.run())
    finally:
        logger.removeHandler(handler)
        vars(logger).pop("log", None)
    return log


def _class_level_read(base, log):
    # The first look-up of `_default_log_level` on the class gives the logger another `isEnabledFor`:
    # the run asks the method looked up before it, and the next run the new one.
    holder = {}

    def replace():
        holder["logger"].isEnabledFor = lambda level: log.append("asked") or True

    Key = colliding("_default_log_level", replace)

    class C(base):
        vars()[Key()] = 0

        @main
        async def go(self):
            return "main"

    component = C()
    component.log_level = logging.INFO
    holder["logger"] = logger = component._logger
    Key.armed = True
    try:
        asyncio.run(component.run())
        log.append("second run")
        asyncio.run(component.run())
    finally:
        vars(logger).pop("isEnabledFor", None)
    return log


def _name_read_for_the_span(base, log):
    # Reading the class's name (a property of its metaclass) gives the tracer another
    # `start_as_current_span`: the span is started by the method looked up before the name was read.
    import contextlib

    class Tracer:
        def start_as_current_span(self, name):
            log.append(("tracer's", name))
            return contextlib.nullcontext(trace.INVALID_SPAN)

    def replaced(name):
        log.append(("replaced", name))
        return contextlib.nullcontext(trace.INVALID_SPAN)

    tracer, armed = Tracer(), []

    class Meta(type(base)):
        @property
        def __name__(cls):
            if armed:
                armed.pop()
                tracer.start_as_current_span = replaced
            return "Named"

    class C(base, metaclass=Meta):
        @main
        async def go(self):
            return "main"

    component = C()
    component.log_level = logging.INFO
    component._logger  # made before the name is watched
    original = component_module.get_tracer
    component_module.get_tracer = lambda: tracer
    try:
        armed.append(True)
        asyncio.run(component.run())
        asyncio.run(component.run())
    finally:
        component_module.get_tracer = original
    return log


def _lookups_counted(base, log):
    # Keys that only count their comparisons: each look-up of a member's name in the instance dict
    # compares once, so the counts are the look-ups made, the logger's first use included.
    counts = dict.fromkeys(["_logger_instance", "_capture_span_input", "_emit_lifecycle_event", "_execute_main",
                            "get_main", "_capture_span_output"], 0)

    def key(name):
        class Key:
            def __hash__(self):
                return hash(name)

            def __eq__(self, other):
                counts[name] += 1
                return False

        return Key()

    component = _quiet(base)
    component.__dict__ = {**{key(name): 0 for name in counts}, **component.__dict__}
    asyncio.run(component.run())
    asyncio.run(component.run())
    return counts


@pytest.mark.parametrize(
    "scenario",
    [
        _lookups_counted,
        _instance_key("_emit_lifecycle_event"),  # a step before the main method looks it up
        _instance_key("_log_io_event"),  # no step looks it up: nothing changes
        _class_key_while_members_are_checked,
        _capture_setting_read,
        _should_process_tested,
        _log_level_read,
        _class_level_read,
        _name_read_for_the_span,
    ],
    ids=["look-ups-counted", "instance-key-looked-up", "instance-key-never-looked-up", "class-key", "capture-setting",
         "should-process", "log-level", "class-level", "span-name"],
)
@pytest.mark.filterwarnings("ignore:non-string key in the __dict__:RuntimeWarning")
def test_changes_made_by_python_code_within_a_run_are_seen_as_python_sees_them(scenario):
    assert scenario(Component, []) == scenario(PyRun, [])
