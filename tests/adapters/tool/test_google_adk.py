import asyncio

import pytest
from google.genai import types

from tavo_core.adapters.tool import google_adk
from tavo_core.adapters.tool.google_adk import _DEFAULT_SCHEMA, from_google_function
from tavo_core.schema.tool import Tool


class Declaration:
    def __init__(self, **attrs):
        self.__dict__.update(attrs)


async def lookup(city: str) -> str:
    return city.upper()


def test_real_declaration_with_a_model_schema():
    declaration = types.FunctionDeclaration(
        name="lookup",
        description="Looks a city up.",
        parameters=types.Schema(
            type="OBJECT",
            properties={
                "city": types.Schema(type="STRING", description="The city."),
                "tags": types.Schema(type="ARRAY", items=types.Schema(type="STRING")),
            },
            required=["city"],
        ),
    )
    converted = Tool.from_google_adk(declaration, func=lookup)
    assert type(converted) is Tool
    assert converted.input_schema == {
        "type": "object",
        "properties": {
            "city": {"type": "string", "description": "The city."},
            "tags": {"type": "array", "items": {"type": "string"}},
        },
        "required": ["city"],
    }
    assert converted.is_async is True and converted.func is lookup
    assert asyncio.run(converted.invoke(city="oslo")) == "OSLO"
    bare = from_google_function(types.FunctionDeclaration(name="bare", description=None))
    assert bare.input_schema == {"type": "object", "properties": {}}
    assert (bare.func, bare.is_async, bare.description) == (None, False, None)


def test_default_schemas_share_no_map():
    first = from_google_function(Declaration(name="a", description=""))
    second = from_google_function(Declaration(name="b", description=None, parameters=None))
    assert first.input_schema == second.input_schema == _DEFAULT_SCHEMA == {"type": "object", "properties": {}}
    maps = [first.input_schema, second.input_schema, _DEFAULT_SCHEMA]
    assert len({id(m) for m in maps}) == 3
    assert len({id(m["properties"]) for m in maps}) == 3


def test_parameter_forms():
    schema = {"type": "object", "required": []}
    converted = from_google_function(Declaration(name="n", description="d", parameters=schema))
    assert converted.input_schema == schema
    assert google_adk._validate_and_extract_schema(schema) is schema
    assert google_adk._validate_and_extract_schema([("type", "object"), ("x", 1)]) == {"type": "object", "x": 1}
    assert google_adk._validate_and_extract_schema(42) == {"type": "object", "properties": {}}
    with pytest.raises(ValueError):
        google_adk._validate_and_extract_schema("text")


@pytest.mark.parametrize(
    "declaration, func, error, message",
    [
        (None, None, ValueError, "Google ADK function declaration cannot be None."),
        (Declaration(description="d"), None, AttributeError,
         "Google ADK function declaration must have a 'name' attribute."),
        (Declaration(name=""), None, AttributeError,
         "Google ADK function declaration must have a 'description' attribute."),
        (Declaration(name="", description="d"), None, ValueError,
         "Google ADK function 'name' must be a non-empty string."),
        (Declaration(name=7, description="d"), None, ValueError,
         "Google ADK function 'name' must be a non-empty string."),
        (Declaration(name="n", description=3), None, TypeError,
         "Google ADK function 'description' must be a string when provided."),
        (Declaration(name="n", description="d"), "not callable", TypeError,
         "Google ADK tool implementation must be callable when provided."),
        (Declaration(name="n", description="d", parameters={"properties": None}), None, TypeError,
         "Google ADK function schema 'properties' must be a dictionary."),
    ],
)
def test_refusals_in_order(declaration, func, error, message):
    with pytest.raises(error) as caught:
        from_google_function(declaration, func)
    assert str(caught.value) == message
    assert caught.value.__cause__ is None


def test_lookup_errors_other_than_attribute_errors_propagate():
    class Exploding:
        name = "n"

        @property
        def description(self):
            raise KeyError("boom")

    with pytest.raises(KeyError):
        from_google_function(Exploding())
