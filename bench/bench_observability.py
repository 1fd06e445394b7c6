"""The per-run observability calls (capture config, package tracer) against plain-Python twins."""

import threading
from contextlib import contextmanager
from contextvars import ContextVar
from importlib.metadata import PackageNotFoundError, version

from opentelemetry import trace

from _report import per_call, report
from tavo_core.observability import ComponentIOCaptureConfig, get_component_io_capture_config, get_tracer


def build_py_domain(default, name):
    current_config = default
    lock = threading.Lock()
    override_var = ContextVar(f"content_capture_{name}", default=None)

    def get():
        scoped = override_var.get()
        if scoped is not None:
            return scoped
        with lock:
            return current_config

    @contextmanager
    def override(config=None):
        token = override_var.set(default if config is None else config)
        try:
            yield
        finally:
            override_var.reset(token)

    get.override = override
    return get


py_get_config = build_py_domain(ComponentIOCaptureConfig(), "component_io_capture_py")

_tracer = None
_tracer_lock = threading.Lock()


def py_get_tracer():
    global _tracer
    if _tracer is not None:
        return _tracer
    with _tracer_lock:
        if _tracer is None:
            try:
                tracer_version = version("tavo-core")
            except PackageNotFoundError:
                tracer_version = "0.0.0"
            _tracer = trace.get_tracer("tavo-core", tracer_version)
    return _tracer


def case(name, native_fn, python_fn, number=1_000_000):
    report(name, per_call(native_fn, number), per_call(python_fn, number))


if __name__ == "__main__":
    get_tracer()
    py_get_tracer()
    case("get_component_io_capture_config", get_component_io_capture_config, py_get_config)
    scoped = ComponentIOCaptureConfig(capture_output=True)
    with get_component_io_capture_config.override(scoped), py_get_config.override(scoped):
        case("get_component_io_capture_config (scoped)", get_component_io_capture_config, py_get_config)
    case("get_tracer", get_tracer, py_get_tracer)
