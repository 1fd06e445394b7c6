import enum
import sys

import pytest

from tavo_core.utils.binary_handler_factory import (
    BinaryHandlingStrategy,
    base64_handler,
    binary_handler_factory,
    hex_handler,
    show_size_handler,
    skip_handler,
)

# The package binds the factory function under the module's own name, so the module is taken from
# sys.modules rather than through the package attribute.
module = sys.modules["tavo_core.utils.binary_handler_factory"]


def test_module_contents():
    assert [k for k in vars(module) if not k.startswith("__")] == [
        "base64", "StrEnum", "Callable", "BinaryHandlingStrategy", "binary_handler_factory", "skip_handler",
        "base64_handler", "hex_handler", "show_size_handler",
    ]
    assert module.__doc__.startswith("Binary handler factory for handling binary data in various formats.")
    assert BinaryHandlingStrategy.__bases__ == (enum.StrEnum,)
    assert [(m.name, m.value) for m in BinaryHandlingStrategy] == [
        ("SKIP", "skip"), ("BASE64", "base64"), ("HEX", "hex"), ("SHOW_SIZE", "show_size")]
    assert BinaryHandlingStrategy.HEX == "hex" and str(BinaryHandlingStrategy.SHOW_SIZE) == "show_size"


@pytest.mark.parametrize(
    "member, handler",
    [
        (BinaryHandlingStrategy.SKIP, skip_handler),
        (BinaryHandlingStrategy.BASE64, base64_handler),
        (BinaryHandlingStrategy.HEX, hex_handler),
        (BinaryHandlingStrategy.SHOW_SIZE, show_size_handler),
    ],
)
def test_factory_returns_the_module_function(member, handler):
    assert binary_handler_factory(member) is handler
    assert binary_handler_factory(member.value) is handler
    assert binary_handler_factory(handling_type=member) is handler


@pytest.mark.parametrize("bad", ["HEX", "Hex", "size", "", None, 3])
def test_factory_refuses_anything_but_the_values(bad):
    with pytest.raises(ValueError):
        binary_handler_factory(bad)


def test_handlers_are_read_from_the_module_at_call_time(monkeypatch):
    replacement = lambda v: "replaced"  # noqa: E731
    monkeypatch.setattr(module, "hex_handler", replacement)
    assert binary_handler_factory("hex") is replacement


@pytest.mark.parametrize(
    "size, text",
    [(0, "0"), (1, "1"), (999, "999"), (1000, "1,000"), (1_000_000, "1,000,000")],
)
def test_show_size(size, text):
    assert show_size_handler(b"x" * size) == f"<Binary Data> (Size: {text} bytes)"


def test_encoders():
    assert base64_handler(b"") == "" and hex_handler(b"") == ""
    assert base64_handler(b"\xfb\xff\x00hello") == "+/8AaGVsbG8="
    assert hex_handler(b"\x00\xab\xff") == "00abff"
    assert base64_handler(bytearray(b"hi")) == "aGk=" and base64_handler(memoryview(b"hi")) == "aGk="
    assert skip_handler(b"anything") is None and skip_handler(object()) is None


@pytest.mark.parametrize(
    "handler, value",
    [(base64_handler, "text"), (hex_handler, 5), (show_size_handler, 5)],
)
def test_wrong_values_fail_in_the_called_operation(handler, value):
    with pytest.raises((TypeError, AttributeError)):
        handler(value)
