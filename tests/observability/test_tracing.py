import importlib.metadata
import threading
import time
import types

import pytest
from opentelemetry import trace
from opentelemetry.sdk.trace import TracerProvider
from opentelemetry.sdk.trace.export import SimpleSpanProcessor
from opentelemetry.sdk.trace.export.in_memory_span_exporter import InMemorySpanExporter

import tavo_core.observability.tracing as tracing
from tavo_core.observability.tracing import SpanAttribute, get_tracer


@pytest.fixture
def exporter(monkeypatch):
    """An SDK provider with spans kept in memory, standing in for the one an application installs
    through the API (the process-wide provider itself is left alone)."""
    memory = InMemorySpanExporter()
    provider = TracerProvider()
    provider.add_span_processor(SimpleSpanProcessor(memory))
    monkeypatch.setattr(tracing, "trace", types.SimpleNamespace(get_tracer=provider.get_tracer))
    yield memory
    provider.shutdown()


@pytest.fixture
def fresh(monkeypatch):
    """No tracer made yet; the module's own names are replaced per test and put back afterwards."""
    monkeypatch.setattr(tracing, "_tracer", None)
    return monkeypatch


class RecordingLock:
    def __init__(self):
        self.lock = threading.Lock()
        self.entered = 0

    def __enter__(self):
        self.entered += 1
        return self.lock.__enter__()

    def __exit__(self, *exc):
        return self.lock.__exit__(*exc)


def counting_trace(calls, delay=0.0):
    def get(name, version):
        calls.append((name, version))
        time.sleep(delay)
        return trace.get_tracer(name, version)

    return types.SimpleNamespace(get_tracer=get)


def test_module_contents():
    assert [k for k in vars(tracing) if not k.startswith("__")] == [
        "threading", "PackageNotFoundError", "version", "trace", "_tracer", "_tracer_lock", "SpanAttribute",
        "get_tracer",
    ]
    assert tracing.__doc__.startswith("OpenTelemetry tracing helpers for TAVO Core.")
    assert tracing.__annotations__ == {"_tracer": trace.Tracer | None}
    assert type(tracing._tracer_lock) is type(threading.Lock())
    assert get_tracer.__doc__.startswith("Gets the TAVO Core tracer singleton.")
    assert get_tracer.__annotations__ == {"return": trace.Tracer}


def test_span_attribute_keys_are_plain_text():
    assert SpanAttribute.__bases__ == (object,)
    assert SpanAttribute.__doc__ == "Span attributes for TAVO Core component instrumentation."
    keys = {k: v for k, v in vars(SpanAttribute).items() if not k.startswith("__")}
    assert keys == {
        "COMPONENT_NAME": "tavo.component.name",
        "COMPONENT_INPUT": "tavo.component.input",
        "COMPONENT_OUTPUT": "tavo.component.output",
        "ERROR_TYPE": "error.type",
    }
    assert all(type(v) is str for v in keys.values())


def installed_version():
    """What the module reports: the distribution's version, "0.0.0" for a build run without one."""
    try:
        return importlib.metadata.version("tavo-core")
    except importlib.metadata.PackageNotFoundError:
        return "0.0.0"


def test_tracer_is_made_once_with_the_installed_version(fresh):
    calls = []
    fresh.setattr(tracing, "trace", counting_trace(calls))
    first = get_tracer()
    assert get_tracer() is first is tracing._tracer
    assert calls == [("tavo-core", installed_version())]


def test_missing_distribution_gives_version_zero(fresh):
    calls = []
    fresh.setattr(tracing, "trace", counting_trace(calls))

    def not_installed(name):
        raise importlib.metadata.PackageNotFoundError(name)

    fresh.setattr(tracing, "version", not_installed)
    get_tracer()
    assert calls == [("tavo-core", "0.0.0")]


def test_later_calls_neither_look_up_the_version_nor_lock(fresh):
    looked_up = []
    lock = RecordingLock()
    fresh.setattr(tracing, "_tracer_lock", lock)
    fresh.setattr(tracing, "version", lambda name: looked_up.append(name) or "1.2.3")
    tracer = get_tracer()
    assert (looked_up, lock.entered) == (["tavo-core"], 1)
    for _ in range(3):
        assert get_tracer() is tracer
    assert (looked_up, lock.entered) == (["tavo-core"], 1)


def test_failed_look_up_caches_nothing_and_releases_the_lock(fresh):
    attempts = []

    def flaky(name):
        attempts.append(name)
        if len(attempts) == 1:
            raise OSError("metadata unreadable")
        return "2.0"

    calls = []
    fresh.setattr(tracing, "version", flaky)
    fresh.setattr(tracing, "trace", counting_trace(calls))
    with pytest.raises(OSError, match="metadata unreadable"):
        get_tracer()
    assert tracing._tracer is None and not tracing._tracer_lock.locked()
    get_tracer()
    assert calls == [("tavo-core", "2.0")]


def test_replacing_the_cached_tracer_is_honoured(fresh):
    own = object()
    fresh.setattr(tracing, "_tracer", own)
    assert get_tracer() is own


def test_concurrent_first_calls_make_one_tracer(fresh):
    calls = []
    fresh.setattr(tracing, "trace", counting_trace(calls, delay=0.05))
    barrier = threading.Barrier(8)
    results = []

    def call():
        barrier.wait()
        results.append(get_tracer())

    threads = [threading.Thread(target=call) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(calls) == 1
    assert len(results) == 8 and all(r is results[0] for r in results)


def test_spans_reach_the_application_provider(fresh, exporter):
    with get_tracer().start_as_current_span("MyComponent") as span:
        span.set_attribute(SpanAttribute.COMPONENT_NAME, "MyComponent")
        span.set_attribute(SpanAttribute.ERROR_TYPE, "ValueError")
    (finished,) = exporter.get_finished_spans()
    assert finished.name == "MyComponent"
    assert dict(finished.attributes) == {"tavo.component.name": "MyComponent", "error.type": "ValueError"}
    assert finished.instrumentation_scope.name == "tavo-core"
    assert finished.instrumentation_scope.version == installed_version()
