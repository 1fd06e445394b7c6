import asyncio
import json
from datetime import datetime

import pytest

from _event_consoles import color_console, plain_console, rendered

from tavo_core.constants import EventValueType
from tavo_core.event.handler import ConsoleEventHandler, console_event_handler
from tavo_core.event.handler.event_handler import DEFAULT_COLOR_MAP
from tavo_core.schema import Event

TS = datetime(2024, 1, 2, 3, 4, 5)


def run(coro):
    return asyncio.run(coro)


def handler_with(console, **kwargs):
    handler = ConsoleEventHandler(**kwargs)
    handler.console = console
    return handler


def test_module_contents():
    assert console_event_handler.__doc__.splitlines()[0] == "Defines an event handler class to print events to console."
    assert [n for n in vars(console_event_handler) if not n.startswith("__")] == [
        "Console", "BaseEventHandler", "Event", "ConsoleEventHandler"
    ]


def test_construction():
    from rich.console import Console

    handler = ConsoleEventHandler()
    assert handler.name == "ConsoleEventHandler"
    assert ConsoleEventHandler("").name == "ConsoleEventHandler"
    assert handler.color_map is DEFAULT_COLOR_MAP
    assert ConsoleEventHandler(color_map={}).color_map is DEFAULT_COLOR_MAP
    assert isinstance(handler.console, Console) and handler.console._highlight is False
    assert handler.console is not ConsoleEventHandler().console


@pytest.mark.parametrize(
    "event_type, color",
    [
        ("thinking", "bright_yellow"),
        ("thinking_start", "bright_yellow"),
        ("thinking_end", "bright_yellow"),
        ("activity", "bright_blue"),
        ("code_start", "bright_red"),
        ("reference", "bright_green"),
        ("status_end", "grey78"),
        ("response", "white"),
        ("other", "white"),
    ],
)
def test_json_line_in_type_color(event_type, color):
    console = color_console()
    ev = Event(value="hi 1 null", type=event_type, timestamp=TS)
    run(handler_with(console).emit(ev))
    assert console.file.getvalue() == rendered((ev.model_dump_json(), color))


def test_plain_output_is_one_json_line():
    console = plain_console()
    ev = Event(value="", timestamp=TS)
    run(handler_with(console).emit(ev))
    assert console.file.getvalue() == ev.model_dump_json() + "\n"


def test_own_color_map_only():
    console = color_console()
    handler = handler_with(console, color_map={"response": "green"})
    ev1 = Event(value="a", type="response", timestamp=TS)
    ev2 = Event(value="b", type="thinking", timestamp=TS)
    run(handler.emit(ev1))
    run(handler.emit(ev2))
    assert console.file.getvalue() == rendered((ev1.model_dump_json(), "green"), (ev2.model_dump_json(), "white"))


@pytest.mark.parametrize(
    "event_type, value_type, placeholder",
    [("response", EventValueType.BYTES, "bytes:<response_bytes>\\n"), ("RESPONSE", "image", "bytes:<response_image>\\n")],
)
def test_bytes_placeholder(event_type, value_type, placeholder):
    console = plain_console()
    ev = Event(value=b"\x00secret", type=event_type, value_type=value_type, timestamp=TS)
    run(handler_with(console).emit(ev))
    out = console.file.getvalue()
    assert f'"value":"{placeholder}"' in out
    assert json.loads(out)["value_type"] == EventValueType(value_type).value
    assert "AHNlY3JldA" not in out
    assert ev.value == b"\x00secret"


def test_markup_in_text_is_applied():
    console = color_console()
    ev = Event(value="[bold]loud[/bold]", timestamp=TS)
    run(handler_with(console).emit(ev))
    out = console.file.getvalue()
    assert "[bold]" not in out and "loud" in out
    assert "\x1b[1" in out


def test_invalid_markup_is_printed_as_written():
    console = color_console()
    ev = Event(value="model said [/x] here", type="thinking", timestamp=TS)
    run(handler_with(console).emit(ev))
    assert console.file.getvalue() == rendered((ev.model_dump_json(), "bright_yellow"))


def test_prints_only_when_awaited_and_after_close():
    console = plain_console()
    handler = handler_with(console)
    coro = handler.emit(Event(value="x", timestamp=TS))
    assert console.file.getvalue() == ""
    run(coro)
    assert console.file.getvalue().count("\n") == 1
    run(handler.close())
    run(handler.emit(Event(value="y", timestamp=TS)))
    assert console.file.getvalue().count("\n") == 2


def test_console_errors_propagate():
    class Broken:
        def print(self, *args, **kwargs):
            raise OSError("closed")

    handler = ConsoleEventHandler()
    handler.console = Broken()
    with pytest.raises(OSError, match="closed"):
        run(handler.emit(Event()))
