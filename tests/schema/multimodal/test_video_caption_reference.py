"""The video-caption cleaning against a reference written in Python from its description, over generated
segments: the same records, the same fields counted as set."""

import math

from hypothesis import given, settings, strategies as st

from tavo_core.schema.multimodal import VideoCaptionMetadata

from _content_reference import VideoCaptionMetadata as RefMetadata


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
