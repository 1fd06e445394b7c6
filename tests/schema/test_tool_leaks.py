import asyncio
import logging

from tavo_core.schema.tool import Tool, tool

from _leaks import assert_flat


async def add(a, b):
    return a + b


async def failing():
    raise KeyError("x")


def test_invoke_keeps_nothing():
    record = Tool(name="add", input_schema={}, func=add, is_async=True)
    # Async functions only: a worker thread of the executor may still hold its work item, and so the
    # record, for a moment after the result is in.
    quiet = Tool(name="failing", input_schema={}, func=failing, is_async=True)
    for r in (record, quiet):
        r._logger.setLevel(logging.CRITICAL)
    kwargs = {"a": 1, "b": 2}
    loop = asyncio.new_event_loop()

    def invoke():
        loop.run_until_complete(record.invoke(**kwargs))

    def invoke_failing():
        try:
            loop.run_until_complete(quiet.invoke())
        except KeyError:
            pass

    try:
        assert_flat(invoke, watched=(record, add, kwargs["a"]), rounds=3000)
        assert_flat(invoke_failing, watched=(quiet, failing), rounds=300)
    finally:
        for r in (record, quiet):
            r._logger.setLevel(logging.NOTSET)
        loop.close()


def test_decoration_keeps_nothing():
    def search(query: str, limit: int = 3) -> list[str]:
        """Searches.

        Args:
            query: What to find.
        """
        return [query]

    assert_flat(lambda: tool(search), watched=(search,), rounds=200, warmup=20)
