"""The content records against plain-Python pydantic twins written from the same description.

Cases:
  chunk_construct_to_context: `Chunk(content=..., metadata=...)` then `to_context()` with the default
    configuration, 100k times;
  chunk_repr: the representation of a chunk whose metadata nests texts, bytes, lists and dictionaries;
  graph_validate: `Graph(nodes=..., edges=...)` from mappings, 50k nodes and 100k edges;
  video_caption_validate: `VideoCaptionMetadata` from mappings with 10k segments that need cleaning;
  chunk_memory: traced memory growth over 100k constructions plus `to_context` (should stay flat).
Times are per operation, best of several interleaved rounds.
"""
import gc
import hashlib  # noqa: F401  (the media twin's import, kept for parity of the module set-up)
import json
import os
import string
import sys
import time
import tracemalloc
from typing import Annotated, Any, ClassVar, Self
from uuid import uuid4

from pydantic import BaseModel, Field, PrivateAttr, model_validator

from tavo_core.schema.chunk import Chunk
from tavo_core.schema.graph import Graph
from tavo_core.schema.multimodal.video_caption import VideoCaptionMetadata

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, here)
sys.path.insert(0, os.path.join(os.path.dirname(here), "tests"))
from _content_reference import VideoCaptionMetadata as PyVideoCaptionMetadata  # noqa: E402
from _content_reference import get_value_repr  # noqa: E402
from _report import report  # noqa: E402

# ---- the plain-Python twins -----------------------------------------------------------------------


class PyContextConfig(BaseModel):
    fields: list[str] = Field(default_factory=lambda: ["metadata"])
    metadata_keys: list[str] | None = None
    template: str = "{context_json}"
    _template_keys: set[str] = PrivateAttr(default_factory=set)
    _template_placeholders: ClassVar[frozenset[str]] = frozenset({"context_json", "metadata_json"})

    @model_validator(mode="after")
    def _validate_context_config(self) -> Self:
        if self.metadata_keys and "metadata" not in self.fields:
            raise ValueError("metadata_keys can only be set when fields includes 'metadata'")
        reserved = set(self.fields) & self._template_placeholders
        if reserved:
            raise ValueError(f"Reserved context field name(s): {', '.join(sorted(reserved))}.")
        try:
            parsed = list(string.Formatter().parse(self.template))
        except (ValueError, KeyError) as exc:
            raise ValueError(f"Invalid template syntax: {exc}") from exc
        self._template_keys = {name for _, name, _, _ in parsed if name is not None}
        allowed = self._template_placeholders | set(self.fields)
        unknown = self._template_keys - allowed
        if unknown:
            raise ValueError(
                f"Unknown template placeholder(s): {', '.join(sorted(unknown))}. Supported: {', '.join(sorted(allowed))}"
            )
        if "context_json" in self._template_keys and not self.fields:
            raise ValueError("context_json is present in template but fields is empty.")
        if "metadata_json" in self._template_keys and "metadata" not in self.fields:
            raise ValueError("metadata_json is present in template but metadata is not set in fields.")
        return self

    def render(self, data: dict[str, Any]) -> str | None:
        selected = self._get_selected_fields(data)
        if not selected:
            return None
        values = {k: selected.get(k, "") for k in self._template_keys if k not in self._template_placeholders}
        if "context_json" in self._template_keys:
            values["context_json"] = self._safe_json_dumps(selected)
        if "metadata_json" in self._template_keys:
            values["metadata_json"] = self._safe_json_dumps(selected.get("metadata", {}))
        return self.template.format(**values)

    def _get_selected_fields(self, data: dict[str, Any]) -> dict[str, Any]:
        selected = {}
        for name in self.fields:
            if name == "metadata":
                selected["metadata"] = self._get_metadata_context(data) or {}
            elif name in data:
                selected[name] = data[name]
        return selected

    def _get_metadata_context(self, data: dict[str, Any]) -> dict[str, Any]:
        if "metadata" not in self.fields:
            return {}
        metadata = data.get("metadata", {})
        if not self.metadata_keys:
            return dict(metadata)
        return {k: metadata[k] for k in self.metadata_keys if k in metadata}

    def _safe_json_dumps(self, data: dict[str, Any]) -> str:
        try:
            return json.dumps(data, ensure_ascii=False, indent=2)
        except (TypeError, ValueError) as exc:
            raise TypeError("Context payload must be JSON serializable.") from exc


Content = Annotated[str, Field(min_length=1)] | Annotated[bytes, Field(min_length=1)]
_PY_DEFAULT_CONFIG = PyContextConfig(fields=["content", "additional_context"], template="<context>{context_json}</context>")


class PyChunk(BaseModel, arbitrary_types_allowed=True):
    id: str = Field(default_factory=lambda: str(uuid4()))
    content: Content | None
    additional_context: list[Content] = Field(default_factory=list)
    metadata: dict[str, Any] = Field(default_factory=dict)
    score: float | None = None

    def to_context(self, config: PyContextConfig | None = None) -> str:
        if config is None:
            config = _PY_DEFAULT_CONFIG
        payload = {}
        for name in ("id", "metadata", "score"):
            if name in config.fields:
                payload[name] = getattr(self, name)
        if "content" in config.fields:
            payload["content"] = self._render_context_content(self.content)
        if "additional_context" in config.fields:
            payload["additional_context"] = [self._render_context_content(c) for c in self.additional_context]
        return config.render(payload) or ""

    @staticmethod
    def _render_context_content(content: Content | None) -> str:
        if content is None:
            return ""
        if isinstance(content, bytes):
            return "[Binary content]"
        return content

    def __repr__(self) -> str:
        return (
            f"Chunk(id={self.id}, content={get_value_repr(self.content)}, "
            f"additional_context={[get_value_repr(c) for c in self.additional_context]}, "
            f"metadata={get_value_repr(self.metadata)}, score={self.score})"
        )


