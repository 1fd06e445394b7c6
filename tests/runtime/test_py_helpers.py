"""Small C API helpers: unpacking and the cut of text previews, checked against the interpreter's own."""

import functools
import os
import sys

import pydantic
import pytest

import _rt_test as rt
from _subprocess import run_python


def assign(item, n):
    """What the assignment statement with `n` targets gives: the values or the error text."""
    try:
        if n == 2:
            a, b = item
            return a, b
        (a,) = item
        return (a,)
    except ValueError as e:
        return str(e)


def native(item, n):
    try:
        return rt.unpack(item, n)
    except ValueError as e:
        return str(e)


@pytest.mark.parametrize("values", [(1, 2), (1, 2, 3), (1,), (), "ab", {"k": 1}])
@pytest.mark.parametrize("n", [1, 2])
@pytest.mark.parametrize("shape", [tuple, list, iter])
def test_unpack_matches_assignment(values, n, shape):
    assert native(shape(values), n) == assign(shape(values), n)


def test_unpack_passes_iteration_errors_on():
    with pytest.raises(TypeError):
        rt.unpack(5, 2)

    def broken():
        yield 1
        raise KeyError("mid-way")

    with pytest.raises(KeyError):
        rt.unpack(broken(), 2)


class Text(str):
    pass


@pytest.mark.parametrize(
    "text, limit",
    [("abc", 3), ("abcd", 3), ("", 0), ("\U0001f600" * 4, 2), ("abc", 0), ("abc", -1), ("abcdef", 10**30),
     (Text("abcdef"), 2), (["a", "b", "c"], 2), (b"bytes", 3)],
)
def test_cut_text_matches_slicing(text, limit):
    expected = text[:limit] + "..." if len(text) > limit and isinstance(text, str) else text[:limit]
    if isinstance(text, (list, bytes)):
        suffix = ["..."] if isinstance(text, list) else b"..."
        expected = text[:limit] + suffix if len(text) > limit else text[:limit]
        assert rt.cut_text(text, limit, suffix) == expected
    else:
        assert rt.cut_text(text, limit, "...") == expected


class Shout(str):
    def __str__(self):
        return "LOUD"


@pytest.mark.parametrize(
    "pieces, expected",
    [
        ((), ""),
        (("a", b"-", "b"), "a-b"),
        (("ab\u00e9", ("x\U0001f600yz", 1, 3), b"!"), "ab\u00e9\U0001f600y!"),
        ((("\u00e9abc", 1, 4), "d"), "abcd"),
        ((("abc", 2, 2), Shout("s")), "s"),
    ],
)
def test_text_builder_writes_canonical_text(pieces, expected):
    text = rt.build_text(*pieces)
    assert type(text) is str and text == expected
    # equal texts of different storage widths would compare unequal
    assert hash(text) == hash(expected) and {text: 1}.get(expected) == 1


# ---- attribute reads and method calls --------------------------------------------------------------


class Record(pydantic.BaseModel):
    name: str
    _secret: int = pydantic.PrivateAttr(default=7)

    def greet(self, other="you"):
        return f"{self.name} greets {other}"


class Hooked:
    reads = 0

    def __init__(self):
        self.plain = 1

    @property
    def fragile(self):
        type(self).reads += 1
        raise AttributeError("fragile")

    def __getattr__(self, name):
        if name == "virtual" or name == "fragile":
            return f"hooked {name}"
        raise AttributeError(f"no {name}")

    def method(self, a, b=2):
        return a + b

    helper = staticmethod(lambda x: x * 2)
    maker = classmethod(lambda cls, x: (cls.__name__, x))


class Overriding:
    def __getattribute__(self, name):
        return f"always {name}"


def outcome(fn, *args):
    try:
        return fn(*args)
    except Exception as e:
        return type(e), str(e)


@pytest.mark.parametrize(
    "make, name",
    [
        (lambda: Record(name="r"), "name"),
        (lambda: Record(name="r"), "_secret"),
        (lambda: Record(name="r"), "missing"),
        (lambda: Record(name="r"), "model_fields_set"),
        (Hooked, "plain"),
        (Hooked, "virtual"),
        (Hooked, "fragile"),
        (Hooked, "nothing"),
        (Overriding, "x"),
        (object, "x"),
    ],
)
def test_attr_matches_getattr(make, name):
    assert outcome(rt.attr, make(), name) == outcome(getattr, make(), name)


