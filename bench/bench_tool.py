"""Tool records against a plain-Python twin written from the same description, same dependencies.

Cases:
  tool_invoke_async: `await record.invoke(a=1, b=2)` of an async function, with the record's logger set above
      INFO (invocation logging disabled); per awaited call.
  tool_decorate: `tool(f)` of a function of three annotated parameters with a Google-style docstring and a
      return annotation: two models made and turned into JSON Schemas; per decoration.
Times are the best of several interleaved rounds.
"""

import asyncio
import inspect
import logging
import time
from typing import Any, Callable, get_type_hints

from pydantic import BaseModel, ConfigDict, Field, create_model, field_validator

from tavo_core.logging import LoggerManager
from tavo_core.schema.tool import Tool, tool
from _report import per_call, report

# ---- the plain-Python twin ------------------------------------------------------------------------

TYPE_HINT_RETURN = "return"
ARGUMENTS_FIELDS = ("args", "arguments", "parameters")
TERMINATING_FIELDS = ("returns", "yields", "raises", "attributes", "examples", "notes")


def _extract_param_doc(docstring, param_name):
    if not docstring:
        return None
    in_args = False
    found = None
    for raw in docstring.split("\n"):
        line = raw.strip()
        lowered = line.lower()
        if lowered.startswith(ARGUMENTS_FIELDS):
            in_args = True
            continue
        if not in_args:
            continue
        if lowered.startswith(TERMINATING_FIELDS):
            break
        if line.startswith(f"{param_name}:"):
            found = line[len(param_name) + 1 :].strip()
            break
        if line.startswith(f"{param_name} ("):
            found = line.split(")", 1)[-1].strip()
            break
    if found is None:
        return None
    return found.lstrip(":").strip()


def _build_field_definitions(params, type_hints, tool_description=None):
    definitions = {}
    for param_name, param in params.items():
        if param.kind in (inspect.Parameter.VAR_POSITIONAL, inspect.Parameter.VAR_KEYWORD):
            continue
        type_hint = type_hints.get(param_name, Any)
        default = ... if param.default is inspect.Parameter.empty else param.default
        field_kwargs = {"default": default}
        if tool_description:
            param_doc = _extract_param_doc(tool_description, param_name)
            if param_doc:
                field_kwargs["description"] = param_doc
        definitions[param_name] = (type_hint, Field(**field_kwargs))
    return definitions


class PyTool(BaseModel):
    name: str
    input_schema: dict[str, Any] | type[BaseModel] = Field(alias="inputSchema")
    description: str | None = None
    title: str | None = None
    output_schema: dict[str, Any] | type[BaseModel] | None = Field(default=None, alias="outputSchema")
    annotations: dict[str, Any] | None = None
    meta: dict[str, Any] | None = Field(default=None, alias="_meta")
    func: Callable | None = Field(default=None)
    is_async: bool = Field(default=False)

    model_config = ConfigDict(validate_by_name=True, arbitrary_types_allowed=True)

    _logger_instance: logging.Logger | None = None

    @field_validator("input_schema", mode="before")
    @classmethod
    def validate_input_schema(cls, v):
        if isinstance(v, dict):
            return v
        if isinstance(v, type) and issubclass(v, BaseModel):
            return v.model_json_schema()
        raise ValueError("input_schema must be a dict or Pydantic model")

    @field_validator("output_schema", mode="before")
    @classmethod
    def validate_output_schema(cls, v):
        if v is None:
            return None
        if isinstance(v, dict):
            return v
        if isinstance(v, type) and issubclass(v, BaseModel):
            return v.model_json_schema()
        raise ValueError("output_schema must be None, a dict, or Pydantic model")

    @property
    def _logger(self):
        if not self._logger_instance:
            self._logger_instance = LoggerManager().get_logger(self.__class__.__name__)
        return self._logger_instance

    def __call__(self, *args, **kwargs):
        if self.func is None:
            raise ValueError(f"Tool '{self.name}' has no implementation function defined.")
        return self.func(*args, **kwargs)

    async def invoke(self, **kwargs):
        if self.func is None:
            raise ValueError(f"Tool {self.name!r} has no implementation function defined.")
        self._logger.info(f"Invoking tool {self.name!r} with params: {kwargs}")
        try:
            if self.is_async:
                result = await self.func(**kwargs)
            else:
                loop = asyncio.get_running_loop()
                result = await loop.run_in_executor(None, lambda: self.func(**kwargs))
            self._logger.info(f"Tool {self.name!r} completed successfully with result: {result}")
            return result
        except Exception as e:
            self._logger.error(f"Tool {self.name!r} failed with error: {e}")
            raise


def py_tool(_func=None, *, name=None, description=None, title=None):
    def decorator(func):
        tool_name = name if name else func.__name__
        tool_description = description
        if tool_description is None and func.__doc__:
            tool_description = inspect.cleandoc(func.__doc__)
        is_async = asyncio.iscoroutinefunction(func)
        params = inspect.signature(func).parameters
        type_hints = get_type_hints(func)
        fields = _build_field_definitions(params, type_hints, tool_description)
        input_model = create_model(f"{func.__name__}_input", **fields)
        output_model = None
        if TYPE_HINT_RETURN in type_hints and type_hints[TYPE_HINT_RETURN] is not type(None):
            output_model = create_model(f"{func.__name__}_output", result=(type_hints[TYPE_HINT_RETURN], ...))
        record = PyTool(
            name=tool_name,
            description=tool_description,
            title=title,
            input_schema=input_model,
            output_schema=output_model,
            func=func,
            is_async=is_async,
        )
        for attr, fallback in (
            ("__name__", tool_name),
            ("__qualname__", tool_name),
            ("__module__", __name__),
            ("__doc__", tool_description),
            ("__wrapped__", func),
        ):
            object.__setattr__(record, attr, getattr(func, attr, fallback))
        return record

    if _func is None:
        return decorator
    return decorator(_func)


# ---- cases ----------------------------------------------------------------------------------------


async def add(a: int, b: int) -> int:
    return a + b


def search(query: str, limit: int = 10, exact: bool = False) -> list[str]:
    """Searches the catalogue.

    Args:
        query (str): What to look for.
        limit (int): How many results at most.
        exact: Whether only exact matches count.

    Returns:
        list[str]: The matches.
    """
    return [query][:limit]


def invoke_case(record, calls):
    record._logger.setLevel(logging.WARNING)

    async def run():
        start = time.perf_counter()
        for _ in range(calls):
            await record.invoke(a=1, b=2)
        return (time.perf_counter() - start) / calls

    return lambda: asyncio.run(run())


def main():
    native = Tool(name="add", input_schema={}, func=add, is_async=True)
    twin = PyTool(name="add", input_schema={}, func=add, is_async=True)
    report("tool_invoke_async", invoke_case(native, 50_000), invoke_case(twin, 50_000), goal=0.8)
    report("tool_decorate", per_call(lambda: tool(search), 300), per_call(lambda: py_tool(search), 300))


if __name__ == "__main__":
    main()
