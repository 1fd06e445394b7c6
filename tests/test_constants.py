import enum

import pytest

from _subprocess import run_python

from tavo_core import constants
from tavo_core.constants import (
    DefaultChunkMetadata,
    EventLevel,
    EventType,
    EventTypeSuffix,
    EventValueType,
    LogMode,
)


def test_module_contents_and_docstrings():
    public = [n for n in vars(constants) if not n.startswith("__")]
    assert public == [
        "IntEnum", "StrEnum", "EventLevel", "EventType", "EventTypeSuffix", "EventValueType",
        "DefaultChunkMetadata", "LogMode",
    ]
    assert constants.__doc__.splitlines()[0] == "Contains constants used throughout the tavo_core package."
    assert not hasattr(constants, "__all__")
    docs = {
        EventLevel: "Defines event levels for the event emitter module.",
        EventType: "Defines event types for the event emitter module.",
        EventTypeSuffix: "Defines suffixes for block based event types.",
        EventValueType: "Defines value types for the event schema.",
        DefaultChunkMetadata: "Defines constants for default chunk metadata keys.",
        LogMode: "Defines supported log modes for the SDK logging system.",
    }
    for cls, doc in docs.items():
        assert cls.__doc__ == doc
        assert cls.__module__ == "tavo_core.constants"


@pytest.mark.parametrize(
    "cls, base, items",
    [
        (EventLevel, enum.IntEnum, [("TRACE", 0), ("DEBUG", 1), ("INFO", 2), ("WARN", 3), ("ERROR", 4), ("FATAL", 5)]),
        (EventType, enum.StrEnum, [("ACTIVITY", "activity"), ("CODE", "code"), ("REFERENCE", "reference"),
                                   ("RESPONSE", "response"), ("STATUS", "status"), ("THINKING", "thinking")]),
        (EventTypeSuffix, enum.StrEnum, [("START", "_start"), ("END", "_end")]),
        (EventValueType, enum.StrEnum, [("AUDIO", "audio"), ("BYTES", "bytes"), ("IMAGE", "image"),
                                        ("JSON", "json"), ("TEXT", "text"), ("VIDEO", "video")]),
        (LogMode, enum.StrEnum, [("TEXT", "text"), ("SIMPLE", "simple"), ("JSON", "json")]),
    ],
)
def test_members_in_order(cls, base, items):
    assert issubclass(cls, base)
    assert [(m.name, m.value) for m in cls] == items


def test_enum_behaviour():
    assert EventLevel.WARN < EventLevel.ERROR
    assert EventLevel.INFO == 2 and EventLevel.TRACE == min(EventLevel)
    assert EventLevel(3).name == "WARN" and EventLevel(5).name == "FATAL"
    assert EventType.RESPONSE == "response" and str(EventType.RESPONSE) == "response"
    assert f"{EventType.RESPONSE}" == "response"
    assert type(EventType.RESPONSE.value) is str
    joined = EventType.THINKING + EventTypeSuffix.START
    assert joined == "thinking_start" and type(joined) is str
    assert {"response": 1}[EventType.RESPONSE] == 1
    assert "x_end".removesuffix(EventTypeSuffix.END) == "x"
    assert LogMode("json") is LogMode.JSON
    assert EventLevel["INFO"] is EventLevel.INFO
    with pytest.raises(ValueError):
        LogMode("JSON")


def test_default_chunk_metadata_is_a_plain_namespace():
    assert DefaultChunkMetadata.CHUNK_ID == "chunk_id"
    assert DefaultChunkMetadata.PREV_CHUNK_ID == "previous_chunk"
    assert DefaultChunkMetadata.NEXT_CHUNK_ID == "next_chunk"
    assert type(DefaultChunkMetadata.PREV_CHUNK_ID) is str
    assert DefaultChunkMetadata.__bases__ == (object,)
    with pytest.raises(TypeError):
        iter(DefaultChunkMetadata)


def test_loading_constants_loads_nothing_else():
    out = run_python(
        """
        import sys, tavo_core.constants
        print(sorted(m for m in sys.modules if m.startswith("tavo_core")))
        print("logging" in sys.modules and hasattr(sys.modules["logging"], "root") and len(sys.modules["logging"].root.handlers))
        """
    )
    assert out.stdout.splitlines()[0] == "['tavo_core', 'tavo_core.constants']"
