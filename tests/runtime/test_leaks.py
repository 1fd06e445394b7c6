"""Reference and memory leak checks: each operation runs many times; the reference counts of the
objects it touches, the number of live native functions and the traced memory must stay flat."""

import abc
import enum
import inspect

import pydantic
import pytest

import _leaks
import _rt_test as rt

EMPTY = inspect.Parameter.empty
FUNCTION = type(rt.make_function)


def assert_flat(op, watched=(), **options):
    """`_leaks.assert_flat`, counting the live native functions of the runtime under test too."""
    _leaks.assert_flat(op, watched, counted_type=FUNCTION, **options)


def params(*spec):
    return [(name, kind, default, EMPTY) for name, kind, default in spec]


@pytest.fixture
def full():
    # def full(a, /, b, c=3, *args, d, e=5, **kwargs)
    return rt.make_function(
        "full",
        params(("a", 0, EMPTY), ("b", 1, EMPTY), ("c", 1, 3), ("args", 2, EMPTY), ("d", 3, EMPTY), ("e", 3, 5),
               ("kwargs", 4, EMPTY)),
    )


def test_bound_method_calls(full):
    method = rt.make_function("Holder.m", params(("self", 1, EMPTY), ("x", 1, EMPTY)))
    Holder = type("Holder", (), {"m": method})
    h, x = Holder(), object()
    bound = h.m

    def op():
        h.m(x)
        bound(x)
        getattr(h, "m")(x=x)

    assert_flat(op, [h, x, method, Holder])


def test_keyword_binding_and_collection(full):
    a, b, c, d, extra, z = (object() for _ in range(6))
    kwonly = rt.make_function("kwonly", params(("a", 1, EMPTY), ("b", 3, EMPTY), ("c", 3, extra)))

    def op():
        full(a, b, c, extra, d=d, z=z)
        full(a, b=b, d=d)
        full(a, c=c, b=b, d=d, e=extra)
        kwonly(a, b=b)
        kwonly(c=c, b=b, a=a)

    assert_flat(op, [a, b, c, d, extra, z, full, kwonly])


def test_argument_errors(full):
    a, b = object(), object()
    posonly = rt.make_function("posonly", params(("a", 0, EMPTY), ("b", 1, EMPTY)))
    calls = [
        lambda: full(),  # missing positional
        lambda: full(a, b),  # missing keyword-only
        lambda: full(a, b, d=a, b=b),  # multiple values
        lambda: posonly(a, b, z=b),  # unexpected keyword
        lambda: posonly(b=b, a=a),  # positional-only as keyword
        lambda: posonly(a, b, a),  # too many positional
    ]

    def op():
        for call in calls:
            try:
                call()
            except TypeError:
                pass
            else:
                raise AssertionError("no TypeError")

    assert_flat(op, [a, b, full, posonly], rounds=2000)


def test_introspection(full):
    ann = rt.make_function("ann", [("a", 1, EMPTY, "int")], returns="str")

    def op():
        inspect.signature(full)
        inspect.signature(ann, eval_str=True)
        full.__code__, full.__defaults__, full.__kwdefaults__, full.__annotations__, full.__type_params__
        repr(full)

    assert_flat(op, [full, ann], rounds=1000)


def test_function_creation():
    default, annotation = object(), object()

    def op():
        rt.make_function("made", [("a", 1, default, annotation), ("b", 3, default, EMPTY)], doc="d", is_async=True)

    assert_flat(op, [default, annotation], rounds=2000)


@pytest.mark.parametrize(
    "make, bases",
    [
        (rt.make_plain, [object]),
        (rt.make_abc, [abc.ABC]),
        (rt.make_hierarchy, []),
        (rt.make_generic, []),
        (rt.make_enums, [enum.Enum, enum.IntEnum]),
        (rt.make_model, [pydantic.BaseModel]),
    ],
    ids=lambda v: getattr(v, "__name__", ""),
)
def test_class_creation(make, bases):
    assert_flat(make, bases, rounds=150, slack=64 * 1024, warmup=150)


def test_checker_sees_a_steady_leak():
    # The batches forgive one table resize (the interpreter's subclass registry grows by ~72 KiB at once
    # when enough classes are alive), not memory kept on every run.
    kept = []
    with pytest.raises(AssertionError, match="per batch"):
        assert_flat(lambda: kept.append(type("Kept", (), {})), rounds=150, slack=64 * 1024, warmup=150)
    kept.clear()
    with pytest.raises(AssertionError, match="per batch"):
        assert_flat(lambda: kept.append(object()))


class _Cm:
    def __enter__(self):
        return self

    def __exit__(self, *exc_info):
        return False

    async def __aenter__(self):
        return self

    async def __aexit__(self, *exc_info):
        return True


async def _echo(value):
    return value


async def _fail(value):
    raise ValueError(value)


def _run(coro):
    try:
        coro.send(None)
    except StopIteration as stop:
        return stop.value
    raise AssertionError("suspended")


def test_shared_helpers_keep_nothing():
    """Typed state, the async-method adapter, the with-statement driver and the spread call."""
    payload, cm = object(), _Cm()

    def op():
        rt.hold(payload, payload)()
        _run(rt.awaits(_echo(payload), payload))
        rt.with_sync(cm, id)
        _run(rt.with_async(cm, _echo))
        _run(rt.with_async(cm, _fail))  # suppressed by __aexit__
        rt.spread(max, (1,), [2, 3], {"key": abs})

    assert_flat(op, watched=[payload, cm])
