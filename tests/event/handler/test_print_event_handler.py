import asyncio
import types
from datetime import datetime

import pytest
from rich.panel import Panel
from rich.style import Style

from _event_consoles import color_console, plain_console, rendered

from tavo_core.constants import EventLevel, EventType, EventTypeSuffix
from tavo_core.event.handler import PrintEventHandler, print_event_handler
from tavo_core.event.handler.event_handler import DEFAULT_COLOR_MAP
from tavo_core.schema import Event

TS = datetime(2024, 1, 2, 3, 4, 5)


def run(coro):
    return asyncio.run(coro)


def panel(text):
    rule = "─" * (len(text) + 10)
    return f"╭{rule}╮\n│     {text}     │\n╰{rule}╯\n"


def color_panel(text, color):
    style = Style(color=color, bold=True)
    return Panel.fit(text, style=style, border_style=style, padding=(0, 5))


def emit_all(handler, *events):
    async def main():
        for ev in events:
            await handler.emit(ev)

    run(main())
    return handler.console.file.getvalue()


@pytest.fixture
def plain():
    handler = PrintEventHandler()
    handler.console = plain_console()
    return handler


@pytest.fixture
def colored():
    handler = PrintEventHandler()
    handler.console = color_console()
    return handler


def test_module_contents():
    assert print_event_handler.__doc__.splitlines()[0] == (
        "Defines an event handler class to print events with human readable format."
    )
    assert [n for n in vars(print_event_handler) if not n.startswith("__")] == [
        "Any", "Console", "Panel", "Style", "EventType", "EventTypeSuffix", "BaseEventHandler", "Event",
        "PrintEventHandler",
    ]


def test_construction():
    handler = PrintEventHandler()
    assert (handler.name, handler.padding_char) == ("PrintEventHandler", "=")
    assert handler.color_map is DEFAULT_COLOR_MAP
    assert PrintEventHandler("", {}).color_map is DEFAULT_COLOR_MAP
    assert PrintEventHandler("", {}).name == "PrintEventHandler"
    assert PrintEventHandler(padding_char="-").padding_char == "-"
    assert handler.console._highlight is False


@pytest.mark.parametrize(
    "timestamp, shown",
    [(TS, "2024-01-02 03:04:05"), (datetime(2024, 1, 2, 3, 4, 5, 60), "2024-01-02 03:04:05.000060")],
)
def test_status_line(plain, timestamp, shown):
    out = emit_all(plain, Event(type="status", value="working", timestamp=timestamp, level=EventLevel.WARN))
    assert out == f"[WARN][{shown}] working\n"


def test_status_line_has_no_color(colored):
    out = emit_all(colored, Event(type="status", value="x", timestamp=TS))
    assert out == "[INFO][2024-01-02 03:04:05] x\n"


def test_status_with_bytes_and_map(plain):
    out = emit_all(
        plain,
        Event(type="status", value=b"\x00", timestamp=TS),
        Event(type="status", value={"a": 1}, timestamp=TS),
    )
    assert out == "[INFO][2024-01-02 03:04:05] bytes:<status_bytes>\n\n[INFO][2024-01-02 03:04:05] {'a': 1}\n"


def test_running_text_continues_the_line(plain):
    out = emit_all(
        plain,
        Event(value="Hel", timestamp=TS),
        Event(value="lo", timestamp=TS),
        Event(type="status", value="s", timestamp=TS),
        Event(value="more", timestamp=TS),
        Event(type="thinking_start", timestamp=TS),
    )
    assert out == "Hello[INFO][2024-01-02 03:04:05] s\nmore\n" + panel("THINKING START")


def test_running_text_colors(colored):
    out = emit_all(colored, Event(value="Hel", timestamp=TS), Event(value="lo", type="code", timestamp=TS))
    assert out == rendered(("Hel", Style(color="white")), ("lo", Style(color="bright_red")), end="")


def test_response_bytes(plain):
    assert emit_all(plain, Event(value=b"\x01", timestamp=TS)) == "bytes:<response_bytes>\n"


def test_thinking_block(colored):
    out = emit_all(
        colored,
        Event(type="thinking_start", value="ignored", timestamp=TS),
        Event(type="thinking", value="deep thought", timestamp=TS),
        Event(type="thinking_end", timestamp=TS),
    )
    expected = color_console()
    expected.print()
    expected.print(color_panel("THINKING START", "bright_yellow"))
    expected.print("deep thought", end="", style=Style(color="bright_yellow"))
    expected.print()
    expected.print(color_panel("THINKING END", "bright_yellow"))
    assert out == expected.file.getvalue()
    assert "ignored" not in out


