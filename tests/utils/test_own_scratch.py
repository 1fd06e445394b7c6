"""What a function keeps for itself while it runs the caller's code stays its own.

Any code can reach every list the collector tracks through `gc.get_objects()`. In each case a callback
of the caller's (a `__format__`, `__index__`, `__str__`, property, `keys`, validator, task factory...)
empties every list there is (or every list of the kind the function keeps) while the function is still at
work; the function must give what it gives when nothing touches its own lists, and never crash.
"""

import pytest

from _heap_sweep import run_swept
from tavo_core.utils.mergers import _build_merge_overlapping_strings

PRELUDE = """
from _heap_sweep import sweep
"""

PACKAGE_NAMES = """
from tavo_core.utils.imports import check_optional_packages

class Name(str):
    def __format__(self, spec):
        sweep()
        return str.__format__(self, spec)

try:
    check_optional_packages((Name("tavo_no_such_one"), Name("tavo_no_such_two")), None, "second")
except ImportError as exc:
    print(exc)
"""

EXTRAS = """
from tavo_core.utils.imports import check_optional_packages

class Extra(str):
    def __format__(self, spec):
        sweep()
        return str.__format__(self, spec)

try:
    check_optional_packages("tavo_no_such_one", None, None, (Extra("a"), Extra("b")))
except ImportError as exc:
    print(exc)
"""

MERGE_TEXTS = ["head line\nalpha beta", "head line\nbeta gamma", "head line\ngamma delta"]

# The texts are held by the merger alone. Only lists of such texts go, so that new texts of the same sizes
# take the memory of any text let go of, and a view kept into one reads other characters.
OVERLAP_BOUND = """
from tavo_core.utils.mergers import _build_merge_overlapping_strings

class Part:
    def __init__(self, text):
        self.text = text
    def __str__(self):
        return "".join(list(self.text))  # a new text each time

class Bound:
    def __index__(self):
        global junk
        sweep(lambda o: o and all(type(x) is str and x.startswith("head") for x in o))
        junk = tuple("".join(["#"] * n) for n in range(1, 400) for _ in range(20))
        return 1

merge = _build_merge_overlapping_strings("\\n", Bound(), 200)
print(repr(merge([Part(t) for t in %r])))
""" % (MERGE_TEXTS,)

CAPTURE_DOMAINS = """
from pydantic import model_validator
from tavo_core.observability.content_capture import (
    ContentCaptureConfig, build_content_capture_accessors, capture_content)

class Config(ContentCaptureConfig):
    @model_validator(mode="before")
    @classmethod
    def swept(cls, data):
        sweep()
        return data

configure_a, get_a = build_content_capture_accessors(Config(), name="own_scratch_a")
configure_b, get_b = build_content_capture_accessors(Config(), name="own_scratch_b")
with capture_content(own_scratch_a={"max_attribute_bytes": 7}, own_scratch_b={"max_attribute_bytes": 9}):
    print(get_a().max_attribute_bytes, get_b().max_attribute_bytes)
"""

# The alternatives are a list subclass, which the sweep leaves alone: only the converter's own lists go.
ADK_TYPE_NAMES = """
from pydantic import BaseModel
from tavo_core.adapters.tool.google_adk import _validate_and_extract_schema

class Kind(str):
    def lower(self):
        sweep()
        return str.lower(self)

class Alternatives(list):
    pass

a, b, c, d = ({"type": Kind(t)} for t in ("STRING", "INTEGER", "NUMBER", "NULL"))

class Params(BaseModel):
    def model_dump(self, **options):
        return {"type": "OBJECT", "properties": {"a": a, "b": b}, "any_of": Alternatives([c, d])}

_validate_and_extract_schema(Params())
print(a["type"], b["type"], c["type"], d["type"])
"""

CHUNK_METADATA = """
import warnings
warnings.simplefilter("ignore")
from tavo_core.utils.chunk_metadata_merger import ChunkMetadataMerger

class Metadata(dict):
    def keys(self):
        sweep()
        return dict.keys(self)
    def __getitem__(self, key):
        sweep()
        return dict.__getitem__(self, key)

print(ChunkMetadataMerger().merge((Metadata(k=1), Metadata(k=2, y=3))))
"""

ENUM_VALUES = """
from tavo_core.utils.validation import validate_enum

class Member:
    def __init__(self, v):
        self.v = v
    @property
    def value(self):
        sweep()
        return self.v

class Kinds:
    __name__ = "Kinds"
    def __call__(self, value):
        raise ValueError(value)
    def __iter__(self):
        return iter((Member(1), Member(2)))

try:
    validate_enum(Kinds(), "x")
except ValueError as exc:
    print(exc)
"""

