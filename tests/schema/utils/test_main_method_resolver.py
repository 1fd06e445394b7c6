import inspect
import logging
from abc import ABC
from typing import Callable

import pytest

import tavo_core.schema.utils as utils_package
from tavo_core.schema.component import Component, main
from tavo_core.schema.utils import main_method_resolver as resolver_module
from tavo_core.schema.utils.main_method_resolver import MainMethodResolver

from _subprocess import run_python


@pytest.fixture
def logs(logs):
    """Records of the resolver logger of a class name: `logs("X").messages`."""
    return lambda class_name: logs(f"MainMethodResolver.{class_name}")


def legacy_warning(name):
    return (f"Using legacy _run method for {name}. "
            "Consider using @main decorator to explicitly declare the main entrypoint.")


def redundancy_warning(name):
    return (f"Both @main decorator and __main_method__ property are defined in {name}. "
            "The @main decorator takes precedence. This redundant configuration should be resolved.")


def conflict_message(name):
    return (f"Conflicting main methods inherited from multiple ancestors in {name}. "
            "Please explicitly override with @main decorator.")


def test_modules():
    assert utils_package.__doc__ == "Utility modules for use within the schema package."
    assert utils_package.__all__ == ["MainMethodResolver"]
    assert utils_package.MainMethodResolver is MainMethodResolver
    names = [n for n in vars(resolver_module) if not n.startswith("__")]
    assert names == ["ABC", "Callable", "LoggerManager", "MainMethodResolver"]
    assert not hasattr(resolver_module, "__all__")
    assert MainMethodResolver.__bases__ == (object,)
    assert isinstance(inspect.getattr_static(MainMethodResolver, "validate_class"), staticmethod)
    members = [n for n in vars(MainMethodResolver) if not n.startswith("__") or n == "__init__"]
    assert members == ["__init__", "validate_class", "resolve", "_resolve_decorated",
                       "_validate_no_decorator_conflicts", "_resolve_property", "_resolve_legacy",
                       "_warn_if_redundant_property"]
    assert inspect.signature(MainMethodResolver._validate_no_decorator_conflicts) == inspect.Signature([
        inspect.Parameter("self", inspect.Parameter.POSITIONAL_OR_KEYWORD),
        inspect.Parameter("classes_with_main", inspect.Parameter.POSITIONAL_OR_KEYWORD,
                          annotation=list[tuple[type, str]]),
        inspect.Parameter("most_derived_class", inspect.Parameter.POSITIONAL_OR_KEYWORD, annotation=type),
        inspect.Parameter("actual_method", inspect.Parameter.POSITIONAL_OR_KEYWORD, annotation=Callable),
    ], return_annotation=None)
    assert MainMethodResolver.resolve.__annotations__ == {"return": Callable | None}


def test_loading_makes_no_logger():
    out = run_python("""
        import logging
        import tavo_core.schema.utils.main_method_resolver
        print(sorted(n for n in logging.Logger.manager.loggerDict if n.startswith("MainMethodResolver")))
    """).stdout.split("\n")
    assert out[0] == "[]"


def test_constructor_keeps_the_class_and_its_logger():
    class Probe(Component):
        pass

    resolver = MainMethodResolver(Probe)
    assert resolver.cls is Probe
    assert resolver._logger is logging.getLogger("MainMethodResolver.Probe")
    assert resolver._logger.propagate is False


# ---- precedence ---------------------------------------------------------------------------------


def marked(class_name, method="m"):
    """A Component subclass whose own body marks one async method with @main."""

    async def body(self):
        pass

    body.__name__ = method
    body.__qualname__ = f"{class_name}.{method}"
    return type(class_name, (Component,), {method: main(body)})


