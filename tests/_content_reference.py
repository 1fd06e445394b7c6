"""Plain-Python content records written straight from their description: the oracle of the chunk and
video-caption reference tests and the twin of the content benchmarks (chunk previews, video-caption
cleaning)."""

from typing import Any, Generic, Iterable, TypeVar

from pydantic import BaseModel, Field, model_validator

MAX_PREVIEW_LENGTH = 25
MAX_ITEMS_PREVIEW = 3
T = TypeVar("T")


class TruncatedIterable(Generic[T]):
    def __init__(self, items: Iterable[T], max_items_preview: int = MAX_ITEMS_PREVIEW) -> None:
        self.items = list(items)
        self.max_items_preview = max_items_preview

    def __repr__(self) -> str:
        if len(self.items) <= self.max_items_preview:
            return str(self.items)
        return f"[{self.items[0]!r}, ..., {self.items[-1]!r}]"


def get_value_repr(value: Any) -> Any:
    if isinstance(value, str):
        return value[:MAX_PREVIEW_LENGTH] + ("..." if len(value) > MAX_PREVIEW_LENGTH else "")
    if isinstance(value, bytes):
        return "(Binary content)"
    if isinstance(value, (list, tuple)):
        return TruncatedIterable(value)
    if isinstance(value, dict):
        return {k: get_value_repr(v) for k, v in value.items()}
    return value


class AudioTranscript(BaseModel):
    text: str
    start_time: float
    end_time: float
    lang_id: str | None = None


class Keyframe(BaseModel):
    model_config = {"extra": "allow"}
    time_offset: float
    caption: str | None = None


class VideoSegment(BaseModel):
    model_config = {"extra": "allow"}
    start_time: float | None = None
    end_time: float | None = None
    transcripts: list[AudioTranscript] = Field(default_factory=list)
    segment_caption: list[str] = Field(default_factory=list)
    keyframes: list[Keyframe] = Field(default_factory=list)

    @model_validator(mode="after")
    def ensure_keyframes(self) -> "VideoSegment":
        self.keyframes = [k for k in self.keyframes if k.time_offset >= 0]
        return self

    @model_validator(mode="after")
    def ensure_transcripts(self) -> "VideoSegment":
        self.transcripts = [
            t for t in self.transcripts if t.start_time >= 0 and t.end_time >= 0 and t.end_time >= t.start_time
        ]
        return self

    @model_validator(mode="after")
    def ensure_caption(self) -> "VideoSegment":
        if self.segment_caption:
            return self
        captions = [k.caption for k in self.keyframes if k.caption]
        if captions:
            self.segment_caption = captions
        elif self.transcripts:
            self.segment_caption = [t.text for t in self.transcripts]
        return self


class VideoCaptionMetadata(BaseModel):
    video_summary: str
    segments: list[VideoSegment] = Field(default_factory=list)

    @model_validator(mode="after")
    def ensure_segment_end_time_greater_than_start_time(self) -> "VideoCaptionMetadata":
        for i, segment in enumerate(self.segments):
            s, e = segment.start_time, segment.end_time
            if s is not None and e is not None and e > s:
                continue
            n = self.segments[i + 1].start_time if i + 1 < len(self.segments) else None
            if s is not None and n is not None and n > s + 1:
                segment.end_time = n - 1
            else:
                segment.start_time = None
                segment.end_time = None
        return self
