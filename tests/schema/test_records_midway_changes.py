"""The record validators and renderers when a caller's object runs Python code halfway through: a key of
another type with a field's hash in an instance dict (its __eq__ runs on every look-up of that name), a
node id compared in Python, a text's own __format__, a replaced template parser, a signal handler. Each
case runs the native method and its plain-Python twin on scenarios built alike: same outcome, no crash."""

import pathlib

import pytest

from tavo_core.constants import EventValueType
from tavo_core.schema.chunk import Chunk
from tavo_core.schema.context_config import ContextConfig
from tavo_core.schema.event import Event
from tavo_core.schema.graph import Edge, Graph, Node
from tavo_core.schema.multimodal import AudioTranscript, Keyframe, VideoCaptionMetadata, VideoSegment
from tavo_core.utils.repr import get_value_repr

import _content_reference as ref
from _subprocess import run_python


def collide(obj, name, action):
    """Puts first in `obj`'s instance dict a key of another type with the hash of `name`: from then on,
    every look-up of `name` there compares it, which calls `action` (unless the action runs already, so
    that it may write `name` itself), before the value is found."""
    armed = []

    class Key:
        def __hash__(self):
            return hash(name)

        def __eq__(self, other):
            if armed == [True]:
                armed.append("running")
                try:
                    action()
                finally:
                    armed.pop()
            return False

    object.__setattr__(obj, "__dict__", {Key(): 0, **obj.__dict__})
    armed.append(True)


def outcome(call):
    try:
        call()
    except Exception as exc:
        return type(exc).__name__, str(exc)
    return "ok"


# ---- the twins ----------------------------------------------------------------------------------------


def twin_infer_or_validate_value_type(self):
    compatible, inferred = self._get_value_type_contract(self.value)
    if self.value_type is None:
        self.value_type = inferred
        return self
    if self.value_type not in compatible:
        raise ValueError(f"value={self.value!r} is incompatible with value_type={self.value_type.value!r}")
    return self


def twin_validate_edge_endpoints(self):
    node_ids = {node.id for node in self.nodes}
    for edge in self.edges:
        if edge.source_id not in node_ids or edge.target_id not in node_ids:
            raise ValueError(
                f"Edge '{edge.id}' references non-existent node(s): "
                f"source_id='{edge.source_id}', target_id='{edge.target_id}'"
            )
    return self


def twin_selected_fields(self, data):
    selected = {}
    for name in self.fields:
        if name == "metadata":
            selected["metadata"] = self._get_metadata_context(data) or {}
        elif name in data:
            selected[name] = data[name]
    return selected


def twin_to_context(self, config):
    payload = {}
    for name in ("id", "metadata", "score"):
        if name in config.fields:
            payload[name] = getattr(self, name)
    if "content" in config.fields:
        payload["content"] = self._render_context_content(self.content)
    if "additional_context" in config.fields:
        payload["additional_context"] = [self._render_context_content(c) for c in self.additional_context]
    return config.render(payload) or ""


def twin_chunk_repr(self):
    return (
        f"Chunk(id={self.id}, content={get_value_repr(self.content)}, "
        f"additional_context={[get_value_repr(c) for c in self.additional_context]}, "
        f"metadata={get_value_repr(self.metadata)}, score={self.score})"
    )


# ---- the cases: each builds its scenario, runs `method` on it and tells what came of it -----------------


def event_value_changed(method):
    # Reading the value type changes the value: the message reads the value after it.
    event = Event(value="hello")
    event.value_type = EventValueType.BYTES
    collide(event, "value_type", lambda: event.__dict__.__setitem__("value", "changed"))
    return outcome(lambda: method(event))


def segment_list_replaced(method):
    # Reading the first segment's end time replaces the segment list: the next start is read from the new one.
    first, second, late = VideoSegment(start_time=0.0), VideoSegment(start_time=50.0), VideoSegment(start_time=100.0)
    meta = VideoCaptionMetadata.model_construct(video_summary="s", segments=[first, second])
    collide(first, "end_time", lambda: setattr(meta, "segments", [first, late]))
    return outcome(lambda: method(meta)), first.end_time


def transcript_start_changed(method):
    # Reading the end time moves the start after it: `end_time >= start_time` reads both again.
    transcript = AudioTranscript(text="t", start_time=0.0, end_time=5.0)
    segment = VideoSegment(transcripts=[transcript])
    collide(transcript, "end_time", lambda: transcript.__dict__.__setitem__("start_time", 10.0))
    return outcome(lambda: method(segment)), len(segment.transcripts)


