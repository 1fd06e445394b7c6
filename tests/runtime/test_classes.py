"""Classes made by the class builder, through their real metaclasses, seen from Python."""

import abc
import enum
import inspect
import pickle
import typing

import pydantic
import pytest

import _rt_test as rt


# ---- abc.ABCMeta ---------------------------------------------------------------------------------


def test_abstract_class_refuses_instantiation_until_implemented():
    Runner = rt.make_abc()
    assert type(Runner) is abc.ABCMeta
    assert Runner.__abstractmethods__ == frozenset({"run", "arun"})
    assert Runner.run.__isabstractmethod__ and Runner.arun.__isabstractmethod__
    assert inspect.iscoroutinefunction(Runner.arun)
    assert (Runner.__module__, Runner.__qualname__, Runner.__doc__) == ("_rt_test", "Runner", "Runs one step.")
    with pytest.raises(TypeError) as e:
        Runner()
    assert str(e.value) == (
        "Can't instantiate abstract class Runner without an implementation for abstract methods 'arun', 'run'"
    )

    class Half(Runner):
        def run(self, x):
            return x + 1

    with pytest.raises(TypeError, match="abstract method 'arun'$"):
        Half()

    class Done(Half):
        async def arun(self):
            return "done"

    done = Done()
    assert done.describe() == "ran 2"  # the native method calls the Python override
    assert isinstance(done, Runner)
    with pytest.raises(NotImplementedError):
        Runner.run(done, 1)


# ---- pydantic ------------------------------------------------------------------------------------


@pytest.fixture(scope="module")
def Item():
    return rt.make_model()


def test_model_fields_validate_and_dump(Item):
    assert issubclass(Item, pydantic.BaseModel)
    assert list(Item.model_fields) == ["name", "qty", "tags"]
    assert Item.model_fields["tags"].annotation == list[str]  # text annotation resolved
    item = Item(name="  bolt ", tags=["a"])
    assert (item.name, item.qty, item.tags) == ("bolt", 1, ["a"])
    assert item.model_dump() == {"name": "BOLT", "qty": 1, "tags": ["a"]}
    assert item.model_dump_json() == '{"name":"BOLT","qty":1,"tags":["a"]}'
    assert item.label() == "bolt x1"
    assert Item.model_validate({"name": "nut", "qty": "3"}).qty == 3
    assert set(Item.model_json_schema()["properties"]) == {"name", "qty", "tags"}
    assert Item.__doc__ == "An item in stock."


@pytest.mark.parametrize(
    "data, loc, msg",
    [
        ({"name": "bolt", "qty": 0}, ("qty",), "Value error, qty must be positive"),
        ({"name": "   "}, ("name",), "Value error, name must not be blank"),
        ({"name": "reserved"}, (), "Value error, name 'reserved' is taken"),
        ({"name": "bolt", "qty": "many"}, ("qty",), "Input should be a valid integer, unable to parse string as an integer"),
    ],
)
def test_model_validators_raise_validation_error(Item, data, loc, msg):
    with pytest.raises(pydantic.ValidationError) as e:
        Item(**data)
    [err] = e.value.errors()
    assert (err["loc"], err["msg"]) == (loc, msg)


def test_python_subclass_of_model_keeps_native_validators(Item):
    class Special(Item):
        note: str = ""

    s = Special(name=" x ", note="n")
    assert s.model_dump() == {"name": "X", "qty": 1, "tags": [], "note": "n"}
    with pytest.raises(pydantic.ValidationError, match="qty must be positive"):
        Special(name="x", qty=-1)


# ---- typing.Generic, subclassing, super() ------------------------------------------------------------


