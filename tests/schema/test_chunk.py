import gc
import json
import re
import tracemalloc
import typing

import pydantic
import pytest

from tavo_core.schema import chunk as module
from tavo_core.schema.chunk import Chunk, Content
from tavo_core.schema.context_config import ContextConfig

UUID_TEXT = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")


def test_module_contents():
    assert module.__doc__.startswith(
        "Defines the Chunk schema, which represents a chunk of content retrieved from a vector store."
    )
    public = [n for n in vars(module) if not n.startswith("__")]
    assert public == [
        "Annotated", "Any", "uuid4", "BaseModel", "Field", "ContextConfig", "get_value_repr",
        "Content", "_DEFAULT_CHUNK_CONTEXT_CONFIG", "Chunk",
    ]
    default = module._DEFAULT_CHUNK_CONTEXT_CONFIG
    assert (default.fields, default.metadata_keys, default.template) == (
        ["content", "additional_context"], None, "<context>{context_json}</context>"
    )
    assert typing.get_origin(Content) is typing.Union
    text, binary = typing.get_args(Content)
    assert typing.get_args(text)[0] is str and typing.get_args(binary)[0] is bytes


def test_class_shape():
    assert Chunk.__bases__ == (pydantic.BaseModel,)
    assert Chunk.model_config == {"arbitrary_types_allowed": True}
    assert list(Chunk.model_fields) == ["id", "content", "additional_context", "metadata", "score"]
    assert Chunk.model_fields["content"].is_required()
    assert Chunk.__doc__.startswith("Represents a chunk of content retrieved from a vector store.")
    assert "A unique identifier for the chunk. Defaults to a random UUID." in Chunk.__doc__


def test_defaults():
    a, b = Chunk(content=None), Chunk(content="x")
    assert UUID_TEXT.match(a.id) and UUID_TEXT.match(b.id) and a.id != b.id
    assert (a.additional_context, a.metadata, a.score) == ([], {}, None)
    a.metadata["k"] = 1
    a.additional_context.append("y")
    assert (b.metadata, b.additional_context) == ({}, [])
    assert not a.is_text() and not a.is_binary()
    assert b.is_text() and not b.is_binary()
    assert Chunk(content=b"x").is_binary()


@pytest.mark.parametrize(
    "kwargs",
    [
        {},
        {"content": ""},
        {"content": b""},
        {"content": 3},
        {"content": "x", "additional_context": [None]},
        {"content": "x", "additional_context": [""]},
        {"content": "x", "additional_context": [b""]},
        {"content": "x", "id": 5},
        {"content": "x", "metadata": {1: "a"}},
        {"content": "x", "score": "high"},
    ],
)
def test_invalid_construction(kwargs):
    with pytest.raises(pydantic.ValidationError):
        Chunk(**kwargs)


def test_default_context():
    chunk = Chunk(content="héllo \"q\"", additional_context=["more", b"\x00"], metadata={"k": 1}, score=0.5)
    assert chunk.to_context() == (
        '<context>{\n  "content": "héllo \\"q\\"",\n  "additional_context": [\n    "more",\n'
        '    "[Binary content]"\n  ]\n}</context>'
    )
    assert json.loads(Chunk(content=b"x").to_context()[9:-10]) == {"content": "[Binary content]", "additional_context": []}
    assert json.loads(Chunk(content=None).to_context()[9:-10]) == {"content": "", "additional_context": []}


@pytest.mark.parametrize(
    "config, content, expected",
    [
        (ContextConfig(fields=["title"], template="{title}"), "x", ""),
        (ContextConfig(fields=["content"], template="{content}"), None, ""),
        (ContextConfig(fields=["content"], template="{content}"), "text", "text"),
        (ContextConfig(fields=["content"], template="{content}"), b"raw", "[Binary content]"),
    ],
)
def test_context_with_configuration(config, content, expected):
    assert Chunk(content=content).to_context(config) == expected


