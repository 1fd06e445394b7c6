"""The type-attribute cache: a verdict about a type is kept while the type is unchanged and computed
again once the type or one of its bases changes."""

import pydantic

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