def build(case):
    """Classes for one row of the precedence table; returns (X, expected result, expected warnings)."""
    if case == "own mark":
        class X(Component):
            @main
            async def m(self):
                pass
        return X, X.__dict__["m"], []
    if case == "inherited mark":
        A = marked("A")

        class X(A):
            pass
        return X, A.__dict__["m"], []
    if case == "unmarked override of the marked name":
        A = marked("A")

        class Between(A):
            async def m(self):
                pass

        class X(Between):
            pass
        return X, Between.__dict__["m"], []
    if case == "same name in two ancestors":
        A, B = marked("A"), marked("B")

        class X(A, B):
            pass
        return X, A.__dict__["m"], []
    if case == "own mark beats ancestors":
        A, B = marked("A", "a"), marked("B", "b")

        class X(A, B):
            @main
            async def m(self):
                pass
        return X, X.__dict__["m"], []
    if case == "mark and redundant __main_method__":
        class X(Component):
            __main_method__ = "n"

            @main
            async def m(self):
                pass

            async def n(self):
                pass
        return X, X.__dict__["m"], [redundancy_warning("X")]
    if case == "inherited mark and own __main_method__":
        A = marked("A")

        class X(A):
            __main_method__ = "n"

            async def n(self):
                pass
        return X, A.__dict__["m"], [redundancy_warning("X")]
    if case == "inherited mark and inherited __main_method__":
        class A(Component):
            __main_method__ = "n"

            @main
            async def m(self):
                pass

            async def n(self):
                pass

        class X(A):
            pass
        return X, A.__dict__["m"], []
    if case == "own __main_method__":
        class X(Component):
            __main_method__ = "n"

            async def n(self):
                pass
        return X, X.__dict__["n"], []
    if case == "inherited __main_method__ names the subclass's method":
        class A(Component):
            __main_method__ = "n"

            async def n(self):
                pass

        class X(A):
            async def n(self):
                pass
        return X, X.__dict__["n"], []
    if case == "nothing declared":
        class X(Component):
            async def _run(self, **kwargs):
                pass
        return X, X.__dict__["_run"], [legacy_warning("X")]
    if case == "__main_method__ None":
        class X(Component):
            __main_method__ = None
        return X, Component.__dict__["_run"], [legacy_warning("X")]
    if case == "__main_method__ names a false value":
        class X(Component):
            __main_method__ = "n"
            n = 0
        return X, Component.__dict__["_run"], [legacy_warning("X")]
    if case == "subclass cancels __main_method__":
        class A(Component):
            __main_method__ = "n"

            async def n(self):
                pass

        class X(A):
            __main_method__ = None
        return X, Component.__dict__["_run"], [legacy_warning("X")]
    if case == "marker set to False still counts":
        async def m(self):
            pass
        m.__is_main__ = False

        class X(Component):
            pass
        X.m = m
        return X, m, []
    if case == "mark over staticmethod":
        class X(Component):
            @main
            @staticmethod
            async def m():
                pass
        return X, X.__dict__["m"].__func__, []
    if case == "mark over classmethod does not count":
        class X(Component):
            @main
            @classmethod
            async def m(cls):
                pass
        return X, Component.__dict__["_run"], [legacy_warning("X")]
    if case == "mixin that marks two methods":
        class Mixin:
            @main
            async def first(self):
                pass

            @main
            async def second(self):
                pass

        class X(Mixin, Component):
            pass
        return X, Mixin.__dict__["first"], []
    if case == "ABC base is not walked":
        class X(Component, ABC):
            pass
        return X, Component.__dict__["_run"], [legacy_warning("X")]
    if case == "_run set to None":
        class X(Component):
            _run = None
        return X, None, [legacy_warning("X")]
    raise AssertionError(case)


CASES = [
    "own mark", "inherited mark", "unmarked override of the marked name", "same name in two ancestors",
    "own mark beats ancestors", "mark and redundant __main_method__", "inherited mark and own __main_method__",
    "inherited mark and inherited __main_method__", "own __main_method__",
    "inherited __main_method__ names the subclass's method", "nothing declared", "__main_method__ None",
    "__main_method__ names a false value", "subclass cancels __main_method__", "marker set to False still counts",
    "mark over staticmethod", "mark over classmethod does not count", "mixin that marks two methods",
    "ABC base is not walked", "_run set to None",
]


@pytest.mark.parametrize("case", CASES)
def test_precedence(case, logs):
    records = logs("X")
    cls, expected, warnings = build(case)
    assert records.messages == []  # validation logs nothing
    assert MainMethodResolver(cls).resolve() is expected
    assert records.messages == warnings
    assert all(r.levelno == logging.WARNING for r in records.records)
    # No cache inside the resolver: a second resolution repeats the warnings.
    assert MainMethodResolver(cls).resolve() is expected
    assert records.messages == warnings * 2


def test_component_itself_and_a_subclass_named_component_resolve_to_run(logs):
    records = logs("Component")
    base_run = Component.__dict__["_run"]
    assert MainMethodResolver(Component).resolve() is base_run

    class Outer(Component):
        pass

    async def a(self):
        pass

    async def b(self):
        pass

    # Any class named "Component" is skipped, the resolved one included.
    Renamed = type("Component", (Outer,), {"a": main(a)})
    assert MainMethodResolver(Renamed).resolve() is base_run
    assert records.messages == [legacy_warning("Component")] * 2

    # Validation still counts the marked methods of such a class's own body.
    with pytest.raises(TypeError, match="Multiple main methods defined in Component: a, b"):
        type("Component", (Outer,), {"a": a, "b": main(b)})


