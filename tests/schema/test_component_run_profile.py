import inspect
import logging
import sys
import warnings

import pytest
from _leaks import assert_flat

from tavo_core.schema.component import Component
from tavo_core.schema.utils.analyzer import MethodSignature, ParameterInfo, ParameterKind, RunProfile

COMPONENTS = '''
from tavo_core.schema.component import Component


class MyComponent(Component):
    async def _run(self, **kwargs):
        await self.execute(**kwargs)
        client.execute(**kwargs)
        getLogger(**kwargs)
        helper(**kwargs)
        return kwargs["query"]

    async def execute(self, query, top_k=5):
        pass


def helper(**kwargs): ...


class Inherits(MyComponent):
    pass


class Bare(Component):
    pass


class Unnameable(Component):
    async def _run(self, **kwargs):
        factory()(**kwargs)


class WithProperty(Component):
    async def _run(self, **kwargs):
        self.first(**kwargs)
        self.value(**kwargs)

    def first(self, a): ...

    @property
    def value(self):
        return 1
'''

SIGNATURES = '''
from __future__ import annotations


class Holder:
    @staticmethod
    def static_self(self, x: int = 5): ...

    @classmethod
    def klass(cls, a, /, b="text", *args, c: "list[str]" = None, **kw): ...


def second_self(first, self): ...


async def hinted(self, a: int, b: str | None = None): ...
'''


@pytest.fixture
def components(source_module):
    return source_module(COMPONENTS)


@pytest.fixture
def recorded():
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        yield caught


def info(kind, default=None, annotation=None):
    return ParameterInfo(kind=kind, default=default, annotation=annotation)


EMPTY = MethodSignature(parameters={}, is_async=False)
POK = ParameterKind.POSITIONAL_OR_KEYWORD


def test_profile_of_a_legacy_run(components):
    profile = components.MyComponent().run_profile
    assert profile.full_pass_methods == ["MyComponent.execute", "execute", "getLogger", "helper"]
    assert profile.arg_usages.required == ["query"]
    execute = MethodSignature(parameters={"query": info(POK), "top_k": info(POK, "5")}, is_async=True)
    assert profile.method_signatures == {
        "MyComponent.execute": execute,
        # A bare name is looked up on the class first, whatever object the call was made on.
        "execute": execute,
        # Then among the component module's globals and its modules: logging's getLogger ...
        "getLogger": MethodSignature(parameters={"name": info(POK, "None")}, is_async=False),
        # ... but not among the subclass's own module.
        "helper": EMPTY,
    }
    assert components.MyComponent().run_profile is profile


def test_inherited_run_is_analysed_for_the_class_asked(components):
    profile = components.Inherits().run_profile
    assert profile.full_pass_methods[0] == "Inherits.execute"
    assert profile.method_signatures["Inherits.execute"].is_async
    assert profile is not components.MyComponent().run_profile


def test_signatures_are_rebuilt_in_place_on_every_read(components):
    instance = components.MyComponent()
    profile = instance.run_profile
    profile.method_signatures["helper"] = "changed"
    profile.method_signatures["extra"] = "kept"
    again = instance.run_profile
    assert again is profile and again.method_signatures["helper"] == EMPTY and again.method_signatures["extra"] == "kept"


def test_failed_analysis_warns_once_per_class_and_gives_an_empty_profile(components, recorded):
    bare = components.Bare().run_profile
    assert bare == RunProfile()
    assert components.Bare().run_profile is bare
    unnameable = components.Unnameable().run_profile
    assert unnameable == RunProfile()
    first, second = recorded
    for warning, error in ((first, "TypeError"), (second, "AttributeError: 'Call' object has no attribute 'attr'")):
        assert warning.category is RuntimeWarning
        text = str(warning.message)
        assert text.startswith("Failed to analyze the _run method: ")
        assert "\nTraceback (most recent call last):\n" in text and error in text
        assert warning.filename == __file__
    # The entries of the native functions the error left, down to the visitor where it arose.
    text = str(second.message)
    component, analyzer = sys.modules[Component.__module__], sys.modules[RunProfile.__module__]
    assert f'\n  File "{component.__file__}", line 1, in _analyze_run_method\n' in text
    assert f'\n  File "{analyzer.__file__}", line 1, in analyze_method\n' in text
    assert text.endswith(f'\n  File "{analyzer.__file__}", line 1, in visit_Call\n{error}\n')


