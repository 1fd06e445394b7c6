import inspect
import signal
import time
import types
import warnings

import deprecation
import pytest

import tavo_core.utils.event_formatter as event_formatter
from _leaks import assert_flat
from tavo_core.schema.chunk import Chunk
from tavo_core.utils.event_formatter import format_chunk_for_logging, format_chunk_message
from tavo_core.utils.imports import deprecated
from tavo_core.utils.repr import MAX_PREVIEW_LENGTH

FOX = "The quick brown fox jumps over the lazy dog"  # 43 characters


def test_module_contents():
    assert [k for k in vars(event_formatter) if not k.startswith("__")] == [
        "deprecated", "MAX_PREVIEW_LENGTH", "format_chunk_for_logging", "format_chunk_message",
    ]
    assert event_formatter.deprecated is deprecated and event_formatter.MAX_PREVIEW_LENGTH == MAX_PREVIEW_LENGTH
    assert event_formatter.__doc__ == "Utility functions for formatting events."
    expected = "(chunk: 'Chunk', rank: 'int | None' = None, include_score: 'bool' = True, include_metadata: 'bool' = True) -> 'str'"
    assert str(inspect.signature(format_chunk_for_logging)) == expected
    assert str(inspect.signature(format_chunk_message)) == expected
    assert format_chunk_for_logging.__doc__.startswith("Formats a log to display a single chunk.")


def test_worked_example():
    chunk = Chunk(id="c1", content=FOX, score=0.5, metadata={"source": "a.txt"})
    assert format_chunk_for_logging(chunk, 1).split("\n") == [
        "",
        "  - Rank: 1",
        "    ID: c1",
        "    Content: The quick brown fox jumps...",
        "    Score: 0.5",
        "    Metadata:",
        "      - source: a.txt",
    ]


@pytest.mark.parametrize(
    "content, preview",
    [
        ("x" * 25, "x" * 25),
        ("x" * 26, "x" * 25 + "..."),
        ("\U0001f600" * 26, "\U0001f600" * 25 + "..."),
        (b"\x00\x01", "(Binary content)"),
        (None, "(Binary content)"),
    ],
)
def test_content_preview(content, preview):
    text = format_chunk_for_logging(Chunk(id="i", content=content))
    assert text == f"\n  - ID: i\n    Content: {preview}"


@pytest.mark.parametrize(
    "kwargs, chunk_args, lines",
    [
        (dict(), dict(score=0.0), ["    Score: 0.0"]),
        (dict(include_score=False), dict(score=0.3), []),
        (dict(), dict(score=None), []),
        (dict(), dict(metadata={}), []),
        (dict(include_metadata=False), dict(metadata={"k": 1}), []),
        (dict(), dict(metadata={"tags": ["a", "b"], "n": 2}), ["    Metadata:", "      - tags: ['a', 'b']", "      - n: 2"]),
    ],
)
def test_score_and_metadata_lines(kwargs, chunk_args, lines):
    chunk = Chunk(id="i", content="t", **chunk_args)
    assert format_chunk_for_logging(chunk, **kwargs).split("\n")[3:] == lines


@pytest.mark.parametrize("rank, first", [(0, "  - ID: i"), (None, "  - ID: i"), (2, "  - Rank: 2"), ("top", "  - Rank: top")])
def test_rank(rank, first):
    lines = format_chunk_for_logging(Chunk(id="i", content="t"), rank).split("\n")
    assert lines[1] == first
    if rank:
        assert lines[2] == "    ID: i"


def test_any_object_with_the_five_members_and_plain_text_forms():
    class Score:
        def __str__(self):
            return "STR"

        def __repr__(self):
            return "REPR"

    reads = []

    class Probe:
        def __getattr__(self, name):
            reads.append(name)
            values = {"is_text": lambda: True, "content": "", "id": 7, "score": Score(), "metadata": {"k": "v"}}
            return values[name]

    assert format_chunk_for_logging(Probe(), include_score=False, include_metadata=False) == "\n  - ID: 7\n    Content: "
    assert reads == ["is_text", "content", "id", "score", "metadata"]
    assert "Score: STR" in format_chunk_for_logging(Probe())


def test_missing_members_and_bad_metadata_fail_as_the_interpreter_does():
    with pytest.raises(AttributeError):
        format_chunk_for_logging(object())
    partial = types.SimpleNamespace(is_text=lambda: False, id="i", score=None)
    with pytest.raises(AttributeError, match="metadata"):
        format_chunk_for_logging(partial, include_metadata=False)

    class Pairs:
        def __init__(self, items):
            self._items = items

        def __bool__(self):
            return True

        def items(self):
            return self._items

    odd = types.SimpleNamespace(is_text=lambda: False, id="i", score=None, metadata=Pairs([("a", 1, 2)]))
    with pytest.raises(ValueError, match=r"too many values to unpack \(expected 2\)"):
        format_chunk_for_logging(odd)
    odd.metadata = Pairs([("a", 1), ("b", 2)])
    assert format_chunk_for_logging(odd).endswith("Metadata:\n      - a: 1\n      - b: 2")


