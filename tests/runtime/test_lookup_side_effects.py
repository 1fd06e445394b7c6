"""The runtime's context managers and attribute helpers when a look-up runs Python code: a dict key of
another type hashed like the name looked up has its `__eq__` called, and that code changes the class,
replaces the instance dict or frees what the helper found a moment before. Each case runs the native
helper and the plain Python it stands for, each on objects of its own, and expects the same outcome;
the cases that freed objects while they were in use run in a fresh interpreter, so a crash fails the
test instead of the run."""

import asyncio
import gc
import os

import pydantic
import pytest

import _rt_test as rt
from _subprocess import run_python

# The interpreter warns once per class whose dict holds a key that is no str: that is the point here.
pytestmark = pytest.mark.filterwarnings("ignore:non-string key in the __dict__:RuntimeWarning")


class Collide:
    """A dict key equal to no name, hashed like `name`: once armed, a look-up of `name` in its dict calls
    its `__eq__`, which runs `action` (the first time, or every time). Armed after the dict is built,
    whose own insertions compare keys too."""

    def __init__(self, name, action, every_time=False):
        self.hash, self.action, self.every_time, self.armed = hash(name), action, every_time, False

    def __hash__(self):
        return self.hash

    def __eq__(self, other):
        action = self.action if self.armed else None
        if not self.every_time and action:
            self.action = None
        if action:
            action()
        return False


def churn():
    """Collects and allocates, so memory freed a moment ago holds something else."""
    gc.collect()
    return [{"k": str(i)} for i in range(2000)]


def outcome(run):
    try:
        return "value", run()
    except Exception as e:  # the error is part of the outcome to compare
        return "error", type(e).__name__, str(e)


# ---- instance reads: rt.InstanceReader (a type verdict per name) ---------------------------------------


def records(kind, class_key=None):
    """Two records with fields `a` and `b`, of a class made for the call whose base's dict holds
    `class_key` (met before any name it collides with). Returns (class, records)."""

    class Keys:
        __slots__ = ()
        if class_key is not None:
            vars()[class_key] = 0

    if kind == "model":

        class Rec(pydantic.BaseModel, Keys):  # generic access behind a class __getattr__
            a: str
            b: str

    else:

        class Rec(Keys):  # object's own attribute access, values in a dict beside a slot
            __slots__ = ("__dict__", "spare")

            def __init__(self, **fields):
                self.__dict__.update(fields)

    return Rec, [Rec(a="a0", b="b0"), Rec(a="a1", b="b1")]


def shadow_a(cls):
    return lambda: setattr(cls, "a", property(lambda self: "class property"))


def reader_after_class_change(kind, every_time):
    # Reading `b` looks it up on the class, which gives `a` a property: the first record's `a` was read
    # before, the second's after. A verdict computed while the class changed describes no version.
    def world():
        holder = []
        key = Collide("b", lambda: shadow_a(holder[0])(), every_time)
        cls, objs = records(kind, key)
        holder.append(cls)
        key.armed = True
        return objs

    return (lambda: rt.read_fields(world(), ["a", "b"]), lambda: [[o.a, o.b] for o in world()])


def reader_missing_name():
    # `c` is in neither the class nor the instance dict; the dict look-up gives the class a property
    # `c`. The interpreter decided for the instance dict before that: AttributeError, not the property.
    def world():
        cls, objs = records("slots")
        first = objs[0]
        key = Collide("c", lambda: setattr(cls, "c", property(lambda self: "class property")))
        object.__setattr__(first, "__dict__", {key: 0, **first.__dict__})
        key.armed = True
        return objs

    return (lambda: rt.read_fields(world(), ["a", "c"]), lambda: [[o.a, o.c] for o in world()])


def reader_dict_replaced(kind):
    # The instance dict's look-up gives the instance another dict and frees the one being read.
    def world():
        _, objs = records(kind)
        first = objs[0]

        def replace():
            object.__setattr__(first, "__dict__", {"a": "replacement", "b": "replacement"})
            churn()

        key = Collide("a", replace)
        object.__setattr__(first, "__dict__", {key: 0, **first.__dict__})
        key.armed = True
        return objs

    return (lambda: rt.read_fields(world(), ["a", "b"]), lambda: [[o.a, o.b] for o in world()])


