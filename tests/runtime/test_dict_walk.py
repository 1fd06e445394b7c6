"""The native walk over a caller's mapping against `[fn(k, v) for k, v in mapping.items()]`, when `fn`
changes the mapping on the way."""

import gc
from collections import UserDict

import pytest

import _rt_test


def twin(mapping, fn):
    return [fn(key, value) for key, value in mapping.items()]


class Tracked:
    """A value whose release is seen: the walk must hold the pair it hands on."""

    def __init__(self, text):
        self.text = text

    def __repr__(self):
        return self.text


def grow(d):
    def fn(key, value):
        d[object()] = 0
        return key

    return fn


def swap_keys(d):
    def fn(key, value):
        if key == "a":
            del d["b"]
            d["z"] = Tracked("z")
        return key

    return fn


def clear_then_read(d):
    def fn(key, value):
        d.clear()
        gc.collect()
        return (key, repr(value))

    return fn


def delete_last(d):
    def fn(key, value):
        if key == "b":
            del d["b"]
            d["b"] = Tracked("again")
        return key

    return fn


class Items(UserDict):
    pass


CASES = [
    ("plain", lambda: {"a": 1, "b": 2}, lambda d: lambda k, v: (k, v)),
    ("grows", lambda: {"a": 1, "b": 2}, grow),
    ("keys swapped at the same size", lambda: {"a": 1, "b": 2, "c": 3}, swap_keys),
    ("cleared, pair released", lambda: {"k" + str(i): Tracked(str(i)) for i in range(3)}, clear_then_read),
    ("last key replaced", lambda: {"a": 1, "b": Tracked("b")}, delete_last),
    ("dict subclass, through items()", lambda: type("D", (dict,), {})(a=1, b=2), grow),
    ("other mapping, through items()", lambda: Items(a=1, b=2), lambda d: lambda k, v: (k, v)),
]


def outcome(walk, make, fn_of):
    d = make()
    try:
        got = walk(d, fn_of(d))
    except Exception as e:
        return type(e), str(e)
    return [repr(x) for x in got]


@pytest.mark.parametrize("name, make, fn_of", CASES, ids=[c[0] for c in CASES])
def test_walk_matches_the_for_statement(name, make, fn_of):
    assert outcome(_rt_test.walk_items, make, fn_of) == outcome(twin, make, fn_of)


class Defaulting(dict):
    def get(self, key, default=None):
        return "own get"


@pytest.mark.parametrize(
    "mapping, key",
    [({"a": 1}, "a"), ({"a": 1}, "b"), ({"a": 1}, []), (Defaulting(a=1), "a"), (UserDict(a=1), "a"), (5, "a")],
    ids=["hit", "miss", "unhashable", "dict subclass", "other mapping", "no get"],
)
def test_mapping_get_is_get(mapping, key):
    def run(get):
        try:
            return get(mapping, key)
        except Exception as e:
            return type(e)

    assert run(_rt_test.mapping_get) == run(lambda m, k: m.get(k))
