"""The video-caption cleaning against a reference written in Python from its description, over generated
segments: the same records, the same fields counted as set."""

import math

from hypothesis import given, settings, strategies as st
from pydantic import BaseModel, Field, model_validator

from tavo_core.schema.multimodal import VideoCaptionMetadata


class RefTranscript(BaseModel):
    text: str
    start_time: float
    end_time: float
    lang_id: str | None = None


class RefKeyframe(BaseModel):
    model_config = {"extra": "allow"}
    time_offset: float
    caption: str | None = None


class RefSegment(BaseModel):
    model_config = {"extra": "allow"}
    start_time: float | None = None
    end_time: float | None = None
    transcripts: list[RefTranscript] = Field(default_factory=list)
    segment_caption: list[str] = Field(default_factory=list)
    keyframes: list[RefKeyframe] = Field(default_factory=list)

    @model_validator(mode="after")
    def ensure_keyframes(self):
        self.keyframes = [k for k in self.keyframes if k.time_offset >= 0]
        return self

    @model_validator(mode="after")
    def ensure_transcripts(self):
        self.transcripts = [t for t in self.transcripts
                            if t.start_time >= 0 and t.end_time >= 0 and t.end_time >= t.start_time]
        return self

    @model_validator(mode="after")
    def ensure_caption(self):
        if self.segment_caption:
            return self
        captions = [k.caption for k in self.keyframes if k.caption]
        if captions:
            self.segment_caption = captions
        elif self.transcripts:
            self.segment_caption = [t.text for t in self.transcripts]
        return self


class RefMetadata(BaseModel):
    video_summary: str
    segments: list[RefSegment] = Field(default_factory=list)

    @model_validator(mode="after")
    def normalise(self):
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


TIMES = st.none() | st.sampled_from([0, 0.5, 1, 2, 10, 10.5, 11, 11.5, 12, -1, -0.5, math.nan, math.inf]) | st.floats(-5, 30)
REQUIRED_TIMES = st.sampled_from([0, 1, 2.5, -1, math.nan, 3]) | st.floats(-5, 5)
CAPTIONS = st.none() | st.sampled_from(["", "a", "b c"])
SEGMENT = st.fixed_dictionaries(
    {},
    optional={
        "start_time": TIMES,
        "end_time": TIMES,
        "segment_caption": st.lists(st.sampled_from(["", "given"]), max_size=2),
        "keyframes": st.lists(st.fixed_dictionaries({"time_offset": REQUIRED_TIMES}, optional={"caption": CAPTIONS}),
                              max_size=3),
        "transcripts": st.lists(st.fixed_dictionaries(
            {"text": st.sampled_from(["", "w", "x y"]), "start_time": REQUIRED_TIMES, "end_time": REQUIRED_TIMES}),
            max_size=3),
        "note": st.just("extra"),
    },
)


def shape(meta):
    # NaN is not equal to itself: compare through repr.
    return [(repr(s.model_dump()), sorted(s.model_fields_set)) for s in meta.segments]


@settings(max_examples=300, deadline=None)
@given(st.lists(SEGMENT, max_size=6))
def test_matches_the_reference(segments):
    ours = VideoCaptionMetadata(video_summary="s", segments=segments)
    ref = RefMetadata(video_summary="s", segments=segments)
    assert shape(ours) == shape(ref)