# ---- with / async with ---------------------------------------------------------------------------------


def run_with(is_async, cm):
    if is_async:

        async def body(value):
            return value

        return asyncio.run(rt.with_async(cm, body))
    return rt.with_sync(cm, lambda value: value)


def twin_with(is_async, cm):
    if is_async:

        async def statement():
            async with cm as value:
                return value

        return asyncio.run(statement())
    with cm as value:
        return value, value


def context_manager(is_async, log, enter_key=None):
    """A context manager logging its calls; `enter_key` sits in its class dict before the methods."""

    class CM:
        if enter_key is not None:
            vars()[enter_key] = 0

        def __enter__(self):
            log.append("enter")
            return "value"

        def __exit__(self, *exc):
            log.append("exit")

        async def __aenter__(self):
            return self.__enter__()

        async def __aexit__(self, *exc):
            self.__exit__(*exc)

    return CM


def with_enter_dropped(is_async):
    # Looking up `__exit__` deletes `__enter__` from the class: the statement found and bound it
    # before, and calls it.
    enter, exit = ("__aenter__", "__aexit__") if is_async else ("__enter__", "__exit__")

    def world():
        log, holder = [], []

        def drop():
            delattr(holder[0], enter)
            churn()

        key = Collide(exit, drop)
        cls = context_manager(is_async, log, key)
        holder.append(cls)
        key.armed = True
        return cls(), log

    def native():
        cm, log = world()
        return run_with(is_async, cm), log

    def twin():
        cm, log = world()
        return twin_with(is_async, cm), log

    return native, twin


class Binding:
    """A descriptor whose binding runs `action` before it binds `fn`."""

    def __init__(self, fn, action):
        self.fn, self.action = fn, action

    def __get__(self, obj, owner=None):
        self.action()
        return self.fn.__get__(obj, owner)


def with_exit_replaced_by_enter_binding(is_async):
    # Binding `__enter__` replaces `__exit__`: the statement binds `__enter__` before it looks up
    # `__exit__`, and calls the new one.
    enter, exit = ("__aenter__", "__aexit__") if is_async else ("__enter__", "__exit__")

    def world():
        log = []
        cls = context_manager(is_async, log)

        def new_exit(self, *exc):
            log.append("new exit")

        async def new_aexit(self, *exc):
            log.append("new exit")

        replacement = new_aexit if is_async else new_exit
        setattr(cls, enter, Binding(cls.__dict__[enter], lambda: setattr(cls, exit, replacement)))
        return cls(), log

    def native():
        cm, log = world()
        return run_with(is_async, cm), log

    def twin():
        cm, log = world()
        return twin_with(is_async, cm), log

    return native, twin


# ---- attribute reads and method calls --------------------------------------------------------------------


def call_attr_dict_replaced():
    # `o.m()`: the class gives a function, then the instance dict's look-up replaces the dict; the
    # method load took the value from the dict it was reading.
    def world():
        class Obj:
            def m(self):
                return "class method"

        o = Obj()
        key = Collide("m", lambda: setattr(o, "__dict__", {"m": lambda: "replacement"}))
        o.__dict__ = {key: 0, "m": lambda: "instance"}
        key.armed = True
        return o

    return (lambda: rt.call_attr(world(), "m"), lambda: world().m())


def attr_hook_replaced():
    # `o.x` with a class __getattr__: the hook was found first, so the one the dict's look-up put in
    # its place is not the one called.
    def world():
        class Obj:
            def __getattr__(self, name):
                return "first hook"

        o = Obj()
        key = Collide("x", lambda: setattr(Obj, "__getattr__", lambda self, name: "second hook"))
        o.__dict__ = {key: 0}
        key.armed = True
        return o

    return (lambda: rt.attr(world(), "x"), lambda: world().x)


