"""The spread call: f(*pre, *args, kw=value, **kwargs) as the interpreter spreads it."""

import collections

import pytest

import _rt_test as rt


def echo(*args, **kwargs):
    return args, kwargs


@pytest.mark.parametrize(
    ("pre", "args", "kwargs", "kw", "expected"),
    [
        ((), (1, 2), {"a": 3}, None, ((1, 2), {"a": 3})),
        ((0,), [1], None, None, ((0, 1), {})),
        ((0, 1), iter([2]), collections.OrderedDict(b=1), "k", ((0, 1, 2), {"k": "v", "b": 1})),
        ((), range(20), {f"k{i}": i for i in range(20)}, None, (tuple(range(20)), {f"k{i}": i for i in range(20)})),
    ],
)
def test_spreads_like_the_interpreter(pre, args, kwargs, kw, expected):
    assert rt.spread(echo, pre, args, kwargs, kw, "v") == expected


@pytest.mark.parametrize(
    ("args", "kwargs", "message"),
    [
        (1, {}, "Value after \\* must be an iterable, not int"),
        ((), [1], "argument after \\*\\* must be a mapping, not list"),
        ((), {1: 2}, "keywords must be strings"),
    ],
)
def test_refuses_what_the_interpreter_refuses(args, kwargs, message):
    with pytest.raises(TypeError, match=message):
        rt.spread(echo, (), args, kwargs)


class _NoIteration:
    def __getattr__(self, name):
        raise RuntimeError(name)


def test_star_argument_is_tested_by_its_type_alone():
    # A class __getattr__ that raises is not asked about __iter__, as the interpreter does not ask it.
    with pytest.raises(TypeError, match="must be an iterable, not _NoIteration"):
        echo(*_NoIteration())
    with pytest.raises(TypeError, match="must be an iterable, not _NoIteration"):
        rt.spread(echo, (), _NoIteration(), None)


def test_duplicate_keyword_is_refused_at_the_call():
    calls = []

    def f(retry_config=None):
        calls.append(retry_config)

    with pytest.raises(TypeError) as expected:
        f(retry_config=2, **{"retry_config": 1})
    with pytest.raises(TypeError) as caught:
        rt.spread(f, (), (), {"retry_config": 1}, "retry_config", 2)
    assert str(caught.value) == str(expected.value)
    assert "got multiple values for keyword argument 'retry_config'" in str(caught.value) and calls == []



class _Observed:
    """An iterable that notes what the spread asks of it; its `__len__` may fail."""

    def __init__(self, log, length_error=None):
        self.log, self.length_error = log, length_error

    def __iter__(self):
        self.log.append("iter")
        return iter("ab")

    def __len__(self):
        self.log.append("len")
        if self.length_error:
            raise self.length_error
        return 2


@pytest.mark.parametrize("length_error", [None, ValueError("no length"), TypeError("no length")])
def test_any_iterable_is_asked_what_the_interpreter_asks(length_error):
    # A TypeError from `__len__` only means "no length hint"; any other error is the call's.
    def spread(f, obj):
        return f(*obj)

    outcomes = []
    for call in (spread, lambda f, obj: rt.spread(f, (), obj, None)):
        log = []
        try:
            outcomes.append((call(echo, _Observed(log, length_error)), log))
        except ValueError as e:
            outcomes.append((str(e), log))
    assert outcomes[0] == outcomes[1]


def outcome(call, obj):
    try:
        return call(echo, obj)
    except MemoryError:
        return MemoryError


@pytest.mark.parametrize("how", ["__len__", "__length_hint__", "range"])
def test_a_length_that_cannot_be_allocated_fails_at_once_as_in_the_interpreter(unallocatable, how):
    # range(10**12) would otherwise be walked until memory runs out.
    def make():
        return range(10**12) if how == "range" else unallocatable(how)

    expected = outcome(lambda f, obj: f(*obj), make())
    assert outcome(lambda f, obj: rt.spread(f, (), obj, None), make()) == expected