def test_warning_as_error_propagates_and_caches_nothing(components):
    before = Component._analyze_run_method.cache_info().currsize
    with warnings.catch_warnings():
        warnings.simplefilter("error", RuntimeWarning)
        with pytest.raises(RuntimeWarning, match="^Failed to analyze the _run method: "):
            components.Bare().run_profile
    assert Component._analyze_run_method.cache_info().currsize == before
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        assert components.Bare().run_profile == RunProfile()
    assert len(caught) == 1


def test_signature_errors_propagate_after_earlier_entries(components):
    instance = components.WithProperty()
    with pytest.raises(TypeError):
        instance.run_profile
    profile = instance._analyze_run_method()
    assert list(profile.method_signatures) == ["WithProperty.first"]


@pytest.mark.parametrize(
    "name, expected",
    [
        ("Other.execute", EMPTY),
        ("MyComponent.missing", EMPTY),
        ("nowhere_at_all", EMPTY),
        ("MyComponent.execute", MethodSignature(parameters={"query": info(POK), "top_k": info(POK, "5")},
                                                is_async=True)),
        # Component's own members count, being attributes of the class.
        ("release_resources", MethodSignature(parameters={}, is_async=True)),
        # A callable bound in the component module itself.
        ("main", MethodSignature(parameters={"method": info(POK, annotation="Callable")}, is_async=False)),
    ],
)
def test_get_method_signature(components, name, expected):
    assert components.MyComponent._get_method_signature(name) == expected


def test_find_global_function_searches_the_component_module():
    assert Component._find_global_function("getLogger") is logging.getLogger
    assert Component._find_global_function("getsource") is inspect.getsource
    assert Component._find_global_function("main") is __import__("tavo_core.schema.component").schema.component.main
    assert Component._find_global_function("TYPE_CHECKING") is None  # bound, but not callable
    assert Component._find_global_function("no_such_function") is None


def test_create_method_signature(source_module):
    module = source_module(SIGNATURES)
    create = Component._create_method_signature
    assert create(module.Holder.static_self) == MethodSignature(
        parameters={"x": info(POK, "5", "int")}, is_async=False)
    assert create(module.second_self).parameters == {"first": info(POK), "self": info(POK)}
    assert create(module.Holder.klass) == MethodSignature(
        parameters={
            "a": info(ParameterKind.POSITIONAL_ONLY),
            "b": info(POK, "text"),
            "args": info(ParameterKind.VAR_POSITIONAL),
            "c": info(ParameterKind.KEYWORD_ONLY, "None", "'list[str]'"),
            "kw": info(ParameterKind.VAR_KEYWORD),
        },
        is_async=False,
    )
    assert create(module.hinted) == MethodSignature(
        parameters={"a": info(POK, annotation="int"), "b": info(POK, "None", "str | None")}, is_async=True)

    def evaluated(self, a: int): ...

    assert create(evaluated).parameters == {"a": info(POK, annotation="<class 'int'>")}


def test_members_and_their_caches():
    assert isinstance(vars(Component)["run_profile"], property) and vars(Component)["run_profile"].fset is None
    assert isinstance(vars(Component)["_analyze_run_method"], classmethod)
    assert isinstance(vars(Component)["_find_global_function"], staticmethod)
    assert Component._analyze_run_method.cache_info().maxsize == 128
    assert Component._find_global_function.cache_info().maxsize == 128
    assert Component.run_profile.fget.__annotations__ == {"return": "RunProfile"}
    assert Component._get_method_signature.__annotations__ == {"method_name": "str", "return": "MethodSignature"}


def test_warm_reads_leak_nothing(components):
    instance = components.MyComponent()
    profile = instance.run_profile
    assert_flat(lambda: instance.run_profile, watched=(profile, type(instance)), rounds=500)
