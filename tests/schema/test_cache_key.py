"""Canonical cache keys of tavo_core.schema.dynamic_component."""

import math
import random
import threading
from collections import OrderedDict, namedtuple
from enum import IntEnum, StrEnum

import pytest
from pydantic import BaseModel

from tavo_core.schema import dynamic_component as dc
from tavo_core.schema.dynamic_component import (
    _UNSAFE,
    LazyMode,
    _canonical_sort_key,
    _canonicalize_dict,
    _canonicalize_for_cache,
    _canonicalize_sequence,
    _canonicalize_set_like,
)


class Colour(StrEnum):
    RED = "red"


class Size(IntEnum):
    SMALL = 1


class Model(BaseModel):
    x: int = 1


Point = namedtuple("Point", "x y")


def test_module_constants():
    assert dc.CanonicalValue is object
    assert type(_UNSAFE) is object
    assert dc._PAIR_SIZE == 2
    assert dc._PRIMITIVE_SORT_TAGS == {type(None): 0, bool: 1, int: 2, float: 3, str: 4, bytes: 5}
    assert dc.__annotations__ == {"_PRIMITIVE_SORT_TAGS": "dict[type[object], int]"}
    assert _canonicalize_for_cache.__annotations__ == {"value": "object", "return": "CanonicalValue"}
    assert _canonical_sort_key.__annotations__ == {"value": "CanonicalValue", "return": "tuple[object, ...]"}


@pytest.mark.parametrize("value", [None, True, False, 0, 1, -0.0, 1.5, "", "text", b"", b"raw", Colour.RED, Size.SMALL])
def test_primitives_are_their_own_form(value):
    assert _canonicalize_for_cache(value) is value


@pytest.mark.parametrize(
    ("value", "form"),
    [
        ((), ("tuple", ())),
        ([], ("list", ())),
        (set(), ("set", ())),
        (frozenset(), ("set", ())),
        ({}, ("dict", ())),
        ((1, [2, "a"]), ("tuple", (1, ("list", (2, "a"))))),
        (Point(1, 2), ("tuple", (1, 2))),
        ({3, 1, 2}, ("set", (1, 2, 3))),
        ({"b": [1], "a": {2}}, ("dict", (("a", ("set", (2,))), ("b", ("list", (1,)))))),
        ({(1, 2): "t", 0: None}, ("dict", ((0, None), (("tuple", (1, 2)), "t")))),
    ],
)
def test_container_forms(value, form):
    assert _canonicalize_for_cache(value) == form


def test_equal_values_share_a_key_and_order_matters_only_for_sequences():
    assert _canonicalize_for_cache({"a": 1, "b": 2}) == _canonicalize_for_cache(OrderedDict([("b", 2), ("a", 1)]))
    assert _canonicalize_for_cache({1, 2}) == _canonicalize_for_cache(frozenset({2, 1}))
    assert _canonicalize_for_cache((1, 2)) != _canonicalize_for_cache([1, 2])
    assert _canonicalize_for_cache([1, 2]) != _canonicalize_for_cache([2, 1])
    # True, 1 and 1.0 are one key; the mixed sets sort by type before value, so they differ.
    forms = [_canonicalize_for_cache({"x": v}) for v in (True, 1, 1.0)]
    assert forms[0] == forms[1] == forms[2] and len({hash(f) for f in forms}) == 1
    assert _canonicalize_for_cache({1, 2.0}) != _canonicalize_for_cache({1.0, 2})


def test_set_order_by_tag_then_value():
    value = {(1,), frozenset({1}), b"b", "s", 2.5, 3, False, None}
    assert _canonicalize_for_cache(value) == (
        "set",
        (None, False, 3, 2.5, "s", b"b", ("set", (1,)), ("tuple", (1,))),
    )


def test_shuffled_inputs_give_one_hashable_form():
    rng = random.Random(7)
    items = [(f"k{i}", [i, {i, -i}, {"n": (i, None)}]) for i in range(60)]
    forms = set()
    for _ in range(5):
        rng.shuffle(items)
        forms.add(_canonicalize_for_cache(dict(items)))
    assert len(forms) == 1


@pytest.mark.parametrize(
    "value",
    [object(), int, len, bytearray(b"x"), 1j, Model(), [1, object()], {"k": {"n": [object()]}}, {object(): 1}],
)
def test_unsupported_values_make_the_whole_value_unsafe(value):
    assert _canonicalize_for_cache(value) is _UNSAFE


@pytest.mark.parametrize(
    "value",
    [{Colour.RED}, {Size.SMALL}, {Colour.RED: 1}, {(Colour.RED,)}, {frozenset({LazyMode.RUNTIME})}, [{Colour.RED}]],
)
def test_unorderable_set_elements_and_keys_raise(value):
    with pytest.raises(TypeError, match="^Unsupported canonical value type$") as info:
        _canonicalize_for_cache(value)
    assert info.value.__cause__ is None


def test_unsafe_short_cuts():
    # A sequence canonicalises every element before it looks for an unsafe one...
    with pytest.raises(TypeError, match="Unsupported canonical value type"):
        _canonicalize_for_cache([object(), {Colour.RED}])
    # ...a dictionary stops at its first unsafe pair (after canonicalising that pair's value).
    assert _canonicalize_for_cache({"a": object(), "b": {Colour.RED}}) is _UNSAFE
    with pytest.raises(TypeError):
        _canonicalize_for_cache({object(): {Colour.RED}})
    # And an unsafe set is not sorted.
    assert _canonicalize_for_cache({object(), Colour.RED}) is _UNSAFE