def keyframe_caption_changed(method):
    # Each read of the caption gives the next text: the one kept is read after the one tested.
    frame = Keyframe(time_offset=0.0, caption="c")
    segment = VideoSegment(keyframes=[frame])
    segment.segment_caption = []
    texts = iter(["first", "second", "third", "fourth"])
    collide(frame, "caption", lambda: frame.__dict__.__setitem__("caption", next(texts)))
    return outcome(lambda: method(segment)), segment.segment_caption


def transcripts_replaced(method):
    # The second read of `transcripts` (the list walked, after the one tested) finds another list.
    said = AudioTranscript(text="said", start_time=0.0, end_time=1.0)
    other = AudioTranscript(text="other", start_time=0.0, end_time=1.0)
    segment = VideoSegment(transcripts=[said])
    segment.segment_caption = []
    reads = []

    def read():
        reads.append(1)
        if len(reads) > 1:
            segment.__dict__["transcripts"] = [other]

    collide(segment, "transcripts", read)
    return outcome(lambda: method(segment)), segment.segment_caption


def node_id_compared(method):
    # Comparing a node id in Python makes the second edge dangle: it is read after the test that ran it.
    b = Node(id="b")
    first, second = Edge(id="e0", source_id="a", target_id="b"), Edge(id="e1", source_id="a", target_id="a")
    graph = Graph(nodes=[Node(id="a"), b], edges=[first, second])

    class Id:
        def __hash__(self):
            return hash("b")

        def __eq__(self, other):
            second.source_id = "gone"
            return True

    b.id = Id()
    return outcome(lambda: method(graph))


def edge_after_a_dangling_one(method):
    # The first edge dangles: the edge after it is never read.
    reads = []
    dangling, later = Edge(id="e0", source_id="a", target_id="x"), Edge(id="e1", source_id="a", target_id="a")
    graph = Graph.model_construct(nodes=[Node(id="a")], edges=[dangling, later])
    collide(later, "source_id", lambda: reads.append("e1"))
    return outcome(lambda: method(graph)), reads


def edge_changed_by_its_id(method):
    # Reading the dangling edge's id changes its source: the message reads the ids after it.
    edge = Edge(id="e0", source_id="a", target_id="x")
    graph = Graph.model_construct(nodes=[Node(id="a")], edges=[edge])
    collide(edge, "id", lambda: edge.__dict__.__setitem__("source_id", "changed"))
    return outcome(lambda: method(graph))


def selection_entry_taken(method):
    # `name in data` finds the entry; the key compared during `data[name]` takes it out first.
    config = ContextConfig(fields=["content"], template="{content}")
    compared = None  # counted once the payload is built

    class Key:
        def __hash__(self):
            return hash("content")

        def __eq__(self, other):
            if compared is not None:
                compared.append(other)
                if len(compared) == 2:
                    del data["content"]
            return False

    data = {Key(): 0, "content": "x"}
    compared = []
    return outcome(lambda: method(config, data))


def fields_grow_while_reading(method):
    # Reading the chunk's content selects one more field: `name in config.fields` reads them at each test.
    config = ContextConfig(fields=["content"], template="{context_json}")
    chunk = Chunk(id="c", content="x")

    def select_more():
        if "additional_context" not in config.fields:
            config.fields.append("additional_context")

    collide(chunk, "content", select_more)
    result = []
    return outcome(lambda: result.append(method(chunk, config))), result


def render_method_replaced(method):
    # Rendering the first item replaces the class's renderer: the next item goes to the new one.
    class Sub(Chunk):
        pass

    class Item:
        @property
        def __class__(self):  # read by the renderer's isinstance test
            Sub._render_context_content = staticmethod(lambda content: "new")
            return Item

        def __repr__(self):
            return "Item"

    chunk = Sub(content="x", additional_context=["a"])
    chunk.additional_context[:] = [Item(), "y"]
    config = ContextConfig(fields=["additional_context"], template="{additional_context}")
    result = []
    return outcome(lambda: result.append(method(chunk, config))), result


def id_format_changes_content(method):
    # Formatting the id changes the content: the preview reads the content after the id is written.
    chunk = Chunk(id="c", content="before")

    class Id(str):
        def __format__(self, spec):
            chunk.content = "after"
            return str.__format__(self, spec)

    chunk.id = Id("c")
    result = []
    return outcome(lambda: result.append(method(chunk))), result


