import asyncio
import logging

import pytest

import tavo_core.event.handler as handler_package
from tavo_core.constants import EventType, EventTypeSuffix, EventValueType
from tavo_core.event.handler import event_handler
from tavo_core.event.handler.event_handler import DEFAULT_COLOR, DEFAULT_COLOR_MAP, BaseEventHandler
from tavo_core.logging import LoggerManager
from tavo_core.schema import Event


class Recorder(BaseEventHandler):
    async def emit(self, event):
        pass


def test_module_contents():
    assert event_handler.__doc__.splitlines()[0] == (
        "Defines an abstract base class for all event handlers used throughout the Gen AI applications."
    )
    assert [n for n in vars(event_handler) if not n.startswith("__")] == [
        "ABC", "abstractmethod", "EventType", "EventTypeSuffix", "Event", "LoggerManager",
        "DEFAULT_COLOR_MAP", "DEFAULT_COLOR", "BaseEventHandler",
    ]
    assert event_handler.LoggerManager is LoggerManager
    assert not hasattr(event_handler, "__all__")
    assert DEFAULT_COLOR == "white"
    assert list(DEFAULT_COLOR_MAP.items()) == [
        (EventType.ACTIVITY, "bright_blue"),
        (EventType.CODE, "bright_red"),
        (EventType.REFERENCE, "bright_green"),
        (EventType.STATUS, "grey78"),
        (EventType.THINKING, "bright_yellow"),
    ]
    assert all(type(k) is EventType for k in DEFAULT_COLOR_MAP)


def test_handler_package():
    assert handler_package.__all__ == ["ConsoleEventHandler", "PrintEventHandler", "StreamEventHandler"]
    assert not hasattr(handler_package, "BaseEventHandler")
    assert handler_package.__doc__ == (
        "Modules concerning the event handler modules used throughout the Gen AI applications."
    )


def test_base_is_abstract():
    assert BaseEventHandler.__abstractmethods__ == frozenset({"emit"})
    assert asyncio.iscoroutinefunction(BaseEventHandler.emit)
    assert asyncio.iscoroutinefunction(BaseEventHandler.close)
    with pytest.raises(TypeError):
        BaseEventHandler()

    class Delegating(BaseEventHandler):
        async def emit(self, event):
            return await super().emit(event)

    with pytest.raises(NotImplementedError) as info:
        asyncio.run(Delegating().emit(Event()))
    assert info.value.args == ()
    assert asyncio.run(Delegating().close()) is None


@pytest.mark.parametrize("name, expected", [(None, "Recorder"), ("", "Recorder"), ("mine", "mine")])
def test_name(name, expected):
    handler = Recorder(name)
    assert handler.name == expected
    assert isinstance(handler._logger, logging.Logger)
    assert handler._logger is LoggerManager().get_logger(expected)


def test_color_map_is_shared_or_kept():
    assert Recorder().color_map is DEFAULT_COLOR_MAP
    assert Recorder(color_map={}).color_map is DEFAULT_COLOR_MAP
    own = {"response": "green"}
    handler = Recorder(color_map=own)
    assert handler.color_map is own
    assert handler._get_rich_color("response") == "green"
    assert handler._get_rich_color("thinking") == "white"


def test_default_color_map_read_at_construction(monkeypatch):
    replacement = {"x": "red"}
    monkeypatch.setattr(event_handler, "DEFAULT_COLOR_MAP", replacement)
    assert Recorder().color_map is replacement


@pytest.mark.parametrize(
    "value, color",
    [
        ("thinking", "bright_yellow"),
        ("thinking_start", "bright_yellow"),
        ("thinking_end", "bright_yellow"),
        ("status_end", "grey78"),
        (EventType.ACTIVITY, "bright_blue"),
        ("response", "white"),
        ("Thinking", "white"),
        ("", "white"),
        ("_start", "white"),
        ("activity_end_start", "bright_blue"),
        ("activity_start_end", "white"),
        (EventTypeSuffix.END, "white"),
    ],
)
def test_get_rich_color(value, color):
    assert Recorder()._get_rich_color(value) == color


def test_get_rich_color_reads_default_color_at_call_time(monkeypatch):
    monkeypatch.setattr(event_handler, "DEFAULT_COLOR", "magenta")
    assert Recorder()._get_rich_color("nothing") == "magenta"


def test_get_rich_color_needs_text():
    with pytest.raises(AttributeError, match="removesuffix"):
        Recorder()._get_rich_color(3)


def test_repr_event_of_bytes():
    ev = Event(value=b"\x01\x02", type="response", metadata={"a": [1]})
    copy = Recorder()._get_repr_event(ev)
    assert copy is not ev
    assert copy.value == "bytes:<response_bytes>\n"
    assert copy.value_type is EventValueType.BYTES
    assert (copy.id, copy.level, copy.type, copy.timestamp, copy.metadata) == (
        ev.id, ev.level, ev.type, ev.timestamp, ev.metadata
    )
    assert ev.value == b"\x01\x02"


def test_repr_event_lower_cases_both_parts():
    ev = Event(value=b"", value_type=EventValueType.AUDIO, type="Status")
    assert Recorder()._get_repr_event(ev).value == "bytes:<status_audio>\n"


def test_repr_event_is_a_deep_copy():
    ev = Event(value={"k": [1]}, metadata={"m": {"n": 1}})
    copy = Recorder()._get_repr_event(ev)
    assert copy == ev
    copy.value["k"].append(2)
    copy.metadata["m"]["n"] = 2
    assert ev.value == {"k": [1]} and ev.metadata == {"m": {"n": 1}}
