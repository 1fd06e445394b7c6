"""Messenger: the component that emits one fixed or templated message."""

import asyncio
import inspect
import json
import logging
import re
import typing

import pytest

from tavo_core.constants import EventLevel
from tavo_core.event import EventEmitter, Messenger
from tavo_core.event import messenger as messenger_module
from tavo_core.event.handler.event_handler import BaseEventHandler
from tavo_core.schema import Component, Event

from _subprocess import run_python

TEMPLATE = "Executing component for query {query} and top k {top_k}."
NOT_TEMPLATE = "State variables can only be provided if `is_template` is set to True."
NO_EMITTER = "The input kwargs must include an `event_emitter` key with an EventEmitter instance."


class Recorder(BaseEventHandler):
    def __init__(self, name=None):
        super().__init__(name=name)
        self.values = []

    async def emit(self, event):
        self.values.append(event.value)


@pytest.fixture(autouse=True)
def quiet_markers():
    # Markers are logged at DEBUG by default; only their events matter here.
    Component.set_global_log_level(logging.WARNING)
    yield
    Component._global_log_level = None


def emitted(messenger, run=True, **kwargs):
    recorder = Recorder()
    emitter = EventEmitter(handlers=[recorder])

    async def scenario():
        if run:
            return await messenger.run(event_emitter=emitter, **kwargs)
        return await messenger.send_message(emitter, **kwargs)

    result = asyncio.run(scenario())
    assert result is None
    return recorder.values


def test_module_contents():
    names = [n for n in vars(messenger_module) if not n.startswith("__")]
    assert names == ["re", "Any", "EventEmitter", "Component", "Event", "main", "TEMPLATE_VALIDATOR_REGEX", "Messenger"]
    pattern = messenger_module.TEMPLATE_VALIDATOR_REGEX
    assert pattern.pattern == r"(?<!\{)\{(?!\{)(.*?)(?<!\})\}(?!\})" and len(pattern.pattern) == 35
    assert pattern.flags == re.compile("x").flags
    assert not hasattr(messenger_module, "__all__")


def test_class_shape_and_main_method():
    assert Messenger.__bases__ == (Component,)
    assert [n for n in vars(Messenger) if not n.startswith("__") or n == "__init__"] == [
        "__init__",
        "_run",
        "send_message",
        "_get_placeholder_keys",
        "_validate_variables",
    ]
    assert not hasattr(Messenger, "__main_method__")
    assert Messenger.send_message.__is_main__ is True
    assert Messenger.get_main() is Messenger.send_message
    assert inspect.iscoroutinefunction(Messenger.send_message)
    assert isinstance(vars(Messenger)["_get_placeholder_keys"], staticmethod)
    hints = typing.get_type_hints(Messenger.send_message)
    optional = dict[str, typing.Any] | None
    assert hints == {"event_emitter": EventEmitter, "state_variables": optional, "emit_kwargs": optional, "return": type(None)}
    assert str(inspect.signature(Messenger.send_message)) == (
        "(self, event_emitter: tavo_core.event.event_emitter.EventEmitter, "
        "state_variables: dict[str, typing.Any] | None = None, emit_kwargs: dict[str, typing.Any] | None = None) -> None"
    )
    assert Messenger.__init__.__annotations__ == {"message": str, "is_template": bool, "return": None}
    assert Messenger.send_message.__globals__ is vars(messenger_module)


def test_construction():
    messenger = Messenger(TEMPLATE)
    assert (messenger.message, messenger.is_template, messenger.variable_keys) == (TEMPLATE, True, ["query", "top_k"])
    assert list(vars(messenger)) == ["message", "is_template", "variable_keys"]
    assert Messenger("{a} {b} {a}").variable_keys == ["a", "b", "a"]
    assert Messenger("{a}", is_template=False).variable_keys == []
    assert Messenger("{a}", 0).is_template == 0
    with pytest.raises(TypeError):
        Messenger(5)
    assert Messenger(5, is_template=False).message == 5


@pytest.mark.parametrize(
    ("template", "keys"),
    [
        ("{{name}}", []),
        ("{{{name}}}", []),
        ("{}", [""]),
        ("{value!r:>5}", ["value!r:>5"]),
        ("{a}{b}", ["a", "b"]),
        ("{a\nb}", []),
        ("no placeholders", []),
    ],
)
def test_placeholder_keys(template, keys):
    assert Messenger._get_placeholder_keys(template) == keys


def test_plain_and_templated_messages_through_run():
    async def scenario():
        emitter = EventEmitter.with_stream_handler()
        await Messenger("Executing component.", is_template=False).run(event_emitter=emitter)
        await Messenger(TEMPLATE).run(event_emitter=emitter, state_variables={"query": "Hi!", "top_k": 10, "x": 1})
        await emitter.close()
        return [json.loads(text)["value"] async for text in emitter.stream()]

    assert asyncio.run(scenario()) == [
        "[Start 'Messenger']",
        "Executing component.",
        "[Finished 'Messenger']",
        "[Start 'Messenger']",
        "Executing component for query Hi! and top k 10.",
        "[Finished 'Messenger']",
    ]


@pytest.mark.parametrize(
    ("message", "is_template", "state_variables", "expected"),
    [
        ("{a} and {a}", True, {"a": 1}, "{a} and {a}".format(a=1)),
        ("literal {{braces}}", True, None, "literal {braces}"),
        ("literal {{braces}}", False, None, "literal {{braces}}"),
        ("keep {placeholder}", False, {}, "keep {placeholder}"),
        ("keep {placeholder}", False, None, "keep {placeholder}"),
    ],
)
def test_formatting(message, is_template, state_variables, expected):
    assert emitted(Messenger(message, is_template), run=False, state_variables=state_variables) == [expected]