JSON_FIELDS = """
import logging, threading
from tavo_core.logging import AppJSONFormatter

def first():
    sweep()
    return 1

fields = {"a": first, "b": lambda: 2}
f = AppJSONFormatter(fmt="{message}", style="{", json_fields=fields, json_fields_lock=threading.Lock())
print(f.format(logging.makeLogRecord({"msg": "hi"})))
"""

# Only lists of tasks go: the loop's own lists must stay for it to run at all.
GATHER_TASKS = """
import asyncio
from tavo_core.concurrency import parallel_gather

async def work(n):
    return n

def factory(loop, coro, **options):
    sweep(lambda o: o and all(isinstance(x, asyncio.Task) for x in o))
    return asyncio.Task(coro, loop=loop, **options)

async def main():
    asyncio.get_running_loop().set_task_factory(factory)
    return await parallel_gather(work(1), work(2), work(3))

print(asyncio.run(main()))
"""

MCP_TEXT_CONTENT = """
from mcp.types import TextContent
from tavo_core.adapters.mcp import MCPToolAdapterConfig

class Text:
    def __init__(self, text):
        self.text = text
    @property
    def __class__(self):  # read by the instance test
        sweep()
        return TextContent

class Result:
    content = (Text("a"), Text("b"))

print(repr(MCPToolAdapterConfig.default_transform_output(Result())))
"""

MCP_PARAMETERS = """
from tavo_core.adapters.mcp import MCPServerAdapter, MCPToolAdapterConfig

class Name(str):
    def isidentifier(self):  # asked by each Parameter made
        sweep()
        return str.isidentifier(self)

route = MCPToolAdapterConfig(name="t", upstream_tool="u", description="d")
route.input_mapping = {"a": "A", Name("b"): "B", "c": "C"}
handler = MCPServerAdapter("http://127.0.0.1:9/mcp", [route])._build_tool_handler(route)
print(list(handler.__signature__.parameters))
"""

# The first print refuses the markup after emptying every dict of the keywords it was given.
PRINT_KEYWORDS = """
import asyncio, gc
from rich.errors import MarkupError
from tavo_core.event.handler import PrintEventHandler
from tavo_core.schema import Event

seen = ()

class Console:
    def print(self, *args, **kwargs):
        global seen
        seen += (tuple(kwargs),)
        if len(seen) == 1:
            for o in gc.get_objects():
                if type(o) is dict and set(o) == {"end", "style"}:
                    o.clear()
            raise MarkupError("refused")

handler = PrintEventHandler()
handler.console = Console()
asyncio.run(handler.emit(Event(value="x")))
print(seen)
"""

CASES = {
    "imports-package-names": (
        PACKAGE_NAMES,
        "The following packages are missing: 'tavo_no_such_one', 'tavo_no_such_two'.\nsecond\n",
    ),
    "imports-extras": (
        EXTRAS,
        "The following packages are missing: 'tavo_no_such_one'.\n"
        "Please install the required extras with 'uv sync --extra a --extra b'\n",
    ),
    "mergers-overlap-bound": (OVERLAP_BOUND, None),  # the merge of the same texts, untouched
    "content-capture-domains": (CAPTURE_DOMAINS, "7 9\n"),
    "google-adk-type-names": (ADK_TYPE_NAMES, "string integer number null\n"),
    "chunk-metadata": (CHUNK_METADATA, "{'k': 1}\n"),
    "enum-values": (ENUM_VALUES, "Invalid Kinds: 'x'. Valid values: [1, 2].\n"),
    "json-fields": (JSON_FIELDS, '{"message": "hi", "a": 1, "b": 2}\n'),
    "gather-tasks": (GATHER_TASKS, "[1, 2, 3]\n"),
    "mcp-text-content": (MCP_TEXT_CONTENT, "'a\\nb'\n"),
    "mcp-parameters": (MCP_PARAMETERS, "['a', 'b', 'c']\n"),
    "print-keywords": (PRINT_KEYWORDS, "(('end', 'style'), ('end', 'style', 'markup'))\n"),
}


@pytest.mark.parametrize("script, expected", CASES.values(), ids=CASES.keys())
def test_own_lists_are_out_of_reach_of_the_code_run(script, expected):
    if expected is None:
        expected = repr(_build_merge_overlapping_strings("\n", 1, 200)(MERGE_TEXTS)) + "\n"
    proc = run_swept(PRELUDE + script)
    assert (proc.returncode, proc.stdout) == (0, expected), proc.stderr