def test_conflicting_ancestors_raise_at_every_resolution():
    A, B = marked("A", "a"), marked("B", "b")

    class X(A, B):  # defined without complaint
        pass

    for _ in range(2):
        with pytest.raises(TypeError) as info:
            MainMethodResolver(X).resolve()
        assert str(info.value) == conflict_message("X")
        assert info.value.__cause__ is None


def test_single_inheritance_conflict_until_the_subclass_marks_its_own():
    A = marked("A", "a")

    class B(A):
        @main
        async def b(self):
            pass

    class C(B):
        pass

    class D(B):
        @main
        async def d(self):
            pass

    assert MainMethodResolver(B).resolve() is B.__dict__["b"]
    with pytest.raises(TypeError, match="ancestors in C[.]"):
        MainMethodResolver(C).resolve()
    assert MainMethodResolver(D).resolve() is D.__dict__["d"]


class PyConflictCheck(MainMethodResolver):
    """`_validate_no_decorator_conflicts` written in Python: the twin of the native check."""

    def _validate_no_decorator_conflicts(self, classes_with_main, most_derived_class, actual_method):
        if len(classes_with_main) <= 1 or most_derived_class is self.cls:
            return
        for _, method_name in classes_with_main[1:]:
            if getattr(self.cls, method_name) is not actual_method:
                raise TypeError(conflict_message(self.cls.__name__))


@pytest.mark.parametrize("later", ["go", "other"], ids=["same-method", "another-method"])
def test_conflict_check_walks_the_pairs_as_they_were(later):
    """A look-up made by the check empties the list of pairs: the walk goes on over the pairs it was
    given, as a slice of them would."""

    def outcome(resolver_class):
        async def go(self):
            pass

        pairs = []

        class Emptying:  # a class attribute whose look-up empties the list being walked
            def __get__(self, obj, owner):
                pairs.clear()
                return go

        class A(Component):
            pass

        class C(A):
            pass

        C.go, C.emptying, C.other = go, Emptying(), lambda self: None
        pairs[:] = [(A, "go"), (A, "emptying"), (A, later)]
        try:
            return resolver_class(C)._validate_no_decorator_conflicts(pairs, A, go)
        except Exception as exc:
            return type(exc), str(exc)

    assert outcome(MainMethodResolver) == outcome(PyConflictCheck)


def test_marked_lookup_errors_other_than_attribute_error_propagate():
    class Exploding:
        def __call__(self):
            pass

        def __getattr__(self, name):
            raise KeyError(name)

    with pytest.raises(KeyError):
        class X(Component):
            m = Exploding()

    class Quiet:
        def __call__(self):
            pass

        def __getattr__(self, name):
            raise AttributeError(name)

    class Y(Component):
        m = Quiet()

    assert MainMethodResolver(Y).resolve() is Component._run


# ---- definition-time validation -----------------------------------------------------------------


def test_two_marked_methods_are_refused_in_definition_order():
    with pytest.raises(TypeError) as info:
        class X(Component):
            @main
            async def b(self):
                pass

            async def between(self):
                pass

            @main
            async def a(self):
                pass

    assert str(info.value) == "Multiple main methods defined in X: b, a"
    assert info.value.__cause__ is None and not info.value.__suppress_context__


@pytest.mark.parametrize("name", ["missing", ""])
def test_main_method_naming_nothing_is_refused(name):
    with pytest.raises(AttributeError) as info:
        class X(Component):
            __main_method__ = name

            @main  # the attribute check comes first
            async def a(self):
                pass

            @main
            async def b(self):
                pass

    assert str(info.value) == f"Method {name!r} specified in __main_method__ does not exist in X"


def test_main_method_of_another_type_fails_the_existence_test():
    with pytest.raises(TypeError, match="attribute name must be string"):
        class X(Component):
            __main_method__ = 5


def test_validate_class_takes_any_class_directly():
    class Plain:
        __main_method__ = "run"

        def run(self):
            pass

    assert MainMethodResolver.validate_class(Plain) is None
    # An inherited __main_method__ is checked against the subclass too.
    class Base(Component):
        __main_method__ = "n"

        async def n(self):
            pass

    Base.__main_method__ = "gone"
    with pytest.raises(AttributeError, match="'gone' specified in __main_method__ does not exist in Sub"):
        class Sub(Base):
            pass


def test_warnings_name_the_caller_of_get_main(logs):
    records = logs("Legacy")

    class Legacy(Component):
        async def _run(self, **kwargs):
            pass

    Legacy.get_main()
    [record] = records.records
    assert record.pathname == __file__
    assert record.funcName == "test_warnings_name_the_caller_of_get_main"
