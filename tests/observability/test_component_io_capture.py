import contextvars
import threading

import pytest
from pydantic import ValidationError

from _subprocess import run_python

import tavo_core.observability.component_io_capture as io
from tavo_core.observability.component_io_capture import (
    ComponentIOCaptureConfig,
    configure_component_io_capture,
    get_component_io_capture_config,
    override_component_io_capture,
)
from tavo_core.observability.content_capture import (
    CaptureDomain,
    ContentCaptureConfig,
    _CONFIGURE_DOC,
    _DOMAIN_REGISTRY,
    _GET_DOC,
    _OVERRIDE_DOC,
    capture_content,
    get_registered_capture_domains,
)


def test_module_contents():
    assert [k for k in vars(io) if not k.startswith("__")] == [
        "CaptureDomain", "ContentCaptureConfig", "build_content_capture_accessors", "ComponentIOCaptureConfig",
        "configure_component_io_capture", "get_component_io_capture_config", "override_component_io_capture",
    ]
    assert io.__doc__.startswith("Opt-in config for Component.run() input/output span capture.")
    assert ComponentIOCaptureConfig.__bases__ == (ContentCaptureConfig,)
    assert ComponentIOCaptureConfig.__doc__.startswith(
        "Configuration for capturing Component.run() input/output on trace spans.")
    assert list(ComponentIOCaptureConfig.model_fields) == ["max_attribute_bytes", "capture_input", "capture_output"]


def test_default_right_after_import_and_registration():
    config = get_component_io_capture_config()
    assert (config.capture_input, config.capture_output, config.max_attribute_bytes) == (False, False, 65536)
    assert "component_io_capture" in get_registered_capture_domains()
    key = next(k for k in _DOMAIN_REGISTRY if k == "component_io_capture")
    assert key is CaptureDomain.COMPONENT_IO
    assert get_component_io_capture_config.override is override_component_io_capture


def test_accessor_names_and_documents_use_the_member_repr():
    assert configure_component_io_capture.__name__ == "configure_component_io_capture"
    assert get_component_io_capture_config.__name__ == "get_component_io_capture_config"
    assert override_component_io_capture.__name__ == "override_component_io_capture"
    member = CaptureDomain.COMPONENT_IO
    assert get_component_io_capture_config.__doc__ == _GET_DOC.format(name=member)
    assert configure_component_io_capture.__doc__ == _CONFIGURE_DOC.format(name=member)
    assert override_component_io_capture.__doc__ == _OVERRIDE_DOC.format(name=member)
    assert "<CaptureDomain.COMPONENT_IO: 'component_io_capture'>" in get_component_io_capture_config.__doc__


def test_configure_with_dict_and_reset_to_the_import_time_default():
    default = get_component_io_capture_config()
    configure_component_io_capture({"capture_output": True})
    config = get_component_io_capture_config()
    assert config.capture_output is True and config.capture_input is False
    assert isinstance(config, ComponentIOCaptureConfig)
    configure_component_io_capture(None)
    assert get_component_io_capture_config() is default


@pytest.mark.parametrize(
    "bad",
    [
        {"capture_input": ("a", "b")},
        {"capture_input": [1]},
        {"capture_input": "true"},
        {"capture_output": 1},
        {"capture_output": "True"},
        {"max_attribute_bytes": 0},
        {"capture_everything": True},
    ],
)
def test_rejected_dicts(bad):
    configure_component_io_capture({"capture_output": True})
    with pytest.raises(ValidationError):
        configure_component_io_capture(bad)
    assert get_component_io_capture_config().capture_output is True


def test_accepted_values():
    assert ComponentIOCaptureConfig(capture_input=[]).capture_input == []
    assert ComponentIOCaptureConfig(capture_input=["query", "top_k"]).capture_input == ["query", "top_k"]
    assert ComponentIOCaptureConfig(capture_input=True, max_attribute_bytes=1).capture_input is True
    config = ComponentIOCaptureConfig()
    with pytest.raises(ValidationError):
        config.capture_output = True


@pytest.mark.parametrize("value, given", [("on", "str"), (ContentCaptureConfig(), "ContentCaptureConfig")])
def test_wrong_kind_names_the_domain_class_first(value, given):
    message = f"config must be None, a dict, or a ComponentIOCaptureConfig, got {given}"
    with pytest.raises(TypeError) as info:
        configure_component_io_capture(value)
    assert str(info.value) == message
    with pytest.raises(TypeError) as info:
        with capture_content(component_io_capture=value):
            pass
    assert str(info.value) == message


def test_override_applies_in_this_context_only():
    seen = []
    with override_component_io_capture(ComponentIOCaptureConfig(capture_input=True)):
        assert get_component_io_capture_config().capture_input is True
        assert "content_capture_component_io_capture" in [v.name for v in contextvars.copy_context()]
        t = threading.Thread(target=lambda: seen.append(get_component_io_capture_config().capture_input))
        t.start()
        t.join()
    assert seen == [False]
    assert get_component_io_capture_config().capture_input is False


def test_capture_content_none_scopes_the_default_over_process_config():
    configure_component_io_capture({"capture_input": True, "capture_output": True})
    with capture_content(component_io_capture=None):
        config = get_component_io_capture_config()
        assert config.capture_input is False and config.capture_output is False
    assert get_component_io_capture_config().capture_output is True


def test_reload_fails_and_keeps_the_first_registration():
    out = run_python(
        """
        import importlib
        import tavo_core.observability.component_io_capture as io
        first = io.get_component_io_capture_config
        try:
            importlib.reload(io)
        except ValueError as e:
            print(e)
        from tavo_core.observability.content_capture import _DOMAIN_REGISTRY
        print(_DOMAIN_REGISTRY["component_io_capture"].override is first.override)
        """
    ).stdout.splitlines()
    assert out == [
        "content-capture domain <CaptureDomain.COMPONENT_IO: 'component_io_capture'> is already registered",
        "True",
    ]