@pytest.mark.parametrize(
    "event_type, text",
    [
        ("my_step_end", "MY STEP END"),
        ("_start", "START"),
        ("status_start", "STATUS START"),
        ("activity_end", "ACTIVITY END"),
    ],
)
def test_block_panels(plain, event_type, text):
    assert emit_all(plain, Event(type=event_type, timestamp=TS)) == "\n" + panel(text)


def test_block_panel_colors(colored):
    out = emit_all(colored, Event(type="my_step_end", timestamp=TS), Event(type="status_start", timestamp=TS))
    expected = color_console()
    expected.print()
    expected.print(color_panel("MY STEP END", "white"))
    expected.print()
    expected.print(color_panel("STATUS START", "grey78"))
    assert out == expected.file.getvalue()


def test_panel_widths(plain):
    out = emit_all(plain, Event(type="activity", value={}, timestamp=TS))
    assert out.splitlines()[1] == "╭" + "─" * 18 + "╮"
    plain.console.file.truncate(0)
    plain.console.file.seek(0)
    out = emit_all(plain, Event(type="abcdefghijk_end", timestamp=TS))
    assert out.splitlines()[1] == "╭" + "─" * 25 + "╮"  # "ABCDEFGHIJK END" is 15 characters


def test_activity(plain, colored):
    ev = Event(type="activity", value={"tool": "search", "query": "weather"}, timestamp=TS)
    assert emit_all(plain, ev) == "\n" + panel("ACTIVITY") + ">>> tool: search\n>>> query: weather\n"
    expected = color_console()
    expected.print()
    expected.print(color_panel("ACTIVITY", "bright_blue"))
    expected.print(">>> tool: search", style=Style(color="bright_blue"))
    expected.print(">>> query: weather", style=Style(color="bright_blue"))
    assert emit_all(colored, ev) == expected.file.getvalue()


def test_activity_with_text_fails_after_the_panel(plain):
    with pytest.raises(AttributeError, match="items"):
        emit_all(plain, Event(type="activity", value="not a map", timestamp=TS))
    assert plain.console.file.getvalue() == "\n" + panel("ACTIVITY")


@pytest.mark.parametrize("event_type", ["STATUS", "restart", "Activity"])
def test_other_types_are_running_text(plain, event_type):
    assert emit_all(plain, Event(type=event_type, value="t", timestamp=TS)) == "t"


def test_own_color_map(colored):
    colored.color_map = {"thinking": "green"}
    out = emit_all(colored, Event(type="thinking", value="a", timestamp=TS), Event(type="code", value="b", timestamp=TS))
    assert out == rendered(("a", Style(color="green")), ("b", Style(color="white")), end="")


def test_padding_char_changes_nothing():
    outputs = set()
    for char in ("=", "-", "#"):
        handler = PrintEventHandler(padding_char=char)
        handler.console = plain_console()
        outputs.add(emit_all(handler, Event(type="code_start", timestamp=TS), Event(type="code", value="x", timestamp=TS)))
    assert len(outputs) == 1


def test_valid_markup_is_applied(plain):
    assert emit_all(plain, Event(value="[bold]b[/bold] [red]r[/]", timestamp=TS)) == "b r"


@pytest.mark.parametrize(
    "event, expected",
    [
        (Event(value="a [/x] b", timestamp=TS), "a [/x] b"),
        (Event(type="status", value="a [/x] b", timestamp=TS), "[INFO][2024-01-02 03:04:05] a [/x] b\n"),
        (Event(type="activity", value={"k": "[/x]"}, timestamp=TS), "\n" + panel("ACTIVITY") + ">>> k: [/x]\n"),
        (Event(type="[/x]_start", timestamp=TS), "\n" + panel("[/X] START")),
    ],
)
def test_invalid_markup_is_printed_as_written(plain, event, expected):
    assert emit_all(plain, event) == expected


def test_bad_color_propagates(plain):
    plain.color_map = {"code": "no-such-color"}
    with pytest.raises(Exception, match="no-such-color"):
        emit_all(plain, Event(type="code", value="x", timestamp=TS))


