"""Tool.invoke and Tool._logger when a log handler or the record's own values change the record meanwhile.

Each case runs the native record beside a few lines of Python doing what it does (the twin) and expects
the same outcome."""

import asyncio
import contextlib
import logging

import pytest

from tavo_core.schema.tool import Tool


async def twin_invoke(tool, **kwargs):
    if tool.func is None:
        raise ValueError(f"Tool {tool.name!r} has no implementation function defined.")
    tool._logger.info(f"Invoking tool {tool.name!r} with params: {kwargs}")
    try:
        if tool.is_async:
            result = await tool.func(**kwargs)
        else:
            loop = asyncio.get_running_loop()
            result = await loop.run_in_executor(None, lambda: tool.func(**kwargs))
        tool._logger.info(f"Tool {tool.name!r} completed successfully with result: {result}")
        return result
    except Exception as exc:
        tool._logger.error(f"Tool {tool.name!r} failed with error: {exc}")
        raise


def twin_logger(tool):
    if not tool._logger_instance:
        tool._logger_instance = logging.getLogger(type(tool).__name__)
    return tool._logger_instance


class OnFirstLine(logging.Handler):
    """Runs `change()` when the invocation's first line is logged; keeps what it receives."""

    def __init__(self, change):
        super().__init__(logging.NOTSET)
        self.change, self.lines = change, []

    def emit(self, record):
        self.lines.append(record.getMessage().split(" ")[0])
        if record.getMessage().startswith("Invoking"):
            self.change()


def func_replaced(tool, other):
    async def replacement(**kwargs):
        return "replacement"

    tool.func = replacement


def logger_replaced(tool, other):
    tool._logger_instance = other


@contextlib.contextmanager
def recording(name, change=lambda: None):
    """The standard logger `name` at INFO with an OnFirstLine handler, as it was afterwards."""
    logger = logging.getLogger(name)
    handler, level = OnFirstLine(change), logger.level
    logger.addHandler(handler)
    logger.setLevel(logging.INFO)
    try:
        yield handler
    finally:
        logger.removeHandler(handler)
        logger.setLevel(level)


@pytest.mark.parametrize(
    ("change", "expected"),
    [
        (func_replaced, ("replacement", ["Invoking", "Tool"], [])),
        (logger_replaced, ("original", ["Invoking"], ["Tool"])),
    ],
    ids=["the function", "the logger"],
)
def test_a_log_handler_changes_the_record_during_invoke(change, expected):
    # What the call gives, and the first word of each line the record's logger and the other one got.
    def run(invoke):
        async def original(**kwargs):
            return "original"

        record = Tool(name="t", input_schema={}, func=original, is_async=True)
        other = logging.getLogger("tests.other_tool_logger")
        with recording("Tool", lambda: change(record, other)) as main, recording(other.name) as second:
            return asyncio.run(invoke(record)), main.lines, second.lines

    assert run(twin_invoke) == expected
    assert run(Tool.invoke) == expected


def test_the_truth_test_of_the_kept_logger_replaces_it():
    replacement = logging.getLogger("tests.replacement_tool_logger")

    class Flaky:
        def __bool__(self):
            record._logger_instance = replacement
            return True

    record = Tool(name="t", input_schema={})
    record._logger_instance = Flaky()
    assert twin_logger(record) is replacement
    record._logger_instance = Flaky()
    assert record._logger is replacement
