import pytest
from opentelemetry.sdk.trace import TracerProvider
from opentelemetry.sdk.trace.export import SimpleSpanProcessor
from opentelemetry.sdk.trace.export.in_memory_span_exporter import InMemorySpanExporter


@pytest.fixture
def spans(monkeypatch):
    """Finished spans of component runs: a real SDK tracer behind the component module's `get_tracer`."""
    from tavo_core.schema import component as component_module

    exporter = InMemorySpanExporter()
    provider = TracerProvider()
    provider.add_span_processor(SimpleSpanProcessor(exporter))
    tracer = provider.get_tracer("tests")
    monkeypatch.setattr(component_module, "get_tracer", lambda: tracer)
    yield exporter
    provider.shutdown()


@pytest.fixture
def source_module(tmp_path):
    """`source_module(text)`: a new module made from `text` in a file, so `inspect` can read its source."""
    import importlib.util
    import itertools
    import textwrap

    counter = itertools.count()

    def load(text):
        name = f"user_module_{next(counter)}"
        path = tmp_path / f"{name}.py"
        path.write_text(textwrap.dedent(text))
        spec = importlib.util.spec_from_file_location(name, path)
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
        return module

    return load
