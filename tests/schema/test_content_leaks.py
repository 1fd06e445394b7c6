"""The content records hold nothing back: their validators, rendering and previews, run many times, keep
no references to what they touched and no memory, on the success paths and the error paths alike."""

import pydantic
import pytest

from _leaks import assert_flat
from tavo_core.schema.chunk import Chunk
from tavo_core.schema.context_config import ContextConfig
from tavo_core.schema.graph import Edge, Graph, Node
from tavo_core.schema.multimodal import Media, VideoCaptionMetadata, VideoSegment


def test_chunk_rendering_and_preview():
    metadata = {"k": [1, 2, 3, 4], "t": "x" * 40, "n": {"f": 1.5}}
    content = "text é"
    config = ContextConfig(fields=["id", "content", "metadata", "score"], template="{id} {context_json}")

    def op():
        chunk = Chunk(content=content, additional_context=["a", b"b"], metadata=metadata, score=0.5)
        chunk.to_context()
        chunk.to_context(config)
        repr(chunk)
        repr(Chunk(content=b"raw", metadata={"b": b"raw", **metadata}))

    assert_flat(op, watched=(metadata, content, config), rounds=2000)


def test_context_errors():
    config = ContextConfig(fields=["a"], template="{context_json}")
    payload = {"a": {1, 2}}

    def op():
        with pytest.raises(TypeError):
            config.render(payload)
        with pytest.raises(pydantic.ValidationError):
            ContextConfig(template="{oops")

    assert_flat(op, watched=(config, payload), rounds=1000)


def test_graph_validation_and_its_error():
    nodes = [Node(id=str(i)) for i in range(20)]
    edges = [Edge(source_id=str(i % 20), target_id=str((i * 3) % 20)) for i in range(40)]
    bad = edges + [Edge(id="bad", source_id="0", target_id="none")]

    def op():
        Graph(nodes=nodes, edges=edges)
        with pytest.raises(pydantic.ValidationError):
            Graph(nodes=nodes, edges=bad)

    assert_flat(op, watched=(nodes[0], edges[0], bad[-1]), rounds=1000)


def test_media_identifier_and_video_cleaning():
    media = Media(media_type="image", media_content="https://x/y.png", media_content_type="url")
    segment = VideoSegment(start_time=5, end_time=1, keyframes=[{"time_offset": -1}, {"time_offset": 1, "caption": "c"}])
    data = [{"start_time": 0, "transcripts": [{"text": "t", "start_time": 0, "end_time": 1}]}, {"start_time": 3}]

    def op():
        media.media_id
        VideoCaptionMetadata(video_summary="s", segments=data)
        VideoCaptionMetadata(video_summary="s", segments=[segment])

    assert_flat(op, watched=(media, segment, data[0]), rounds=2000)