@pytest.mark.parametrize(
    "change, message",
    [
        (lambda md: md.update(extra=0), "dictionary changed size during iteration"),
        (lambda md: (md.pop("b"), md.update(c=3)), "dictionary keys changed during iteration"),
    ],
)
def test_metadata_changed_while_it_is_written(change, message):
    class Changing:
        def __format__(self, spec):
            change(metadata)
            return "k"

    metadata = {"a": 1, "b": 2, "k": Changing()}
    chunk = types.SimpleNamespace(is_text=lambda: False, id="i", score=None, metadata=metadata)
    with pytest.raises(RuntimeError, match=message):
        format_chunk_for_logging(chunk)


def python_format(chunk, rank=None, include_score=True, include_metadata=True):
    """format_chunk_for_logging written in Python."""
    if chunk.is_text():
        content = chunk.content
        preview = content[:MAX_PREVIEW_LENGTH] + ("..." if len(content) > MAX_PREVIEW_LENGTH else "")
    else:
        preview = "(Binary content)"
    message = f"ID: {chunk.id}\n    Content: {preview}"
    if chunk.score is not None and include_score:
        message += f"\n    Score: {chunk.score}"
    if chunk.metadata and include_metadata:
        message += "\n    Metadata:"
        for key, value in chunk.metadata.items():
            message += f"\n      - {key}: {value}"
    if rank:
        message = f"Rank: {rank}\n    {message}"
    return f"\n  - {message}"


FORMATS = pytest.mark.parametrize("fmt", [format_chunk_for_logging, python_format], ids=["native", "python"])


@FORMATS
def test_score_and_metadata_are_read_again_after_their_flags(fmt):
    # Testing a flag runs Python code that replaces the chunk's score and metadata: the text shows
    # what the chunk holds when they are written.
    chunk = types.SimpleNamespace(is_text=lambda: False, id="i", score=1, metadata={"old": 0})

    class Flag:
        def __init__(self, **changes):
            self.changes = changes

        def __bool__(self):
            vars(chunk).update(self.changes)
            return True

    text = fmt(chunk, include_score=Flag(score=2), include_metadata=Flag(metadata={"new": 1}))
    assert text == "\n  - ID: i\n    Content: (Binary content)\n    Score: 2\n    Metadata:\n      - new: 1"


@FORMATS
def test_signal_handler_growing_the_metadata_mid_walk(fmt):
    # Pending signal handlers run between two entries, as in a for loop; one that adds an entry ends
    # the walk with the dict iterator's error. Keys and values are texts: writing them runs nothing
    # else that would take the signal (formatting an int does).
    metadata = {f"k{i}": "v" for i in range(100_000)}
    chunk = types.SimpleNamespace(is_text=lambda: False, id="i", score=None, metadata=metadata)
    errors = []

    def grow(signum, frame):
        metadata[f"extra{len(metadata)}"] = "v"

    # A timer of the process's CPU time: the alarm clock belongs to the test runner's time-out.
    previous = signal.signal(signal.SIGVTALRM, grow)
    try:
        signal.setitimer(signal.ITIMER_VIRTUAL, 0.005, 0.005)
        deadline = time.monotonic() + 5
        while not errors and time.monotonic() < deadline:
            try:
                fmt(chunk)
            except RuntimeError as e:
                errors.append(str(e))
    finally:
        signal.setitimer(signal.ITIMER_VIRTUAL, 0)
        signal.signal(signal.SIGVTALRM, previous)
    assert errors == ["dictionary changed size during iteration"]


def test_deprecated_alias_returns_the_same_text_and_warns_once():
    chunk = Chunk(id="c1", content=FOX, score=0.5, metadata={"source": "a.txt"})
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        text = format_chunk_message(chunk, 3, False, True)
    assert text == format_chunk_for_logging(chunk, 3, False, True)
    [w] = caught
    assert w.category is deprecation.DeprecatedWarning and w.filename == __file__
    assert str(w.message) == (
        "format_chunk_message is deprecated as of 0.4.0 and will be removed in 0.5.0. "
        "Use format_chunk_for_logging instead."
    )


def test_formatting_keeps_nothing():
    chunk = Chunk(id="c1", content=FOX * 3, score=0.25, metadata={"source": "a.txt", "tags": ["x"], "n": 1})
    assert_flat(lambda: format_chunk_for_logging(chunk, 2), [chunk, chunk.metadata], rounds=3000)