def test_context_id_score_and_metadata_keys():
    chunk = Chunk(id="c1", content="x", metadata={"a": 1, "b": 2, "c": 3})
    assert chunk.to_context(ContextConfig(fields=["id", "score"], template="{id}:{score}")) == "c1:None"
    config = ContextConfig(fields=["metadata", "content"], metadata_keys=["c", "a"], template="{context_json}")
    assert json.loads(chunk.to_context(config)) == {"metadata": {"c": 3, "a": 1}, "content": "x"}
    assert list(json.loads(chunk.to_context(config))) == ["metadata", "content"]
    assert chunk.metadata == {"a": 1, "b": 2, "c": 3}


def test_unserialisable_metadata():
    chunk = Chunk(content="x", metadata={"s": {1}})
    with pytest.raises(TypeError, match=r"^Context payload must be JSON serializable\.$"):
        chunk.to_context(ContextConfig(fields=["metadata"]))
    assert chunk.to_context().startswith("<context>")


def test_default_configuration_is_read_at_call_time(monkeypatch):
    monkeypatch.setattr(module, "_DEFAULT_CHUNK_CONTEXT_CONFIG", ContextConfig(fields=["id"], template="{id}"))
    assert Chunk(id="z", content="x").to_context() == "z"


def test_subclass_content_rendering_is_used():
    class Shouting(Chunk):
        @staticmethod
        def _render_context_content(content):
            return str(content).upper()

    config = ContextConfig(fields=["content", "additional_context"], template="{content} {additional_context}")
    assert Shouting(content="a", additional_context=["b"]).to_context(config) == "A ['B']"
    assert Chunk._render_context_content(None) == ""
    assert Chunk._render_context_content(b"x") == "[Binary content]"


@pytest.mark.parametrize(
    "content, shown",
    [
        ("a" * 25, "a" * 25),
        ("a" * 26, "a" * 25 + "..."),
        ("é" * 30, "é" * 25 + "..."),
        (b"bin", "(Binary content)"),
        (None, "None"),
    ],
)
def test_repr_content_preview(content, shown):
    chunk = Chunk(id="i", content=content)
    assert repr(chunk) == f"Chunk(id=i, content={shown}, additional_context=[], metadata={{}}, score=None)"


def test_repr_lists_and_nested_metadata():
    chunk = Chunk(
        id="i",
        content="x",
        additional_context=["a", b"b", "c", "d" * 30, "e"],
        metadata={"four": [1, 2, 3, 4], "three": (1, 2, 3), "inner": {"t": "t" * 26, "b": b"x"}, "n": 1.5},
        score=0.25,
    )
    assert repr(chunk) == (
        "Chunk(id=i, content=x, additional_context=['a', '(Binary content)', 'c', '" + "d" * 25 + "...', 'e'], "
        "metadata={'four': [1, ..., 4], 'three': [1, 2, 3], 'inner': {'t': '" + "t" * 25 + "...', "
        "'b': '(Binary content)'}, 'n': 1.5}, score=0.25)"
    )


def test_repr_reads_the_preview_function_at_call_time(monkeypatch):
    monkeypatch.setattr(module, "get_value_repr", lambda value: "P")
    assert repr(Chunk(id="i", content="x", additional_context=["y"])) == (
        "Chunk(id=i, content=P, additional_context=['P'], metadata=P, score=None)"
    )


def test_repr_of_self_containing_metadata_raises_recursion_error():
    chunk = Chunk(content="x")
    chunk.metadata["self"] = chunk.metadata
    with pytest.raises(RecursionError):
        repr(chunk)


def test_memory_flat_over_many_constructions():
    def run():
        for _ in range(2000):
            c = Chunk(content="text", additional_context=["a"], metadata={"k": [1, 2, 3, 4]})
            c.to_context()
            repr(c)

    run()
    gc.collect()
    tracemalloc.start()
    try:
        run()
        gc.collect()
        first, _ = tracemalloc.get_traced_memory()
        for _ in range(5):
            run()
        gc.collect()
        last, _ = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert last - first < 64 * 1024
