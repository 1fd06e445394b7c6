import math

import pydantic
import pytest

import tavo_core.schema.multimodal as package
from tavo_core.schema.multimodal import audio_transcript, video_caption
from tavo_core.schema.multimodal.audio_transcript import AudioTranscript
from tavo_core.schema.multimodal.video_caption import Keyframe, VideoCaptionMetadata, VideoSegment

NAN = float("nan")


def test_package_and_module_contents():
    assert package.__doc__ == "Schemas for multimodal content contracts."
    assert package.__all__ == ["AudioTranscript", "Keyframe", "Media", "MediaContentType", "MediaType",
                               "VideoCaptionMetadata", "VideoSegment"]
    public = [n for n in vars(package) if not n.startswith("__")]
    # Submodules are bound by the import system as they load; the seven names are the package's own.
    assert [n for n in public if n not in ("audio_transcript", "media", "video_caption")] == [
        "AudioTranscript", "Media", "MediaContentType", "MediaType", "Keyframe", "VideoCaptionMetadata", "VideoSegment"
    ]
    assert audio_transcript.__doc__ == "Schema for timed audio transcripts."
    assert video_caption.__doc__ == "Schemas for video-caption metadata."
    assert [n for n in vars(audio_transcript) if not n.startswith("__")] == ["BaseModel", "AudioTranscript"]
    assert [n for n in vars(video_caption) if not n.startswith("__")] == [
        "BaseModel", "Field", "model_validator", "AudioTranscript", "Keyframe", "VideoSegment", "VideoCaptionMetadata"
    ]
    assert list(VideoSegment.__pydantic_decorators__.model_validators) == [
        "ensure_keyframes", "ensure_transcripts", "ensure_caption"
    ]
    assert VideoSegment.ensure_caption.__doc__.startswith("Populate an empty caption from valid keyframes or transcripts.")
    assert AudioTranscript.__doc__.splitlines()[0] == "A timed transcript of spoken audio."
    assert "    lang_id (str | None): The transcript language identifier. Defaults to None." in AudioTranscript.__doc__


def segment(**kwargs):
    return VideoSegment(**kwargs)


def test_keyframes_and_transcripts_are_cleaned():
    s = segment(
        keyframes=[{"time_offset": 0, "caption": "zero"}, {"time_offset": -0.5, "caption": "neg"},
                   {"time_offset": 2.5}, {"time_offset": NAN, "caption": "nan"}],
        transcripts=[{"text": "a", "start_time": 0, "end_time": 0}, {"text": "b", "start_time": 1, "end_time": 3},
                     {"text": "c", "start_time": 5, "end_time": 4}, {"text": "d", "start_time": -1, "end_time": 2},
                     {"text": "e", "start_time": 1, "end_time": -2}, {"text": "f", "start_time": NAN, "end_time": 2}],
    )
    assert [k.time_offset for k in s.keyframes] == [0.0, 2.5]
    assert [t.text for t in s.transcripts] == ["a", "b"]
    assert s.segment_caption == ["zero"]


@pytest.mark.parametrize(
    "kwargs, caption",
    [
        ({"segment_caption": ["given"], "keyframes": [{"time_offset": 1, "caption": "k"}]}, ["given"]),
        ({"keyframes": [{"time_offset": 1, "caption": "one"}, {"time_offset": 2, "caption": None},
                        {"time_offset": 3, "caption": ""}, {"time_offset": 4, "caption": "two"}],
          "transcripts": [{"text": "t", "start_time": 0, "end_time": 1}]}, ["one", "two"]),
        ({"keyframes": [{"time_offset": 1}],
          "transcripts": [{"text": "word", "start_time": 0, "end_time": 1}, {"text": "", "start_time": 1, "end_time": 2}]},
         ["word", ""]),
        ({"keyframes": [{"time_offset": 1}]}, []),
    ],
)
def test_caption_filling(kwargs, caption):
    assert segment(**kwargs).segment_caption == caption


