import asyncio
import importlib
import inspect
import logging
import threading
from typing import Annotated, Any, Optional

import pytest
from pydantic import BaseModel, ValidationError

from tavo_core.schema.component import Component
from tavo_core.schema.tool import Tool, _extract_param_doc, tool

# The facade's `tool` attribute is the decorator: the module is reached by its dotted name.
tool_module = importlib.import_module("tavo_core.schema.tool")


class Query(BaseModel):
    text: str
    limit: int = 3


def levels(log):
    return [(r.levelno, r.getMessage()) for r in log.records]


# ---- the record -------------------------------------------------------------------------------------


def test_aliases_and_field_names_build_the_same_record():
    schema = {"type": "object", "properties": {}}
    by_alias = Tool(name="t", inputSchema=schema, outputSchema=schema, _meta={"k": 1})
    by_name = Tool(name="t", input_schema=schema, output_schema=schema, meta={"k": 1})
    assert by_alias == by_name
    dumped = by_alias.model_dump(by_alias=True)
    assert list(dumped) == [
        "name", "inputSchema", "description", "title", "outputSchema", "annotations", "_meta", "func", "is_async",
    ]
    assert list(by_alias.model_dump()) == list(Tool.model_fields)


def test_model_classes_become_json_schemas_and_undeclared_keys_are_dropped():
    record = Tool(name="t", input_schema=Query, output_schema=Query, colour="red")
    assert record.input_schema == Query.model_json_schema()
    assert record.output_schema == Query.model_json_schema()
    assert "colour" not in record.model_dump() and not hasattr(record, "colour")
    assert Tool(name="t", input_schema={}).output_schema is None
    # Assignment is not validated: the class itself is stored.
    record.input_schema = Query
    assert record.input_schema is Query


@pytest.mark.parametrize(
    "field, value, message",
    [
        ("input_schema", Query(text="x"), "input_schema must be a dict or Pydantic model"),
        ("input_schema", ["a"], "input_schema must be a dict or Pydantic model"),
        ("input_schema", "schema", "input_schema must be a dict or Pydantic model"),
        ("input_schema", int, "input_schema must be a dict or Pydantic model"),
        ("output_schema", [], "output_schema must be None, a dict, or Pydantic model"),
        ("output_schema", Query(text="x"), "output_schema must be None, a dict, or Pydantic model"),
    ],
)
def test_schemas_of_other_kinds_are_refused(field, value, message):
    kwargs = {"name": "t", "input_schema": {}, field: value}
    with pytest.raises(ValidationError, match=message):
        Tool(**kwargs)


def test_dict_schema_is_checked_as_a_string_keyed_map_only():
    assert Tool(name="t", input_schema={"anything": [1, 2]}).input_schema == {"anything": [1, 2]}
    with pytest.raises(ValidationError):
        Tool(name="t", input_schema={1: "x"})
    with pytest.raises(ValidationError):
        Tool(name="t", input_schema={}, func=42)
    with pytest.raises(ValidationError):
        Tool(input_schema={})


def test_record_without_function(logs):
    log = logs("Tool")
    record = Tool(name="empty", input_schema={})
    with pytest.raises(ValueError, match=r"^Tool 'empty' has no implementation function defined\.$") as called:
        record(1)
    with pytest.raises(ValueError, match=r"^Tool 'empty' has no implementation function defined\.$") as invoked:
        asyncio.run(record.invoke(a=1))
    assert called.value.__cause__ is None and invoked.value.__cause__ is None
    assert inspect.signature(record) == inspect.Signature()
    assert record.__signature__ == inspect.Signature()
    assert log.records == []


def test_signature_of_the_class_and_of_a_record():
    class_sig = inspect.signature(Tool)
    assert list(class_sig.parameters)[:3] == ["name", "inputSchema", "description"]

    def f(a: int, *, b: str = "x") -> int:
        return a

    record = Tool(name="f", input_schema={}, func=f)
    assert inspect.signature(record) == inspect.signature(f)
    assert record.__signature__ == inspect.signature(f)
    assert inspect.signature(Tool) == class_sig


class SubTool(Tool):
    pass


class SubSubTool(SubTool):
    note: str = ""


class LateTool(Tool):
    """Completed only once its annotation can be resolved, after the class statement."""

    later: "Later | None" = None


class Later(BaseModel):
    pass