class PyNode(BaseModel):
    id: str = Field(default_factory=lambda: str(uuid4()))
    type: str = "Node"
    metadata: dict[str, Any] = Field(default_factory=dict)


class PyEdge(BaseModel):
    id: str = Field(default_factory=lambda: str(uuid4()))
    type: str = "Edge"
    source_id: str
    target_id: str
    source_type: str | None = None
    target_type: str | None = None
    metadata: dict[str, Any] = Field(default_factory=dict)


class PyGraph(BaseModel):
    id: str = Field(default_factory=lambda: str(uuid4()))
    nodes: list[PyNode] = Field(default_factory=list)
    edges: list[PyEdge] = Field(default_factory=list)
    metadata: dict[str, Any] = Field(default_factory=dict)

    @model_validator(mode="after")
    def _validate_edge_endpoints(self) -> "PyGraph":
        node_ids = {node.id for node in self.nodes}
        for edge in self.edges:
            if edge.source_id not in node_ids or edge.target_id not in node_ids:
                raise ValueError(
                    f"Edge '{edge.id}' references non-existent node(s): "
                    f"source_id='{edge.source_id}', target_id='{edge.target_id}'"
                )
        return self


# ---- cases ----------------------------------------------------------------------------------------


def construct_case(cls, count):
    metadata = {"source": "doc.pdf", "page": 3}

    def run():
        start = time.perf_counter()
        for i in range(count):
            cls(content="Some retrieved text, not too long, with an é.", metadata=metadata, score=0.5).to_context()
        return (time.perf_counter() - start) / count

    return run


def repr_chunk(cls):
    return cls(
        id="fixed",
        content="A retrieved passage that is longer than the preview keeps.",
        additional_context=["first", b"\x00\x01", "x" * 40],
        metadata={
            "source": "a-very-long-source-name-for-the-document.pdf",
            "pages": [1, 2, 3, 4, 5],
            "tags": ("a", "b"),
            "raw": b"bytes",
            "nested": {"title": "t" * 30, "scores": [0.1, 0.2, 0.3, 0.4], "inner": {"k": "v", "n": 1}},
            "n": 7,
        },
        score=0.875,
    )


def repr_case(cls, count):
    chunk = repr_chunk(cls)

    def run():
        start = time.perf_counter()
        for _ in range(count):
            repr(chunk)
        return (time.perf_counter() - start) / count

    return run


def graph_data(n_nodes=50_000, n_edges=100_000):
    nodes = [{"id": f"n{i}", "type": "Doc"} for i in range(n_nodes)]
    edges = [{"id": f"e{i}", "source_id": f"n{i % n_nodes}", "target_id": f"n{(i * 7 + 3) % n_nodes}"}
             for i in range(n_edges)]
    return nodes, edges


def graph_case(cls, nodes, edges):
    def run():
        gc.collect()  # each round starts from the same collector state
        start = time.perf_counter()
        cls(nodes=nodes, edges=edges)
        return time.perf_counter() - start

    return run


def video_data(count=10_000):
    segments = []
    for i in range(count):
        segments.append({
            "start_time": float(i * 10),
            "end_time": float(i * 10 + (5 if i % 3 else -1)),
            "keyframes": [{"time_offset": 0.0, "caption": f"frame {i}"}, {"time_offset": -1.0, "caption": "bad"},
                          {"time_offset": 2.0, "caption": None}],
            "transcripts": [{"text": f"said {i}", "start_time": 0.0, "end_time": 2.0},
                            {"text": "reversed", "start_time": 3.0, "end_time": 1.0}],
            "segment_caption": [] if i % 2 else ["given"],
        })
    return segments


def video_case(cls, segments):
    def run():
        gc.collect()
        start = time.perf_counter()
        cls(video_summary="summary", segments=segments)
        return time.perf_counter() - start

    return run


def memory_growth(cls, count):
    def batch():
        for _ in range(count):
            cls(content="text", additional_context=["a"], metadata={"k": [1, 2, 3, 4]}).to_context()

    batch()
    gc.collect()
    tracemalloc.start()
    batch()
    gc.collect()
    first, _ = tracemalloc.get_traced_memory()
    batch()
    gc.collect()
    last, _ = tracemalloc.get_traced_memory()
    tracemalloc.stop()
    return last - first


def main():
    assert Chunk(id="x", content="a").to_context() == PyChunk(id="x", content="a").to_context()
    report("chunk_construct_to_context", construct_case(Chunk, 100_000), construct_case(PyChunk, 100_000), rounds=5)
    assert repr(repr_chunk(Chunk)) == repr(repr_chunk(PyChunk))
    report("chunk_repr", repr_case(Chunk, 50_000), repr_case(PyChunk, 50_000), goal=0.8)
    nodes, edges = graph_data()
    report("graph_validate_50k_100k", graph_case(Graph, nodes, edges), graph_case(PyGraph, nodes, edges), rounds=9)
    segments = video_data()
    ours = VideoCaptionMetadata(video_summary="s", segments=segments).model_dump()
    twin = PyVideoCaptionMetadata(video_summary="s", segments=segments).model_dump()
    assert ours == twin
    report("video_caption_validate_10k", video_case(VideoCaptionMetadata, segments),
           video_case(PyVideoCaptionMetadata, segments), rounds=9)
    print(f"chunk_memory: native {memory_growth(Chunk, 100_000)} bytes, "
          f"python {memory_growth(PyChunk, 100_000)} bytes of growth over 100k constructions")


if __name__ == "__main__":
    main()
