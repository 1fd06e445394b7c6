import asyncio
import json
from datetime import datetime

import pytest

import tavo_core.event.hook as hook_package
from tavo_core.constants import EventValueType
from tavo_core.event.hook import event_hook, json_stringify_event_hook
from tavo_core.event.hook.event_hook import BaseEventHook
from tavo_core.event.hook.json_stringify_event_hook import JSONStringifyEventHook
from tavo_core.schema import Event


def run(coro):
    return asyncio.run(coro)


def test_modules_and_package():
    assert hook_package.__all__ == ["JSONStringifyEventHook"]
    assert hook_package.JSONStringifyEventHook is JSONStringifyEventHook
    assert not hasattr(hook_package, "BaseEventHook")
    assert hook_package.__doc__ == "Defines the event hooks module used throughout the Gen AI applications."
    assert event_hook.__doc__.splitlines()[0] == "Defines an interface for event hooks."
    assert json_stringify_event_hook.__doc__.splitlines()[0] == (
        "Defines an event hook to JSON stringify the event value."
    )
    assert [n for n in vars(event_hook) if not n.startswith("__")] == [
        "ABC", "abstractmethod", "Event", "BaseEventHook"
    ]
    assert [n for n in vars(json_stringify_event_hook) if not n.startswith("__")] == [
        "json", "BaseEventHook", "Event", "JSONStringifyEventHook"
    ]
    assert not hasattr(event_hook, "__all__") and not hasattr(json_stringify_event_hook, "__all__")


def test_base_hook_is_abstract():
    assert BaseEventHook.__doc__ == "An abstract base class for all event hooks."
    assert BaseEventHook.__abstractmethods__ == frozenset({"__call__"})
    assert asyncio.iscoroutinefunction(BaseEventHook.__call__)
    with pytest.raises(TypeError):
        BaseEventHook()

    class Incomplete(BaseEventHook):
        pass

    with pytest.raises(TypeError):
        Incomplete()

    class Delegating(BaseEventHook):
        async def __call__(self, event):
            return await super().__call__(event)

    with pytest.raises(NotImplementedError) as info:
        run(Delegating()(Event()))
    assert info.value.args == ()


@pytest.mark.parametrize("value", ["text", b"\x00bytes"])
def test_non_map_values_pass_unchanged(value):
    ev = Event(value=value)
    assert run(JSONStringifyEventHook()(ev)) is ev
    assert ev.value == value


@pytest.mark.parametrize(
    "value",
    [{}, {"b": 1, "a": [1, {"x": None}], "n": "é", "f": float("nan")}],
)
def test_map_becomes_its_json_text(value):
    ev = Event(value=value)
    hook = JSONStringifyEventHook()
    assert run(hook(ev)) is ev
    assert ev.value == json.dumps(value)
    assert ev.value_type is EventValueType.JSON
    assert run(hook(ev)).value == json.dumps(value)  # applying again changes nothing


def test_escapes_and_default_separators():
    ev = Event(value={"k": "é", "l": [1, 2]})
    run(JSONStringifyEventHook()(ev))
    assert ev.value == '{"k": "\\u00e9", "l": [1, 2]}'
    assert ev.model_dump_json().startswith('{"id":null,"value":"{\\"k\\": \\"\\\\u00e9\\", \\"l\\": [1, 2]}","value_type":"json"')


def test_encoder_failure_keeps_the_map():
    value = {"when": datetime(2024, 1, 1)}
    ev = Event(value=value)
    with pytest.raises(TypeError):
        run(JSONStringifyEventHook()(ev))
    assert ev.value == value


def test_uses_module_json_at_call_time(monkeypatch):
    class FakeJson:
        @staticmethod
        def dumps(value):
            return "fake"

    monkeypatch.setattr(json_stringify_event_hook, "json", FakeJson)
    ev = Event(value={"a": 1})
    run(JSONStringifyEventHook()(ev))
    assert ev.value == "fake"


def test_runs_only_when_awaited():
    ev = Event(value={"a": 1})
    coro = JSONStringifyEventHook()(ev)
    assert ev.value == {"a": 1}
    run(coro)
    assert ev.value == '{"a": 1}'