@pytest.mark.parametrize("cls, last_parameter", [(SubTool, "is_async"), (SubSubTool, "note"), (LateTool, "later")])
def test_subclasses_keep_the_signatures_of_the_class_and_of_a_record(cls, last_parameter):
    def f(a: int, *, b: str = "x") -> int:
        return a

    record = cls(name="f", input_schema={}, func=f)  # completes LateTool
    assert inspect.signature(record) == inspect.signature(f)
    assert record.__signature__ == inspect.signature(f)
    assert inspect.signature(cls(name="e", input_schema={})) == inspect.Signature()
    class_sig = inspect.signature(cls)
    assert list(class_sig.parameters)[:3] == ["name", "inputSchema", "description"]
    assert list(class_sig.parameters)[-1] == last_parameter
    assert cls.__signature__ == class_sig
    assert type(cls.__dict__["__signature__"]) is type(Tool.__dict__["__signature__"])


@pytest.mark.parametrize("cls", [Tool, SubTool, SubSubTool, LateTool])
def test_a_forced_rebuild_keeps_the_signatures_of_the_class_and_of_a_record(cls):
    def f(a: int, *, b: str = "x") -> int:
        return a

    class_sig = inspect.signature(cls(name="e", input_schema={}).__class__)
    # A forced rebuild of a complete class gives it a new class-only signature, without the completion hook.
    assert cls.model_rebuild(force=True) is True
    assert cls.model_rebuild() is None  # complete already: nothing to do
    record = cls(name="f", input_schema={}, func=f)
    assert inspect.signature(record) == inspect.signature(f)
    assert inspect.signature(cls) == class_sig
    assert type(cls.__dict__["__signature__"]) is type(Tool.__dict__["__signature__"])


def test_calling_returns_what_the_function_returns():
    async def coro_fn(x):
        return x * 2

    record = Tool(name="c", input_schema={}, func=coro_fn, is_async=True)
    pending = record(21)
    assert inspect.iscoroutine(pending)
    assert asyncio.run(pending) == 42
    assert Tool(name="s", input_schema={}, func=lambda *a, **k: (a, k))(1, b=2) == ((1,), {"b": 2})


def test_logger_is_made_once_and_named_after_the_class():
    class MyTool(Tool):
        pass

    record = Tool(name="t", input_schema={})
    assert record._logger is record._logger
    assert record._logger.name == "Tool"
    assert MyTool(name="t", input_schema={})._logger.name == "MyTool"


def test_converters_build_plain_tools_from_a_subclass():
    class MyTool(Tool):
        pass

    class Listed:
        name = "n"
        description = "d"
        inputSchema = {"type": "object"}

    converted = MyTool.from_mcp(object(), Listed())
    assert type(converted) is Tool


# ---- invoke -----------------------------------------------------------------------------------------


def test_invoke_awaits_an_async_function_and_logs_two_lines(logs):
    log = logs("Tool")

    async def add(a, b):
        return a + b

    record = Tool(name="add", input_schema={}, func=add, is_async=True)
    assert asyncio.run(record.invoke(a=1, b=2)) == 3
    assert levels(log) == [
        (logging.INFO, "Invoking tool 'add' with params: {'a': 1, 'b': 2}"),
        (logging.INFO, "Tool 'add' completed successfully with result: 3"),
    ]


def test_invoke_runs_a_sync_function_on_a_worker_thread(logs):
    log = logs("Tool")
    seen = {}

    def work(x):
        seen["thread"] = threading.current_thread()
        return [x] * 3

    record = Tool(name="work", input_schema={}, func=work)
    assert asyncio.run(record.invoke(x="y")) == ["y", "y", "y"]
    assert seen["thread"] is not threading.main_thread()
    assert log.messages[-1] == "Tool 'work' completed successfully with result: ['y', 'y', 'y']"


def test_invoke_reads_the_function_when_the_worker_runs():
    record = Tool(name="t", input_schema={}, func=lambda: "old")

    async def scenario():
        pending = record.invoke()
        record.func = lambda: "new"
        return await pending

    assert asyncio.run(scenario()) == "new"


def test_failure_is_logged_and_the_same_exception_raised(logs):
    log = logs("Tool")
    error = KeyError("x")

    def fail():
        raise error

    record = Tool(name="bad", input_schema={}, func=fail)
    with pytest.raises(KeyError) as caught:
        asyncio.run(record.invoke())
    assert caught.value is error
    assert levels(log) == [
        (logging.INFO, "Invoking tool 'bad' with params: {}"),
        (logging.ERROR, "Tool 'bad' failed with error: 'x'"),
    ]


def test_async_flag_decides_a_sync_function_under_await_fails(logs):
    log = logs("Tool")
    record = Tool(name="sync", input_schema={}, func=lambda: 5, is_async=True)
    with pytest.raises(TypeError):
        asyncio.run(record.invoke())
    assert log.records[-1].levelno == logging.ERROR
    assert log.messages[-1].startswith("Tool 'sync' failed with error: ")


