"""The type-attribute cache: a verdict about a type is kept while the type is unchanged and computed
again once the type or one of its bases changes."""

import pydantic
import pytest

import _rt_test as rt


def test_verdict_kept_until_the_type_changes():
    class Base:
        def run(self):
            pass

    class Child(Base):
        pass

    obj = Child()
    found, first = rt.class_attr_cached(obj, "run")
    assert found is Base.__dict__["run"]
    assert rt.class_attr_cached(obj, "run") == (found, first)  # kept

    def replacement(self):
        pass

    Base.run = replacement  # a change to a base gives the subclass a new version
    found, count = rt.class_attr_cached(obj, "run")
    assert found is replacement and count == first + 1

    Child.run = replacement
    del Child.run
    assert rt.class_attr_cached(obj, "run")[1] == first + 2


@pytest.mark.filterwarnings("ignore:non-string key in the __dict__:RuntimeWarning")
@pytest.mark.parametrize("every_time", [False, True])
def test_verdict_computed_while_the_type_changed_is_not_kept(every_time):
    # The look-up meets a key hashed like "run" whose comparison replaces `run`: a verdict read across
    # the change describes no version. Computed again, it is kept once the type holds still; while the
    # type changes on every attempt, the verdict is the empty one, kept nowhere.
    def replacement(self):
        pass

    class Key:
        armed = False

        def __hash__(self):
            return hash("run")

        def __eq__(self, other):
            if Key.armed:
                Key.armed = False  # the assignment's own look-up meets this key too
                Child.run = replacement
                Key.armed = every_time
            return False

    class Child:
        vars()[Key()] = 0

        def run(self):
            pass

    obj = Child()
    _, before = rt.class_attr_cached(type("Fresh", (), {})(), "run")
    Key.armed = True
    found, count = rt.class_attr_cached(obj, "run")
    if every_time:
        assert found is None and count > before + 1
        assert rt.class_attr_cached(obj, "run")[1] > count  # not kept
    else:
        assert found is replacement and count == before + 2
        assert rt.class_attr_cached(obj, "run") == (replacement, count)  # kept


def test_generic_attribute_access():
    class Plain:
        pass

    class Custom:
        def __getattribute__(self, name):
            return object.__getattribute__(self, name)

    class Model(pydantic.BaseModel):
        x: int = 0

    assert rt.generic_getattr(Plain())
    assert not rt.generic_getattr(Custom())
    assert rt.generic_getattr(Model())  # a class __getattr__ only runs when the look-up fails


def _attr_cases():
    import pydantic

    class Plain:
        def __init__(self):
            self.a = 1

    class Hooked:
        def __init__(self):
            self.a = 1

        def __getattr__(self, name):
            return f"hook:{name}"

    class Shadowed(Hooked):
        a = property(lambda self: "property")

        def __init__(self):
            self.__dict__["a"] = "in-dict"

    class ClassLevel(Hooked):
        b = "class"

    class Intercepting(Hooked):
        def __getattribute__(self, name):
            return f"all:{name}"

    class Slotted:
        __slots__ = ("a",)

        def __init__(self):
            self.a = 1

    class Record(pydantic.BaseModel):
        a: int = 1
        b: str = "x"

    class Derived(Record):
        @property
        def c(self):
            return "computed"

    hooked_extra = Hooked()
    hooked_extra.__dict__["b"] = "in-dict"
    return [Plain(), Hooked(), Shadowed(), ClassLevel(), Intercepting(), Slotted(), Record(), Derived(),
            hooked_extra]


def _outcome(fn):
    try:
        return fn()
    except AttributeError as e:
        return ("AttributeError", str(e))


@pytest.mark.parametrize("obj", _attr_cases(), ids=lambda o: type(o).__name__)
@pytest.mark.parametrize("name", ["a", "b", "c", "missing", "__class__"])
def test_peeked_attributes_match_getattr(obj, name):
    found, value = rt.peek_attr(obj, name)
    if found:
        assert value is getattr(obj, name)
    assert _outcome(lambda: rt.read_fields([obj], [name, name])) == _outcome(lambda: [[getattr(obj, name)] * 2])


@pytest.mark.parametrize(
    "index, name, found",
    [(1, "a", False), (2, "a", False), (3, "b", False), (4, "a", False), (6, "a", True), (6, "missing", False),
     (7, "c", False)],
)
def test_peek_reads_only_what_the_generic_look_up_takes_from_the_instance_dict(index, name, found):
    # Plain classes keep inline values (left to the interpreter); Shadowed (a property), ClassLevel (a
    # class attribute), Intercepting (its own __getattribute__); Record (pydantic) and a property on a
    # subclass of it.
    assert rt.peek_attr(_attr_cases()[index], name)[0] is found


def test_reader_follows_class_changes():
    class Record(pydantic.BaseModel):
        a: int = 1
        b: int = 2

    objs = [Record(a=i) for i in range(3)]
    assert rt.read_fields(objs, ["a", "b"]) == [[0, 2], [1, 2], [2, 2]]
    Record.b = property(lambda self: "shadow")  # a data descriptor now decides
    assert rt.read_fields(objs, ["a", "b"]) == [[0, "shadow"], [1, "shadow"], [2, "shadow"]]
    del Record.b
    with pytest.raises(AttributeError):
        rt.read_fields([objs[0], object()], ["a", "b"])