CASES = [
    (event_value_changed, Event.infer_or_validate_value_type, twin_infer_or_validate_value_type),
    (segment_list_replaced, VideoCaptionMetadata.ensure_segment_end_time_greater_than_start_time,
     ref.VideoCaptionMetadata.ensure_segment_end_time_greater_than_start_time),
    (transcript_start_changed, VideoSegment.ensure_transcripts, ref.VideoSegment.ensure_transcripts),
    (keyframe_caption_changed, VideoSegment.ensure_caption, ref.VideoSegment.ensure_caption),
    (transcripts_replaced, VideoSegment.ensure_caption, ref.VideoSegment.ensure_caption),
    (node_id_compared, Graph._validate_edge_endpoints, twin_validate_edge_endpoints),
    (edge_after_a_dangling_one, Graph._validate_edge_endpoints, twin_validate_edge_endpoints),
    (edge_changed_by_its_id, Graph._validate_edge_endpoints, twin_validate_edge_endpoints),
    (selection_entry_taken, ContextConfig._get_selected_fields, twin_selected_fields),
    (fields_grow_while_reading, Chunk.to_context, twin_to_context),
    (render_method_replaced, Chunk.to_context, twin_to_context),
    (id_format_changes_content, Chunk.__repr__, twin_chunk_repr),
]


@pytest.mark.parametrize("case, native, twin", CASES, ids=[case.__name__ for case, _, _ in CASES])
def test_same_outcome_as_the_twin(case, native, twin):
    assert case(native) == case(twin)


# ---- what would crash: run in a fresh interpreter, the twin's way and ours ----------------------------

SEGMENTS_CLEARED = """
import signal
from tavo_core.schema.multimodal import VideoCaptionMetadata, VideoSegment
import _content_reference as ref

validate = (ref.VideoCaptionMetadata if TWIN else VideoCaptionMetadata).ensure_segment_end_time_greater_than_start_time
blank = VideoSegment()
segments = [blank.model_copy(update={"start_time": float(i * 10)}) for i in range(200_000)]
meta = VideoCaptionMetadata.model_construct(video_summary="s", segments=segments)
walking = False
seen = []

def clear(signum, frame):
    seen.append(walking and 0 < sum(s.end_time is not None for s in segments[:-1]) < len(segments) - 1)
    meta.segments.clear()

signal.signal(signal.SIGALRM, clear)
signal.setitimer(signal.ITIMER_REAL, 0.02)
walking = True
validate(meta)
walking = False
signal.setitimer(signal.ITIMER_REAL, 0)
signal.signal(signal.SIGALRM, signal.SIG_DFL)
print(seen, meta.segments)
"""

FORMATTER_GIVES_LISTS = """
import types
from tavo_core.schema import context_config as module
from tavo_core.constants import EventValueType
from tavo_core.schema.context_config import ContextConfig
from tavo_core.schema.event import Event

config = ContextConfig(fields=["content"], template="{content}")

class Formatter:  # gives lists, and selects a field of the name it finds
    def parse(self, template):
        config.fields.append("extra")
        return [["lit", "extra", "", None]]

def twin_validate(self):  # the parse step and the rules after it
    parsed = list(string.Formatter().parse(self.template))
    self._template_keys = {name for _, name, _, _ in parsed if name is not None}
    unknown = self._template_keys - (self._template_placeholders | set(self.fields))
    if unknown:
        raise ValueError(sorted(unknown))
    return self

string = types.SimpleNamespace(Formatter=Formatter)
module.string = string
(twin_validate if TWIN else ContextConfig._validate_context_config)(config)
print(sorted(config._template_keys), config.fields)
"""


@pytest.mark.parametrize(
    "script, printed",
    [
        # The handler ran halfway through the walk, and the walk ended with the list emptied.
        (SEGMENTS_CLEARED, "[True] []\n"),
        (FORMATTER_GIVES_LISTS, "['extra'] ['content', 'extra']\n"),
    ],
    ids=["segments_cleared_by_a_signal_handler", "template_parser_gives_lists"],
)
def test_no_crash_and_same_outcome_as_the_twin(script, printed):
    head = f"import sys\nsys.path.insert(0, {str(pathlib.Path(__file__).resolve().parents[1])!r})\n"
    ours, twin = (run_python(f"{head}TWIN = {is_twin}\n{script}", check=False) for is_twin in (False, True))
    assert (twin.returncode, twin.stdout) == (0, printed), twin.stderr
    assert (ours.returncode, ours.stdout) == (0, printed), ours.stderr