def test_coroutine_from_a_sync_flagged_function_runs_before_success_is_logged(logs):
    log = logs("Tool")
    ran = []

    async def job(n):
        ran.append(n)
        return n + 1

    record = Tool(name="job", input_schema={}, func=job, is_async=False)
    assert asyncio.run(record.invoke(n=1)) == 2
    assert ran == [1]
    assert log.messages[-1] == "Tool 'job' completed successfully with result: 2"


def test_cancellation_passes_without_the_error_log(logs):
    log = logs("Tool")
    started = asyncio.Event

    async def scenario():
        gate = started()

        async def wait():
            gate.set()
            await asyncio.sleep(3600)

        record = Tool(name="slow", input_schema={}, func=wait, is_async=True)
        task = asyncio.ensure_future(record.invoke())
        await gate.wait()
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    asyncio.run(scenario())
    assert [r.levelno for r in log.records] == [logging.INFO]


def test_log_text_is_not_built_when_info_is_disabled(logs):
    log = logs("Tool")
    rendered = []

    class Loud:
        def __repr__(self):
            rendered.append(1)
            return "Loud()"

    async def give(arg):
        return arg

    record = Tool(name="quiet", input_schema={}, func=give, is_async=True)
    record._logger.setLevel(logging.WARNING)
    try:
        asyncio.run(record.invoke(arg=Loud()))
    finally:
        record._logger.setLevel(logging.NOTSET)
    assert rendered == [] and log.records == []


def test_mcp_error_result_is_returned_and_logged_as_a_failure(logs):
    from mcp.types import CallToolResult, TextContent

    log = logs("Tool")
    failed = CallToolResult(content=[TextContent(type="text", text="upstream broke")], isError=True)
    fine = CallToolResult(content=[TextContent(type="text", text="ok")], isError=False)

    async def call(result):
        return result

    record = Tool(name="remote", input_schema={}, func=call, is_async=True)
    assert asyncio.run(record.invoke(result=failed)) is failed
    assert levels(log)[-1] == (logging.ERROR, "Tool 'remote' failed with error: upstream broke")
    assert asyncio.run(record.invoke(result=fine)) is fine
    assert log.records[-1].levelno == logging.INFO


# ---- the decorator ----------------------------------------------------------------------------------


async def fetch_weather(location: str, units: str = "metric") -> dict:
    """Get weather information for a location."""
    return {"location": location, "units": units}


def test_documented_example():
    record = tool(description="Get weather information")(fetch_weather)
    assert (record.name, record.title, record.description) == ("fetch_weather", None, "Get weather information")
    assert record.is_async is True and record.func is fetch_weather
    schema = record.input_schema
    assert schema["title"] == "fetch_weather_input"
    assert schema["required"] == ["location"]
    assert "description" not in schema["properties"]["location"]
    assert schema["properties"]["units"]["default"] == "metric"
    assert record.output_schema["title"] == "fetch_weather_output"
    assert record.output_schema["required"] == ["result"]
    assert record.__doc__ == "Get weather information for a location."
    assert (record.__name__, record.__qualname__, record.__module__) == (
        "fetch_weather", "fetch_weather", __name__,
    )
    assert record.__wrapped__ is fetch_weather
    assert asyncio.run(record.invoke(location="Oslo")) == {"location": "Oslo", "units": "metric"}


def test_bare_and_called_forms_agree_and_name_renames():
    def search(query: str, limit: int = 5) -> list[str]:
        """Searches.

        Args:
            query: What to look for.
            limit (int): How many results.
        """
        return [query] * limit

    bare = tool(search)
    assert bare == tool()(search)
    props = bare.input_schema["properties"]
    assert props["query"]["description"] == "What to look for."
    assert props["limit"]["description"] == "How many results."
    assert bare.description.startswith("Searches.\n\nArgs:\n    query:")
    named = tool(search, name="finder")
    assert named.name == "finder" and named.__name__ == "search"
    assert named.input_schema["title"] == "search_input"
    assert named(query="q", limit=2) == ["q", "q"]


def test_explicit_description_is_where_parameters_are_documented():
    def f(a: int, b: int):
        """Args:
        a: from the docstring
        """

    record = tool(description="Does it.\n\nArgs:\n    b: from the description", name=None)(f)
    props = record.input_schema["properties"]
    assert "description" not in props["a"]
    assert props["b"]["description"] == "from the description"

    def undocumented(a: int):
        pass

    bare = tool(undocumented)
    assert bare.description is None and bare.__doc__ is None
    assert "description" not in bare.input_schema["properties"]["a"]