def class_reassigned(helper, twin):
    # Looking up `__getattribute__` (a class __getattr__ has the helpers ask whether it is object's)
    # gives the instance another class and frees the first: the method is looked up on the class the
    # instance has now, as the interpreter's hook does after its own look-up of `__getattribute__`.
    def world():
        class Other:
            def m(self):
                return "other"

        instances = []

        def move():
            instances.pop().__class__ = Other
            churn()

        key = Collide("__getattribute__", move)

        class First:
            vars()[key] = 0

            def m(self):
                return "first"

            def __getattr__(self, name):
                return "hook"

        o, fn = First(), First.__dict__["m"]
        instances.append(o)
        First.changed = True  # its look-ups are no longer answered by the interpreter's method cache
        key.armed = True
        return o, fn

    return (lambda: helper(*world()), lambda: twin(*world()))


# ---- the spread call -----------------------------------------------------------------------------------


def spread_callee_empties_kwargs():
    # The callee empties the keyword dict it was called with while it still uses its values (print
    # writes `sep` after the first item); the interpreter's call holds them.
    def world():
        out, kwargs = [], {}

        class Sink:
            def write(self, text):
                out.append(text)
                kwargs.clear()
                churn()

        kwargs.update(sep="".join(["<", ">"]), file=Sink())  # values the dict alone holds
        return kwargs, out

    def native():
        kwargs, out = world()
        rt.spread(print, (), ["a", "b"], kwargs)
        return "".join(out)

    def twin():
        kwargs, out = world()
        print(*["a", "b"], **kwargs)
        return "".join(out)

    return native, twin


# Each case: (native, twin) and whether it runs in a fresh interpreter (it freed objects in use).
CASES = {
    "reader-class-changed-once-slots": (reader_after_class_change("slots", False), False),
    "reader-class-changed-once-model": (reader_after_class_change("model", False), False),
    "reader-class-changed-every-time-slots": (reader_after_class_change("slots", True), False),
    "reader-class-changed-every-time-model": (reader_after_class_change("model", True), False),
    "reader-missing-name": (reader_missing_name(), False),
    "reader-dict-replaced-slots": (reader_dict_replaced("slots"), True),
    "reader-dict-replaced-model": (reader_dict_replaced("model"), True),
    "with-enter-dropped": (with_enter_dropped(False), True),
    "async-with-enter-dropped": (with_enter_dropped(True), True),
    "with-exit-replaced": (with_exit_replaced_by_enter_binding(False), False),
    "async-with-exit-replaced": (with_exit_replaced_by_enter_binding(True), False),
    "call-attr-dict-replaced": (call_attr_dict_replaced(), False),
    "attr-hook-replaced": (attr_hook_replaced(), False),
    "call-attr-class-reassigned": (class_reassigned(lambda o, fn: rt.call_attr(o, "m"), lambda o, fn: o.m()), True),
    "finds-own-class-reassigned": (
        class_reassigned(lambda o, fn: rt.finds_own(o, "m", fn), lambda o, fn: getattr(o, "m").__func__ is fn),
        True,
    ),
    "spread-callee-empties-kwargs": (spread_callee_empties_kwargs(), True),
}


def compare(name):
    """(native outcome, twin outcome) of a case."""
    (native, twin), _ = CASES[name]
    return outcome(native), outcome(twin)


@pytest.mark.parametrize("name", list(CASES))
def test_helper_matches_plain_python(name):
    if not CASES[name][1]:
        native, twin = compare(name)
        assert native == twin
        return
    tests = os.path.dirname(os.path.dirname(__file__))
    proc = run_python(
        f"""
        import runpy
        native, twin = runpy.run_path({__file__!r})["compare"]({name!r})
        print(repr(native))
        print(repr(twin))
        """,
        path=[os.path.dirname(rt.__file__), tests],
        check=False,
        args=("-W", "ignore:non-string key in the __dict__:RuntimeWarning"),
    )
    assert proc.returncode == 0, f"exit {proc.returncode}\n{proc.stdout}\n{proc.stderr}"
    native, twin = proc.stdout.splitlines()[-2:]
    assert native == twin
