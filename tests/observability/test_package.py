import json

from _subprocess import run_python

import tavo_core.observability as observability
import tavo_core.observability.component_io_capture as io
import tavo_core.observability.content_capture as cc
import tavo_core.observability.tracing as tracing

ALL = [
    "DEFAULT_MAX_ATTRIBUTE_BYTES", "CaptureDomain", "ComponentIOCaptureConfig", "ContentCaptureConfig",
    "SpanAttribute", "build_content_capture_accessors", "capture_content", "configure_component_io_capture",
    "get_component_io_capture_config", "get_registered_capture_domains", "get_tracer",
    "override_component_io_capture",
]


def test_all_lists_the_twelve_names_bound_to_their_home_objects():
    assert observability.__all__ == ALL
    assert observability.__doc__ == "Content-capture config primitives for TAVO Core."
    homes = {name: io for name in ALL if "component_io" in name or name == "ComponentIOCaptureConfig"}
    homes.update({name: tracing for name in ("SpanAttribute", "get_tracer")})
    for name in ALL:
        assert getattr(observability, name) is getattr(homes.get(name, cc), name), name
    public = [k for k in vars(observability) if not k.startswith("__")]
    assert sorted(public) == sorted(ALL + ["component_io_capture", "content_capture", "tracing"])
    namespace = {}
    exec("from tavo_core.observability import *", namespace)
    assert sorted(k for k in namespace if k != "__builtins__") == sorted(ALL)


def test_import_order_and_what_is_loaded():
    out = run_python(
        """
        import json, sys
        before = set(sys.modules)
        import tavo_core.observability.tracing
        from tavo_core.observability import get_registered_capture_domains
        loaded = [m for m in sys.modules if m not in before and m.startswith("tavo_core")]
        print(json.dumps({"loaded": loaded, "domains": get_registered_capture_domains()}))
        """
    ).stdout
    result = json.loads(out)
    assert result["domains"] == ["component_io_capture"]
    # sys.modules keeps modules in the order their initialisation finished.
    assert result["loaded"] == [
        "tavo_core",
        "tavo_core.observability.content_capture",
        "tavo_core.observability.component_io_capture",
        "tavo_core.observability.tracing",
        "tavo_core.observability",
    ]


def test_missing_opentelemetry_fails_the_package_but_keeps_the_capture_modules():
    out = run_python(
        """
        import sys
        sys.modules["opentelemetry"] = None  # as if the API were not installed
        for attempt in range(2):
            try:
                import tavo_core.observability
            except ImportError as e:
                print(type(e).__name__, "opentelemetry" in str(e))
        capture = sys.modules["tavo_core.observability.content_capture"]
        print(capture.get_registered_capture_domains(), "tavo_core.observability.component_io_capture" in sys.modules)
        """
    ).stdout.splitlines()
    assert out == [
        "ModuleNotFoundError True",
        "ModuleNotFoundError True",
        "[<CaptureDomain.COMPONENT_IO: 'component_io_capture'>] True",
    ]