def test_parameter_and_return_rules():
    def none_returning(x) -> None:
        pass

    def no_annotation(x=None, *args, y: Annotated[int, "meta"] = 1, **kwargs):
        pass

    def optional_returning(x: int) -> Optional[int]:
        return x

    assert tool(none_returning).output_schema is None
    record = tool(no_annotation)
    assert record.output_schema is None
    assert list(record.input_schema["properties"]) == ["x", "y"]
    assert "required" not in record.input_schema
    assert record.input_schema["properties"]["x"] == {"default": None, "title": "X"}
    assert record.input_schema["properties"]["y"]["type"] == "integer"
    assert tool(optional_returning).output_schema["required"] == ["result"]


def test_decorator_errors_propagate():
    def unresolvable(x: "Missing") -> None:  # noqa: F821
        pass

    with pytest.raises(NameError):
        tool(unresolvable)
    class Unreadable:
        __name__ = "unreadable"
        __signature__ = 5

        def __call__(self):
            pass

    with pytest.raises(TypeError):
        tool(Unreadable())


def test_decorator_takes_a_native_bound_method():
    component = Component()
    record = tool(component.release_resources)
    assert record.is_async is True
    assert record.name == "release_resources"
    assert record.input_schema["properties"] == {}
    assert record.output_schema is None
    assert asyncio.run(record.invoke()) is None


def test_wrapped_function_keeps_its_own_wrapped():
    import functools

    def inner(a: int) -> int:
        return a

    @functools.wraps(inner)
    def outer(*args, **kwargs):
        return inner(*args, **kwargs)

    record = tool(outer)
    assert record.__wrapped__ is inner
    assert list(record.input_schema["properties"]) == ["a"]


# ---- docstring grammar ------------------------------------------------------------------------------

DOC = """Does things.

Args:
    param_name (str): The name.
    plain: Plain one.
    multi: First line
        second line.
    empty:
    nested (dict(str, int)): Inner parens.
    Upper: Case matters.
Example:
    late: Still in the section.
Returns:
    after: Not found.
"""


@pytest.mark.parametrize(
    "name, expected",
    [
        ("param_name", "The name."),
        ("param", None),
        ("plain", "Plain one."),
        ("multi", "First line"),
        ("empty", ""),
        ("nested", "): Inner parens."),
        ("upper", None),
        ("Upper", "Case matters."),
        ("late", "Still in the section."),
        ("after", None),
        ("missing", None),
    ],
)
def test_param_doc_grammar(name, expected):
    assert _extract_param_doc(DOC, name) == expected


@pytest.mark.parametrize(
    "doc, name, expected",
    [
        ("", "a", None),
        ("a: before any header", "a", None),
        ("Parameters:\n  parameters: swallowed\n  b: found", "parameters", None),
        ("Parameters:\n  parameters: swallowed\n  b: found", "b", "found"),
        ("Args:\n  notes: ends it\n  b: lost", "b", None),
        ("Args:\n  a (int) no colon", "a", "no colon"),
        ("Args:\n  a (int no close", "a", "a (int no close"),
        ("Returns:\n  x\nArguments:\n  a:: doubled", "a", "doubled"),
    ],
)
def test_param_doc_edges(doc, name, expected):
    assert _extract_param_doc(doc, name) == expected


def test_param_doc_takes_any_name_and_refuses_non_text_docstrings():
    assert _extract_param_doc("Args:\n  1: one", 1) == "one"
    assert _extract_param_doc(None, "a") is None
    with pytest.raises(AttributeError):
        _extract_param_doc(5, "a")


def test_module_constants():
    assert tool_module.TYPE_HINT_RETURN == "return"
    assert tool_module.ARGUMENTS_FIELDS == ("args", "arguments", "parameters")
    assert tool_module.TERMINATING_FIELDS == ("returns", "yields", "raises", "attributes", "examples", "notes")
    assert not hasattr(tool_module, "__all__")
    assert tool_module.MCPTool.__module__ == "mcp.types"
    import tavo_core.schema as facade

    assert facade.tool is tool and facade.Tool is Tool
    assert facade.load_mcp_tools is tool_module.load_mcp_tools
    assert inspect.iscoroutinefunction(Tool.invoke)
    assert inspect.iscoroutinefunction(tool_module.load_mcp_tools)


def test_signature_descriptor_refuses_a_foreign_self():
    # The descriptor's method taken from its class and given another object must not read that
    # object as a property.
    descriptor = Tool.__dict__["__signature__"]
    with pytest.raises(TypeError, match="requires a 'property' object"):
        type(descriptor).__get__(object(), object(), object)