def test_generic_base_subscripts():
    Box = rt.make_generic()
    (T,) = Box.__parameters__
    assert isinstance(T, typing.TypeVar) and T.__name__ == "T"
    assert Box.__orig_bases__ == (typing.Generic[T],)
    IntBox = Box[int]
    assert typing.get_origin(IntBox) is Box and typing.get_args(IntBox) == (int,)
    assert IntBox(5).get() == 5
    assert typing.get_type_hints(Box) == {"value": T}

    class Named(Box[str]):
        pass

    assert Named("a").get() == "a"
    assert Named.__orig_bases__ == (Box[str],)
    assert list(inspect.signature(Box).parameters) == ["value"]


def test_init_subclass_hook_and_super_chain():
    Base, Mid = rt.make_hierarchy()
    assert Base.registry == [Mid] and Mid.tag is None
    assert Mid().greet() == "mid>base"

    class Leaf(Mid, tag="leaf"):
        def greet(self):
            return "leaf>" + super().greet()

    assert Base.registry == [Mid, Leaf]
    assert Leaf.tag == "leaf"
    assert Leaf().greet() == "leaf>mid>base"

    class PyBase:
        def __init_subclass__(cls, /, **kwargs):
            kwargs.pop("tag", None)
            super().__init_subclass__(**kwargs)

    # unknown class keywords reach object.__init_subclass__, as for the Python twin
    with pytest.raises(TypeError) as e:
        class Bad(Mid, colour="red"):  # noqa: F841
            pass
    with pytest.raises(TypeError) as py_e:
        class Bad(PyBase, colour="red"):  # noqa: F841
            pass
    assert str(e.value) == str(py_e.value)


def test_plain_class_methods_properties_and_subclassing():
    Point = rt.make_plain()
    p = Point(3, 4)
    assert repr(p) == "Point(3, 4)"
    assert p.norm2 == 25
    assert Point.norm2.__doc__ == "Squared distance from the origin."
    p.x = 6
    assert (p.x, p.norm2) == (6, 52)
    with pytest.raises(AttributeError, match="has no setter"):
        p.norm2 = 1
    assert Point.add(1, 2) == p.add(1, 2) == 3
    assert repr(Point(1)) == "Point(1, 0)"
    assert str(inspect.signature(Point)) == "(x, y=0)"

    class Sub(Point):
        pass

    origin = Sub.origin()
    assert type(origin) is Sub and repr(origin) == "Sub(0, 0)"
    with pytest.raises(TypeError, match=r"^Point.__init__\(\) missing 1 required positional argument: 'x'$"):
        Sub()


# ---- enum ----------------------------------------------------------------------------------------------


def test_enums_through_the_enum_machinery():
    Color, Shade = rt.make_enums()
    assert isinstance(Color, enum.EnumType) and issubclass(Shade, enum.IntEnum)
    assert [m.name for m in Color] == ["RED", "GREEN"]
    assert Color(1) is Color.RED and Color["GREEN"] is Color.GREEN
    assert (Color.__module__, Color.__doc__) == ("_rt_test", "Primary colours.")
    assert pickle.loads(pickle.dumps(Color.GREEN)) is Color.GREEN
    with pytest.raises(ValueError, match="3 is not a valid Color"):
        Color(3)
    # a native method is a method, not a member
    assert list(Shade) == [Shade.LIGHT, Shade.DARK]
    assert Shade.DARK == 2 and Shade.DARK.describe() == "DARK=2"


# ---- bases ---------------------------------------------------------------------------------------------


def test_orig_bases_set_as_the_class_statement_does():
    # Bases are compared by identity, as the class statement does: a base whose __eq__ raises is fine.
    class Meta(type):
        def __eq__(cls, other):
            raise RuntimeError("no comparing")

        __hash__ = type.__hash__

    class Real(metaclass=Meta):
        pass

    class Entry:
        def __mro_entries__(self, bases):
            return (Real,)

        def __eq__(self, other):
            raise RuntimeError("no comparing")

    entry = Entry()
    C = rt.make_class("C", entry)
    assert C.__mro__[1] is Real and C.__orig_bases__ == (entry,)
    assert "__orig_bases__" not in rt.make_class("D", Real).__dict__
    assert "__orig_bases__" not in rt.make_class("E").__dict__
