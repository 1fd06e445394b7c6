import asyncio
import logging

import pytest

from tavo_core.schema.component import Component, main
from tavo_core.schema.tool import Tool, tool


class Greeter(Component):
    _default_log_level = logging.INFO

    def __init__(self, greeting="Hello"):
        self.greeting = greeting

    @main
    async def greet(self, who: str) -> str:
        """Greets someone.

        Args:
            who: The one to greet.
        """
        return f"{self.greeting}, {who}"


def test_main_method_as_a_tool(logs):
    log = logs("Greeter")
    component = Greeter()
    component.log_level = logging.DEBUG
    record = component.as_tool()
    assert type(record) is Tool
    assert (record.name, record.title) == ("Greeter", None)
    assert record.description.startswith("Greets someone.\n\nArgs:")
    assert record.input_schema["required"] == ["who"]
    assert record.input_schema["properties"]["who"]["description"] == "The one to greet."
    assert record.input_schema["title"] == "greet_input"
    assert list(record.output_schema["properties"]) == ["result"]
    assert record.is_async is True
    assert record.func.__self__ is component
    assert asyncio.run(record.invoke(who="Ada")) == "Hello, Ada"
    assert log.records == []  # no lifecycle markers: run is not involved


def test_names_and_instances():
    first, second = Greeter("Hi"), Greeter("Bye")
    assert first.as_tool(name="").name == "Greeter"
    named = first.as_tool("hail", "Says hi.", "Hail")
    assert (named.name, named.description, named.title) == ("hail", "Says hi.", "Hail")
    assert named.input_schema["title"] == "greet_input"
    assert asyncio.run(second.as_tool().invoke(who="Bo")) == "Bye, Bo"
    assert asyncio.run(first.as_tool().invoke(who="Bo")) == "Hi, Bo"


class Legacy(Component):
    async def _run(self, **kwargs):
        return kwargs


class NamedRun(Component):
    __main_method__ = "_run"

    async def _run(self, **kwargs):
        return kwargs


class ByName(Component):
    __main_method__ = "work"

    async def work(self, n: int) -> int:
        return n * 2


@pytest.mark.parametrize("cls", [Legacy, NamedRun, Component])
def test_components_without_a_declared_main_method_are_refused(cls):
    with pytest.raises(RuntimeError) as caught:
        cls().as_tool()
    assert str(caught.value) == (
        "Component main method is not declared. Use @main or __main_method__ before converting to a tool."
    )
    assert caught.value.__cause__ is None


def test_main_method_named_by_class_attribute():
    record = ByName().as_tool(description=None)
    assert record.name == "ByName" and record.description is None
    assert asyncio.run(record.invoke(n=4)) == 8


def test_decorator_result_is_checked(monkeypatch):
    import importlib

    module = importlib.import_module("tavo_core.schema.component")
    monkeypatch.setattr(module, "tool", lambda **kwargs: (lambda func: func))
    with pytest.raises(TypeError, match=r"^Failed to convert component main method into a Tool instance\.$"):
        Greeter().as_tool()


def test_position_in_the_class_body():
    names = list(vars(Component))
    assert names.index("_emit_lifecycle_event") < names.index("as_tool") < names.index("release_resources")


def as_tool_in_python(self, name=None, description=None, title=None):
    """`Component.as_tool` written in Python: the twin of the native one."""
    main_method = self.get_main()
    if main_method is None or main_method is type(self)._run:
        raise RuntimeError("Component main method is not declared. Use @main or __main_method__ before "
                           "converting to a tool.")
    bound_main = main_method.__get__(self, type(self))
    tool_name = name if name else type(self).__name__
    component_tool = tool(name=tool_name, description=description, title=title)(bound_main)
    if not isinstance(component_tool, Tool):
        raise TypeError("Failed to convert component main method into a Tool instance.")
    return component_tool


def test_the_class_named_is_the_one_the_instance_has_when_it_is_read():
    """Resolving the main method gives the instance another class: the tool is named after it."""

    def named(as_tool):
        class Other(Component):
            @main
            async def go(self, x: int) -> int:
                return x

        class First(Component):
            @main
            async def go(self, x: int) -> int:
                return x

            @classmethod
            def get_main(cls):
                instance.__class__ = Other
                return First.__dict__["go"]

        instance = First()
        return as_tool(instance).name

    assert named(Component.as_tool) == named(as_tool_in_python) == "Other"