def times(meta):
    return [(s.start_time, s.end_time) for s in meta.segments]


@pytest.mark.parametrize(
    "segments, expected",
    [
        ([(0, 10), (10, 5), (20, None)], [(0, 10), (10, 19), (None, None)]),
        ([(10, None), (11, None)], [(None, None), (None, None)]),
        ([(10, None), (11.5, 20)], [(10, 10.5), (11.5, 20)]),
        ([(None, 5), (50, 60)], [(None, None), (50, 60)]),
        ([(NAN, 5), (50, 60)], [(None, None), (50, 60)]),
        # The next start is read before that segment's own normalisation clears it.
        ([(0, None), (5, 1), (6, 6)], [(0, 4), (None, None), (None, None)]),
        ([], []),
    ],
)
def test_segment_time_normalisation(segments, expected):
    meta = VideoCaptionMetadata(video_summary="s",
                                segments=[{"start_time": s, "end_time": e} for s, e in segments])
    assert times(meta) == expected


def test_ready_made_segments_are_changed_in_place():
    mine = VideoSegment(start_time=3, end_time=1)
    meta = VideoCaptionMetadata(video_summary="s", segments=[mine])
    assert meta.segments[0] is mine and (mine.start_time, mine.end_time) == (None, None)


def test_fields_set_and_extras():
    meta = VideoCaptionMetadata(video_summary="s", extra="dropped",
                                segments=[{"start_time": 1, "note": "kept", "keyframes": [{"time_offset": 1, "x": 2}]}])
    seg = meta.segments[0]
    assert seg.note == "kept" and seg.keyframes[0].x == 2
    assert "extra" not in meta.model_dump()
    assert seg.model_fields_set >= {"keyframes", "transcripts", "start_time", "end_time"}
    assert "segment_caption" not in seg.model_dump(exclude_unset=True)
    assert AudioTranscript(text="t", start_time=-1, end_time=-5, other=1).model_dump() == {
        "text": "t", "start_time": -1.0, "end_time": -5.0, "lang_id": None
    }


@pytest.mark.parametrize(
    "build",
    [
        lambda: VideoCaptionMetadata(segments=[]),
        lambda: VideoCaptionMetadata(video_summary="s", segments=[{"transcripts": [{"text": "t", "start_time": 0}]}]),
        lambda: VideoCaptionMetadata(video_summary="s", segments=[{"keyframes": [{"caption": "c"}]}]),
        lambda: VideoSegment(start_time="soon"),
    ],
)
def test_missing_or_wrong_fields(build):
    with pytest.raises(pydantic.ValidationError):
        build()


def test_large_metadata():
    segs = [{"start_time": float(i), "end_time": None if i % 2 else i + 0.5,
             "transcripts": [{"text": str(i), "start_time": 0, "end_time": 1}]} for i in range(3000)]
    meta = VideoCaptionMetadata(video_summary="s", segments=segs)
    assert meta.segments[1].end_time is None and meta.segments[0].end_time == 0.5
    assert meta.segments[2998].segment_caption == ["2998"]
    assert not any(math.isnan(s.start_time) for s in meta.segments if s.start_time is not None)


def test_a_segment_taken_out_of_the_list_while_its_start_time_is_read():
    segments = []

    class Leaving(VideoSegment):
        # Drops the list, and with it the last reference to this segment, then answers from __getattr__.
        def __getattribute__(self, name):
            if name == "start_time" and segments:
                segments.clear()
                raise AttributeError(name)
            return super().__getattribute__(name)

        def __getattr__(self, name):
            return object.__getattribute__(self, "__dict__")[name]

    segments += [VideoSegment(start_time=3.0, end_time=1.0), Leaving(start_time=9.0, end_time=12.0)]
    first = segments[0]
    metadata = VideoCaptionMetadata.model_construct(video_summary="s", segments=segments)
    VideoCaptionMetadata.ensure_segment_end_time_greater_than_start_time(metadata)
    assert (first.start_time, first.end_time) == (3.0, 8.0)