def test_nan_is_kept():
    nan = float("nan")
    form = _canonicalize_for_cache([nan])
    assert math.isnan(form[1][0]) and form == _canonicalize_for_cache([nan])
    assert _canonicalize_for_cache([nan]) != _canonicalize_for_cache([float("nan")])
    assert len(_canonicalize_for_cache({nan, 1.0, 2.0})[1]) == 3


@pytest.mark.parametrize(
    ("value", "key"),
    [
        (None, (0, "none")),
        (True, (1, True)),
        (7, (2, 7)),
        (1.5, (3, 1.5)),
        ("s", (4, "s")),
        (b"b", (5, b"b")),
        (("list", (1, "a")), (6, "list", ((2, 1), (4, "a")))),
        (("dict", (("k", None),)), (6, "dict", (((4, "k"), (0, "none")),))),
        ((1, 2), (7, ((2, 1), (2, 2)))),
        (("other", 1), (7, ((4, "other"), (2, 1)))),
        ((), (7, ())),
    ],
)
def test_sort_keys(value, key):
    assert _canonical_sort_key(value) == key


@pytest.mark.parametrize(
    ("value", "message"),
    [
        (Colour.RED, "Unsupported canonical value type"),
        ([1], "Unsupported canonical value type"),
        (("set", [1]), "Unsupported canonical payload shape"),
        (("dict", ((1,),)), "Unsupported canonical dict pair shape"),
        (("dict", ((1, 2), "x")), "Unsupported canonical dict pair shape"),
        (("tuple", (1, ("dict", 3))), "Unsupported canonical payload shape"),
    ],
)
def test_sort_key_errors(value, message):
    with pytest.raises(TypeError, match=f"^{message}$"):
        _canonical_sort_key(value)


def test_helpers_directly():
    assert _canonicalize_sequence([1, (2,)], "list") == ("list", (1, ("tuple", (2,))))
    assert _canonicalize_sequence((object(),), "tuple") is _UNSAFE
    assert _canonicalize_set_like(frozenset({"b", "a"})) == ("set", ("a", "b"))
    assert _canonicalize_dict({2: "b", 1: "a"}) == ("dict", ((1, "a"), (2, "b")))
    value = {"a": [1, {2}]}
    _canonicalize_for_cache(value)
    assert value == {"a": [1, {2}]}


def test_functions_call_each_other_by_module_name(monkeypatch):
    calls = []
    original = dc._canonical_sort_key

    def counting(value):
        calls.append(value)
        return original(value)

    monkeypatch.setattr(dc, "_canonical_sort_key", counting)
    _canonicalize_for_cache({"only": 1})
    assert calls == ["only"]  # one key even for a single element
    calls.clear()
    _canonicalize_for_cache({})
    _canonicalize_for_cache(set())
    assert calls == []
    _canonicalize_for_cache({("a", 1)})
    assert calls == [("tuple", ("a", 1)), "a", 1]  # nested keys go through the patched name too
    monkeypatch.setattr(dc, "_canonicalize_sequence", lambda value, tag: ("patched", tag))
    assert _canonicalize_for_cache({"k": [1]}) == ("dict", (("k", ("patched", "list")),))


def test_subclasses_and_claimed_classes():
    class MyList(list):
        def __iter__(self):
            return iter(list(list.__iter__(self))[::-1])

    class MyDict(dict):
        def items(self):
            return [("z", 1)]

    assert _canonicalize_for_cache(MyList([1, 2])) == ("list", (2, 1))
    assert _canonicalize_for_cache(MyDict(a=2)) == ("dict", (("z", 1),))

    class Claims:
        __class__ = tuple

        def __iter__(self):
            return iter((1, 2))

    assert _canonicalize_for_cache(Claims()) == ("tuple", (1, 2))


@pytest.mark.parametrize("shape", ["list", "dict", "set"])
def test_cyclic_and_deep_values_raise_recursion_error(shape):
    if shape == "list":
        cyclic = []
        cyclic.append(cyclic)
    elif shape == "dict":
        cyclic = {}
        cyclic["self"] = cyclic
    else:
        cyclic = []
        cyclic.append([cyclic])
    with pytest.raises(RecursionError):
        _canonicalize_for_cache(cyclic)
    deep = 1
    for _ in range(100_000):
        deep = {"k": deep} if shape == "dict" else [deep]
    with pytest.raises(RecursionError):
        _canonicalize_for_cache(deep)
    deep_key = 1
    for _ in range(100_000):
        deep_key = ("tuple", (deep_key,))
    with pytest.raises(RecursionError):
        _canonical_sort_key(deep_key)


def test_deep_values_in_a_thread():
    # A thread's native stack is smaller than the main thread's: the guard must still win.
    deep = 1
    for _ in range(100_000):
        deep = [deep]
    errors = []

    def work():
        try:
            _canonicalize_for_cache(deep)
        except RecursionError as exc:
            errors.append(exc)

    thread = threading.Thread(target=work)
    thread.start()
    thread.join()
    assert len(errors) == 1


def test_dict_changed_during_canonicalisation():
    target = {"a": 1}

    class Mutating(list):
        def __iter__(self):
            target["new"] = 2
            return list.__iter__(self)

    target["b"] = Mutating([1])
    with pytest.raises(RuntimeError, match="dictionary changed size during iteration"):
        _canonicalize_for_cache(target)
