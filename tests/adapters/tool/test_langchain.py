import asyncio

import pytest
from langchain_core.tools import StructuredTool
from pydantic import BaseModel

from tavo_core.adapters.tool.langchain import (
    LANGCHAIN_FUNCTION_ATTRS,
    LangChainToolKeys,
    _extract_attribute,
    from_langchain_tool,
)
from tavo_core.schema.tool import Tool


def multiply(a: int, b: int) -> int:
    """Multiplies two numbers."""
    return a * b


async def amultiply(a: int, b: int) -> int:
    """Multiplies two numbers."""
    return a * b


class Args(BaseModel):
    a: int
    b: int


def test_keys_and_precedence():
    assert LANGCHAIN_FUNCTION_ATTRS == ("func", "coroutine", "_run", "_arun")
    assert [k for k in vars(LangChainToolKeys) if k.isupper()] == [
        "FUNC", "COROUTINE", "RUN", "ARUN", "NAME", "DESCRIPTION", "ARGS_SCHEMA",
    ]
    assert LangChainToolKeys.__doc__ == "Constants for LangChain tool attribute keys."


def test_structured_tool_with_func():
    converted = Tool.from_langchain(StructuredTool.from_function(func=multiply))
    assert type(converted) is Tool
    assert (converted.name, converted.description) == ("multiply", "Multiplies two numbers.")
    assert converted.func is multiply and converted.is_async is False
    assert converted.input_schema["required"] == ["a", "b"]
    assert asyncio.run(converted.invoke(a=6, b=7)) == 42


def test_structured_tool_with_coroutine_only():
    converted = from_langchain_tool(StructuredTool.from_function(coroutine=amultiply))
    assert converted.func is amultiply and converted.is_async is True
    assert asyncio.run(converted.invoke(a=2, b=3)) == 6


def test_sync_func_wins_over_coroutine():
    both = StructuredTool.from_function(func=multiply, coroutine=amultiply)
    converted = from_langchain_tool(both)
    assert converted.func is multiply and converted.is_async is False


@pytest.mark.parametrize(
    "value, expected_schema",
    [
        ({"name": "d", "description": "dict tool", "func": multiply}, {"type": "object", "properties": {}}),
        ({"name": "d", "description": "x", "func": None, "coroutine": amultiply, "args_schema": Args},
         Args.model_json_schema()),
        ({"name": "d", "description": "x", "args_schema": {}}, {}),
    ],
)
def test_dict_like_tools(value, expected_schema):
    converted = from_langchain_tool(value)
    assert converted.input_schema == expected_schema
    assert converted.func is (value.get("func") or value.get("coroutine"))
    assert converted.is_async is (value.get("coroutine") is not None)


def test_fresh_default_schema_per_conversion():
    a = from_langchain_tool({"name": "a", "description": "x"})
    b = from_langchain_tool({"name": "b", "description": "x"})
    assert a.input_schema == {"type": "object", "properties": {}}
    assert a.input_schema is not b.input_schema
    assert a.input_schema["properties"] is not b.input_schema["properties"]


def test_without_an_implementation():
    converted = from_langchain_tool({"name": "n", "description": "d", "func": "not callable"})
    assert converted.func is None and converted.is_async is False
    with pytest.raises(ValueError, match="has no implementation function defined"):
        asyncio.run(converted.invoke())


class Shaped:
    def __init__(self, **attrs):
        self.__dict__.update(attrs)


@pytest.mark.parametrize(
    "value, message",
    [
        (Shaped(name="", description=None), "LangChain tool must have a 'name' attribute or key."),
        ({"description": "d"}, "LangChain tool must have a 'name' attribute or key."),
        (object(), "LangChain tool must have a 'name' attribute or key."),
        (Shaped(name="n", description=""), "LangChain tool must have a 'description' attribute or key."),
        ({"name": "n"}, "LangChain tool must have a 'description' attribute or key."),
    ],
)
def test_refusals(value, message):
    with pytest.raises(ValueError) as caught:
        from_langchain_tool(value)
    assert str(caught.value) == message


def test_attribute_wins_over_key_even_when_none():
    class Both(dict):
        name = None

    assert _extract_attribute(Both(name="key"), "name") is None
    assert _extract_attribute({"name": "key"}, "name") == "key"
    assert _extract_attribute(5, "name") is None


def test_validation_errors_of_the_record_pass_through():
    from pydantic import ValidationError

    with pytest.raises(ValidationError, match="input_schema must be a dict or Pydantic model"):
        from_langchain_tool({"name": "n", "description": "d", "args_schema": ["x"]})
    with pytest.raises(ValidationError):
        from_langchain_tool({"name": 5, "description": "d"})