def test_attr_runs_a_failing_property_once_then_the_hook():
    Hooked.reads = 0
    assert rt.attr(Hooked(), "fragile") == "hooked fragile" and Hooked.reads == 1


@pytest.mark.parametrize(
    "make, name, args",
    [
        (lambda: Record(name="r"), "greet", ()),
        (lambda: Record(name="r"), "greet", ("me",)),
        (lambda: Record(name="r"), "nope", ()),
        (Hooked, "method", (1,)),
        (Hooked, "method", (1, 5)),
        (Hooked, "helper", (4,)),
        (Hooked, "maker", (4,)),
        (Overriding, "anything", ()),
    ],
)
def test_call_attr_matches_a_method_call(make, name, args):
    def python(obj, *a):
        return getattr(obj, name)(*a)

    def native(obj, *a):
        return rt.call_attr(obj, name, *a)

    assert outcome(native, make(), *args) == outcome(python, make(), *args)


def test_call_attr_honours_an_instance_attribute_that_shadows_the_method():
    hooked = Hooked()
    hooked.method = lambda a: ("own", a)
    assert rt.call_attr(hooked, "method", 1) == ("own", 1)


class _Fmt:
    def __format__(self, spec):
        return f"fmt[{spec}]"


@pytest.mark.parametrize("value", ["text", 1.5, None, [1, "a"], _Fmt(), b"x"])
def test_format_plain_matches_fstring(value):
    assert rt.format_plain(value) == f"{value}"


class Joiner(str):
    def join(self, parts):
        return "|".join(parts) + "!"


@pytest.mark.parametrize(("sep", "parts", "expected"), [(", ", ["a", "b"], "a, b"), (Joiner("-"), ("a", "b"), "a|b!")])
def test_join_is_the_separators_own(sep, parts, expected):
    assert rt.join(sep, parts) == expected


def test_matches_class_by_module_and_name():
    assert rt.matches_class(KeyError("k"), "builtins", "LookupError")
    assert not rt.matches_class(ValueError("v"), "builtins", "LookupError")


def test_recursion_guard_stops_a_deep_native_recursion_and_leaves_every_level():
    with pytest.raises(RecursionError, match="^maximum recursion depth exceeded while testing a guard$"):
        rt.guarded_depth(10**7)
    # Every level entered was left again: the same depth well under the limit works as often as asked.
    assert [rt.guarded_depth(1000) for _ in range(3)] == [1000] * 3


# ---- calling an object through its class's __call__ ----------------------------------------------


class Adder:
    def __init__(self, base):
        self.base = base

    def __call__(self, a, b=0):
        return ("call", self.base + a + b)


class StaticCall:
    __call__ = staticmethod(lambda *args: ("static", args))


class Failing:
    def __call__(self, *args):
        raise LookupError(args)


@pytest.mark.parametrize(
    "make, args",
    [
        (lambda: Adder(1), (2,)),
        (lambda: Adder(1), (2, 3)),
        (lambda: StaticCall(), (1, 2)),
        (lambda: functools.partial(max, 4), (1, 9)),
        (lambda: len, ("abc",)),
        (lambda: tuple, ("ab",)),
    ],
    ids=["python __call__", "two arguments", "staticmethod __call__", "partial", "builtin", "class"],
)
def test_call_object_matches_a_call(make, args):
    obj = make()
    assert rt.call_object(obj, *args) == obj(*args)


def test_call_object_takes_what_the_class_holds_now_and_ignores_the_instance():
    class Local:
        def __call__(self, a):
            return ("call", a)

    obj = Local()
    obj.__call__ = lambda *args: "instance"  # the interpreter ignores it too
    assert rt.call_object(obj, 1) == obj(1) == ("call", 1)
    Local.__call__ = lambda self, a: ("replaced", a)
    assert rt.call_object(obj, 7) == obj(7) == ("replaced", 7)
    del Local.__call__
    with pytest.raises(TypeError, match="not callable"):
        rt.call_object(obj, 1)


def test_call_object_passes_errors_on():
    with pytest.raises(LookupError) as caught:
        rt.call_object(Failing(), 1, 2)
    assert caught.value.args == ((1, 2),)
    with pytest.raises(TypeError):
        rt.call_object(Adder(1))


