import string
import threading
from collections import namedtuple
from enum import StrEnum

import pytest

import tavo_core.utils.repr as repr_module
from tavo_core.utils.repr import MAX_ITEMS_PREVIEW, MAX_PREVIEW_LENGTH, _TruncatedIterable, get_value_repr


def test_module_contents():
    assert [k for k in vars(repr_module) if not k.startswith("__")] == [
        "Any", "Generic", "Iterable", "TypeVar", "MAX_PREVIEW_LENGTH", "MAX_ITEMS_PREVIEW", "T",
        "_TruncatedIterable", "get_value_repr",
    ]
    assert repr_module.__doc__.startswith("Defines representation utilities.")
    assert (MAX_PREVIEW_LENGTH, MAX_ITEMS_PREVIEW) == (25, 3)
    assert get_value_repr.__doc__.startswith("Get the string representation of a value.")
    assert _TruncatedIterable.__doc__.startswith("Represents a truncated iterable with first and last elements visible.")
    assert _TruncatedIterable[int].__origin__ is _TruncatedIterable
    assert "__str__" not in vars(_TruncatedIterable)


@pytest.mark.parametrize(
    "value, expected",
    [
        ("", ""),
        ("x" * 25, "x" * 25),
        (string.ascii_lowercase, "abcdefghijklmnopqrstuvwxy..."),
        (b"", "(Binary content)"),
        (b"\0" * 1_000_000, "(Binary content)"),
    ],
)
def test_text_and_bytes_previews(value, expected):
    assert get_value_repr(value) == expected


def test_text_subclass_previews_as_plain_text():
    class Colour(StrEnum):
        RED = "red"

    out = get_value_repr(Colour.RED)
    assert out == "red" and type(out) is str
    long = get_value_repr(Colour("red") * 10)
    assert long == "redredredredredredredredr..." and len(long) == 28


@pytest.mark.parametrize(
    "value, expected",
    [
        ([1, 2, 3], "[1, 2, 3]"),
        (list(range(1, 6)), "[1, ..., 5]"),
        ((1, 2), "[1, 2]"),
        ([], "[]"),
        (["a" * 100, 2, 3, 4, 5], "['" + "a" * 100 + "', ..., 5]"),
        (namedtuple("P", "x y z w")(1, 2, 3, 4), "[1, ..., 4]"),
        ([b"ab", 1], "[b'ab', 1]"),
        ([{"k": "v" * 40}], "[{'k': '" + "v" * 40 + "'}]"),
    ],
)
def test_list_and_tuple_previews(value, expected):
    out = get_value_repr(value)
    assert isinstance(out, _TruncatedIterable)
    assert repr(out) == str(out) == expected


def test_dictionary_preview_is_recursive_and_new():
    value = {"a": "x" * 30, "b": [1, 2, 3, 4], "c": {"d": {"e": b"raw"}}, 5: None}
    out = get_value_repr(value)
    assert out is not value and type(out) is dict
    assert list(out) == ["a", "b", "c", 5]
    assert str(out) == "{'a': 'xxxxxxxxxxxxxxxxxxxxxxxxx...', 'b': [1, ..., 4], 'c': {'d': {'e': '(Binary content)'}}, 5: None}"


def test_dict_subclass_pairs_come_from_items():
    class Masked(dict):
        def items(self):
            return [(k, "***") for k in self]

    assert get_value_repr(Masked(a="secret", b=b"x")) == {"a": "***", "b": "***"}


@pytest.mark.parametrize("value", [5, None, 2.5, True, {1, 2, 3, 4, 5}, bytearray(b"ab"), object()])
def test_other_values_come_back_unchanged(value):
    assert get_value_repr(value) is value


def test_limit_is_read_on_every_call(monkeypatch):
    monkeypatch.setattr(repr_module, "MAX_PREVIEW_LENGTH", 5)
    assert get_value_repr("abcdefg") == "abcde..."
    assert get_value_repr({"k": "abcdefg"}) == {"k": "abcde..."}
    monkeypatch.setattr(repr_module, "MAX_ITEMS_PREVIEW", 1)
    assert repr(get_value_repr([1, 2, 3])) == "[1, 2, 3]"  # the constructor default was fixed at import


def test_truncated_iterable_rules():
    source = [1, 2]
    t = _TruncatedIterable(source)
    source.append(3)
    assert t.items == [1, 2] and t.max_items_preview == 3
    assert _TruncatedIterable(iter("abcd")).items == ["a", "b", "c", "d"]
    assert repr(_TruncatedIterable([1, 2], max_items_preview=1)) == "[1, ..., 2]"
    assert repr(_TruncatedIterable([7], 0)) == "[7, ..., 7]"
    assert repr(_TruncatedIterable([], 0)) == "[]"


def test_failing_item_repr_propagates():
    class Bad:
        def __repr__(self):
            raise RuntimeError("no repr")

    with pytest.raises(RuntimeError, match="no repr"):
        repr(_TruncatedIterable([Bad(), 2, 3, 4]))


def test_self_containing_dictionary_raises_recursion_error():
    loop = {}
    loop["self"] = loop
    with pytest.raises(RecursionError):
        get_value_repr(loop)
    a, b = {}, {}
    a["b"], b["a"] = b, a
    with pytest.raises(RecursionError):
        get_value_repr(a)


def test_very_deep_nesting_is_stopped_in_a_worker_thread_too():
    deep = {}
    node = deep
    for _ in range(200_000):
        node["n"] = {}
        node = node["n"]
    errors = []

    def run():
        try:
            get_value_repr(deep)
        except RecursionError as e:
            errors.append(e)

    t = threading.Thread(target=run)
    t.start()
    t.join()
    assert len(errors) == 1
    with pytest.raises(RecursionError):
        get_value_repr(deep)


def test_dictionary_changed_while_previewed():
    target = {}

    class Growing(list):
        def __iter__(self):
            target["new"] = 1
            return super().__iter__()

    target["a"] = Growing([1])
    target["b"] = 2
    with pytest.raises(RuntimeError, match="changed size"):
        get_value_repr(target)