@pytest.mark.parametrize(
    ("message", "is_template", "state_variables", "error", "text"),
    [
        (TEMPLATE, True, None, ValueError, r"The following keys are missing in the variables: \{'(query|top_k)', '(query|top_k)'\}$"),
        (TEMPLATE, True, {"query": "q"}, ValueError, r"The following keys are missing in the variables: \{'top_k'\}$"),
        ("plain", False, {"a": 1}, ValueError, re.escape(NOT_TEMPLATE)),
        ("{{{name}}}", True, {"name": 1}, KeyError, "name"),
        ("{}", True, {"": 1}, IndexError, "out of range"),
        ("{value!r}", True, {"value!r": 1}, KeyError, "value"),
        ("{item.missing}", True, {"item.missing": 1}, KeyError, "item"),
    ],
)
def test_failures_emit_nothing(message, is_template, state_variables, error, text):
    recorder = Recorder()
    emitter = EventEmitter(handlers=[recorder])
    with pytest.raises(error, match=text) as info:
        asyncio.run(Messenger(message, is_template).send_message(emitter, state_variables))
    assert recorder.values == [] and info.value.__cause__ is None


def test_emit_kwargs_and_severity():
    console = Recorder(name="ConsoleEventHandler")
    other = Recorder()

    async def scenario():
        emitter = EventEmitter(handlers=[console, other])
        await Messenger("hello", is_template=False).run(
            event_emitter=emitter, emit_kwargs={"disabled_handlers": ["ConsoleEventHandler"]}
        )
        with pytest.raises(TypeError):
            await Messenger("hello", False).send_message(emitter, emit_kwargs={"unknown": 1})
        quiet = EventEmitter(handlers=[other], event_level=EventLevel.WARN)
        await Messenger("dropped", False).send_message(quiet)

    asyncio.run(scenario())
    assert console.values == ["[Start 'Messenger']", "[Finished 'Messenger']"]
    assert other.values == ["[Start 'Messenger']", "hello", "[Finished 'Messenger']"]


def test_run_and_legacy_run_arguments():
    messenger = Messenger("hi {name}")
    with pytest.raises(TypeError, match="unexpected keyword argument 'extra'"):
        emitted(messenger, state_variables={"name": "x"}, extra=1)
    with pytest.raises(AttributeError, match="'NoneType' object has no attribute 'emit'"):
        asyncio.run(messenger.run(event_emitter=None, state_variables={"name": "x"}))
    recorder = Recorder()
    emitter = EventEmitter(handlers=[recorder])
    asyncio.run(messenger._run(event_emitter=emitter, state_variables={"name": "x"}, extra=1))
    assert recorder.values == ["hi x"]


@pytest.mark.parametrize("kwargs", [{}, {"event_emitter": None}, {"event_emitter": "emitter"}])
def test_legacy_run_needs_an_event_emitter(kwargs):
    class Duck:
        async def emit(self, event):
            pass

    kwargs = {k: (Duck() if v == "emitter" else v) for k, v in kwargs.items()}
    with pytest.raises(KeyError) as info:
        asyncio.run(Messenger("m", False)._run(**kwargs))
    assert info.value.args == (NO_EMITTER,) and info.value.__cause__ is None


def test_duck_typed_emitter_serves_send_message():
    seen = []

    class Duck:
        async def emit(self, event, **kwargs):
            seen.append((type(event), event.value, event.level, kwargs))

    asyncio.run(Messenger("m {x}").send_message(Duck(), {"x": 1}, {"flag": True}))
    assert seen == [(Event, "m 1", EventLevel.INFO, {"flag": True})]


def test_concurrent_runs_share_one_instance():
    messenger = Messenger("n={n}")
    recorder = Recorder()
    emitter = EventEmitter(handlers=[recorder])

    async def scenario():
        await asyncio.gather(*(messenger.send_message(emitter, {"n": i}) for i in range(20)))

    asyncio.run(scenario())
    assert sorted(recorder.values) == sorted(f"n={i}" for i in range(20))
    assert messenger.variable_keys == ["n"]


@pytest.mark.parametrize("first", ["tavo_core.event.messenger", "tavo_core.event", "tavo_core.schema"])
def test_import_paths(first):
    out = run_python(
        f"""
import importlib, sys
importlib.import_module({first!r})
import tavo_core.event as event, tavo_core.schema as schema
from tavo_core.event.messenger import Messenger
print(event.__all__, event.Messenger is Messenger, hasattr(schema, "Messenger"))
"""
    )
    assert out.stdout.split("\n")[0] == "['EventEmitter', 'Messenger'] True False"


def test_input_params_model():
    model = Messenger("x").input_params
    assert model.__name__ == "MessengerParams"
    assert list(model.model_fields) == ["event_emitter", "state_variables", "emit_kwargs"]
    assert model.model_fields["event_emitter"].annotation is EventEmitter
    assert model.model_config["extra"] == "forbid"
    emitter = EventEmitter(handlers=[Recorder()])
    assert model(event_emitter=emitter).state_variables is None
    assert Messenger._main_method_param_names() == {"event_emitter", "state_variables", "emit_kwargs"}