def test_prints_only_when_awaited_and_after_close(plain):
    coro = plain.emit(Event(value="x", timestamp=TS))
    assert plain.console.file.getvalue() == ""
    run(coro)
    run(plain.close())
    assert emit_all(plain, Event(value="y", timestamp=TS)) == "xy"


async def _python_emit(self, event):
    repr_event = self._get_repr_event(event)
    if repr_event.type == EventType.STATUS:
        self.console.print(f"[{repr_event.level.name}][{repr_event.timestamp}] {repr_event.value}")
    elif repr_event.type == EventType.ACTIVITY:
        self._print_activity(repr_event.value)
    elif repr_event.type.endswith(EventTypeSuffix.START) or repr_event.type.endswith(EventTypeSuffix.END):
        self._print_start_end(repr_event.type)
    else:
        style = Style(color=self._get_rich_color(repr_event.type))
        self.console.print(repr_event.value, end="", style=style)


def _python_print_activity(self, activity):
    color = self._get_rich_color(EventType.ACTIVITY)
    panel = self._create_separator_panel(EventType.ACTIVITY, color)
    self.console.print()
    self.console.print(panel)
    for key, value in activity.items():
        self.console.print(f">>> {key}: {value}", style=Style(color=color))


def print_methods(kind):
    """`emit` and `_print_activity` of the handler, or the same written in Python with globals of
    their own like a module's."""
    if kind == "native":
        return PrintEventHandler.emit, PrintEventHandler._print_activity
    names = {"EventType": EventType, "EventTypeSuffix": EventTypeSuffix, "Style": Style}
    return (types.FunctionType(_python_emit.__code__, names),
            types.FunctionType(_python_print_activity.__code__, names))


@pytest.mark.parametrize("kind", ["native", "python"])
@pytest.mark.parametrize(
    "rebound, expected",
    [
        ("EventType", ["activity"]),  # comparing the type with STATUS rebinds EventType before ACTIVITY
        ("EventTypeSuffix", ["block"]),  # testing the START suffix rebinds EventTypeSuffix before END
        ("panel", [("panel", "renamed")]),  # the activity colour look-up rebinds EventType before the panel
    ],
)
def test_module_names_are_read_again_after_python_code(kind, rebound, expected):
    emit, print_activity = print_methods(kind)
    names = emit.__globals__
    saved = {name: names[name] for name in ("EventType", "EventTypeSuffix")}
    match = object()
    log = []

    class Kind:  # an event type assigned after validation, compared and tested in Python
        def __eq__(self, other):
            if rebound == "EventType" and other is saved["EventType"].STATUS:
                names["EventType"] = types.SimpleNamespace(STATUS="status", ACTIVITY=match)
            return other is match

        def endswith(self, suffix):
            if rebound == "EventTypeSuffix" and suffix is saved["EventTypeSuffix"].START:
                names["EventTypeSuffix"] = types.SimpleNamespace(START="_start", END=match)
            return suffix is match

    class Handler(PrintEventHandler):
        def _get_rich_color(self, value):
            if rebound == "panel":
                names["EventType"] = types.SimpleNamespace(ACTIVITY="renamed")
            return "white"

        def _print_start_end(self, event_type):
            log.append("block")

        def _create_separator_panel(self, value, color):
            log.append(("panel", value))
            return ""

    if rebound != "panel":
        Handler._print_activity = lambda self, activity: log.append("activity")
    handler = Handler()
    handler.console = plain_console()
    event = Event(value="v")
    event.type = Kind()
    try:
        if rebound == "panel":
            print_activity(handler, {})
        else:
            run(emit(handler, event))
    finally:
        names.update(saved)
    assert log == expected


@pytest.mark.parametrize("kind", ["native", "python"])
@pytest.mark.parametrize(
    "item, message",
    [(("k", 1, 2), "too many values to unpack (expected 2)"), (("k",), "not enough values to unpack (expected 2, got 1)")],
)
def test_activity_items_unpack_as_a_for_statement_does(kind, item, message):
    _, print_activity = print_methods(kind)

    class Activity(dict):
        def items(self):
            return [item]

    handler = PrintEventHandler()
    handler.console = plain_console()
    with pytest.raises(ValueError) as caught:
        print_activity(handler, Activity())
    assert str(caught.value) == message