def test_unpack_shows_no_half_made_tuple_to_the_items_code():
    # Each item's making walks every tuple the collector tracks, as a debugging tool may: a tuple with an
    # empty slot would hand it on.
    code = """
        import gc, sys
        sys.path.insert(0, %r)
        import _rt_test

        def items():
            for value in ("a", "b"):
                for o in gc.get_objects():
                    if type(o) is tuple:
                        for x in o:
                            type(x)
                yield value

        print(_rt_test.unpack(items(), 2))
    """ % os.path.dirname(rt.__file__)
    assert run_python(code).stdout == "('a', 'b')\n"


@pytest.mark.parametrize("collect", ["collect", "collect_small"])
@pytest.mark.parametrize("as_tuple", [False, True])
def test_collected_items_are_out_of_reach_of_the_items_code(collect, as_tuple):
    # Each item's making empties every list there is and reads every tuple: scratch kept in a list, or a
    # container made before its items, would lose items or hand on an empty slot. Six items: the small
    # scratch keeps four inline and the rest on the heap.
    code = """
        import gc, sys
        sys.path.insert(0, %r)
        import _rt_test

        def items():
            for value in "abcdef":
                for o in gc.get_objects():
                    if type(o) is list:
                        o.clear()
                    elif type(o) is tuple:
                        for x in o:
                            type(x)
                yield value

        print(_rt_test.%s(items(), %r))
    """ % (os.path.dirname(rt.__file__), collect, as_tuple)
    items = tuple("abcdef")
    assert run_python(code).stdout == repr(items if as_tuple else list(items)) + "\n"


def test_small_scratch_releases_what_it_was_not_asked_for():
    # An iterator failing midway: the items gathered so far, inline and spilled, are released.
    held = [object() for _ in range(6)]

    def items():
        yield from held
        raise LookupError("midway")

    before = [sys.getrefcount(o) for o in held]
    for _ in range(3):
        with pytest.raises(LookupError):
            rt.collect_small(items(), True)
    assert [sys.getrefcount(o) for o in held] == before


class Boom(Exception):
    pass


def failing():
    yield 1
    raise Boom


@pytest.mark.parametrize(
    "make",
    [list, tuple, dict.fromkeys, iter, lambda items: (x for x in items), type("Sub", (list,), {})],
    ids=["list", "tuple", "dict", "iterator", "generator", "list-subclass"],
)
def test_items_of_takes_what_list_takes(make):
    assert rt.items_of(make(["a", "b", "c"])) == tuple(list(make(["a", "b", "c"])))


def test_items_of_passes_the_iterators_errors_on():
    with pytest.raises(Boom):
        rt.items_of(failing())
    with pytest.raises(TypeError, match="not iterable"):
        rt.items_of(3)


def test_items_taken_are_out_of_reach_of_the_items_code():
    # Each item's making empties every list there is: no list holds what was taken so far.
    code = """
        import gc, sys
        sys.path.insert(0, %r)
        import _rt_test

        def items():
            for value in ("a", "b", "c"):
                objs = gc.get_objects()
                for o in objs:
                    if type(o) is list and o is not objs:
                        o.clear()
                yield value

        print(_rt_test.items_of(items()))
    """ % os.path.dirname(rt.__file__)
    assert run_python(code).stdout == "('a', 'b', 'c')\n"


@pytest.mark.parametrize("length_error", [None, ValueError("no length"), TypeError("no length")])
def test_items_of_asks_for_the_length_hint_as_list_does(length_error):
    # After the iterator, as list() asks: a TypeError only means "no hint", any other error is the call's.
    class Sized:
        def __init__(self, log):
            self.log = log

        def __iter__(self):
            self.log.append("iter")
            return iter("ab")

        def __len__(self):
            self.log.append("len")
            if length_error:
                raise length_error
            return 2

    outcomes = []
    for take in (list, lambda o: list(rt.items_of(o))):
        log = []
        try:
            outcomes.append((take(Sized(log)), log))
        except ValueError as e:
            outcomes.append((str(e), log))
    assert outcomes[0] == outcomes[1]


def taken(take, obj):
    try:
        return take(obj)
    except MemoryError:
        return MemoryError


@pytest.mark.parametrize("how", ["__len__", "__length_hint__"])
def test_items_of_fails_at_once_as_list_does_on_a_length_it_cannot_allocate(unallocatable, how):
    assert taken(lambda o: list(rt.items_of(o)), unallocatable(how)) == taken(list, unallocatable(how))

