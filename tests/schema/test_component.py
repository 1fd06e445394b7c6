import __future__
import asyncio
import functools
import inspect
import logging
from weakref import WeakValueDictionary

import pytest

import tavo_core.schema as schema_package
from tavo_core.schema import component as component_module
from tavo_core.schema.component import Component, main

def test_module_contents():
    names = [n for n in vars(component_module) if not n.startswith("__")]
    assert names == [
        "annotations", "inspect", "logging", "warnings", "lru_cache", "format_exc", "TYPE_CHECKING", "Any",
        "Callable", "Self", "cast", "WeakValueDictionary", "BaseModel", "to_json", "LoggerManager",
        "ComponentIOCaptureConfig", "SpanAttribute", "get_component_io_capture_config", "get_tracer", "Event",
        "generate_params_model", "Tool", "tool", "MethodSignature", "ParameterInfo", "ParameterKind", "RunProfile",
        "analyze_method", "MainMethodResolver", "main", "Component",
    ]
    assert component_module.annotations is __future__.annotations
    assert component_module.TYPE_CHECKING is False
    assert not hasattr(component_module, "__all__")
    assert schema_package.Component is Component and schema_package.main is main


def test_class_shape():
    assert Component.__bases__ == (object,)
    assert type(Component) is type
    own = list(vars(Component))
    assert [n for n in own if n in {"_default_log_level", "_global_log_level", "_instances"}] == [
        "_default_log_level", "_global_log_level", "_instances"]
    members = [n for n in own if not n.startswith("__") or n == "__init_subclass__"]
    members = [n for n in members if n not in {"_default_log_level", "_global_log_level", "_instances"}]
    assert members == [
        "__init_subclass__", "get_main", "_get_input_params_model", "to_dynamic", "input_params", "log_level",
        "set_global_log_level", "_validate_log_level", "_logger", "run", "_execute_main", "_capture_span_input",
        "_capture_span_output", "_select_span_input", "_main_method_param_names", "_emit_lifecycle_event",
        "as_tool", "release_resources", "_capture_span_content",
        "_serialize_trace_content", "_log_io_event", "_run", "run_profile", "_analyze_run_method",
        "_get_method_signature", "_find_global_function", "_create_method_signature",
    ]
    assert Component._default_log_level == logging.DEBUG
    assert Component._global_log_level is None or isinstance(Component._global_log_level, int)
    assert type(vars(Component)["_instances"]) is WeakValueDictionary
    assert Component.__annotations__ == {
        "_global_log_level": "int | None", "_instances": "WeakValueDictionary[int, Component]"}
    doc = Component.__doc__
    for text in ("_default_log_level", "_logger", "logging.INFO", "run_profile"):
        assert text in doc


def test_namespace_dunders_stand_where_a_class_statement_puts_them():
    class Twin:
        """Documented."""

        _global_log_level: int | None = None

        def touch(self):
            self._logger_instance = self._log_level = None

    # A native class has no source line to record.
    expected = [n for n in vars(Twin) if n.startswith("__") and n != "__firstlineno__"]
    assert [n for n in vars(Component) if n.startswith("__") and n != "__init_subclass__"] == expected
    assert Component.__static_attributes__ == Twin.__static_attributes__ == ("_log_level", "_logger_instance")


@pytest.mark.parametrize("name, kind", [
    ("__init_subclass__", classmethod), ("get_main", classmethod), ("set_global_log_level", classmethod),
    ("_main_method_param_names", classmethod), ("_validate_log_level", staticmethod), ("log_level", property),
    ("_logger", property),
])
def test_member_kinds(name, kind):
    assert type(inspect.getattr_static(Component, name)) is kind


@pytest.mark.parametrize("name", ["get_main", "_main_method_param_names"])
def test_cached_members_are_unbounded_lru_caches_under_classmethod(name):
    cached = vars(Component)[name].__func__
    assert cached.cache_parameters() == {"maxsize": None, "typed": False}
    assert cached.__wrapped__.__name__ == name
    assert getattr(Component, name).__func__ is cached


@pytest.mark.parametrize("name", ["run", "_execute_main", "_emit_lifecycle_event", "release_resources",
                                  "_log_io_event", "_run"])
def test_async_members(name):
    method = getattr(Component, name)
    assert inspect.iscoroutinefunction(method)
    assert method.__qualname__ == f"Component.{name}"


def test_signatures_keep_annotation_texts():
    sig = inspect.signature
    assert str(sig(Component.run)) == "(self, **kwargs: 'Any') -> 'Any'"
    assert str(sig(Component._emit_lifecycle_event)) == (
        "(self, event_message: 'str', event_emitter: 'EventEmitter | None', *, should_process: 'bool', "
        "should_log: 'bool') -> 'None'")
    assert str(sig(Component._log_io_event)) == (
        "(self, event_message: 'str', event_emitter: 'EventEmitter | None' = None, *, "
        "should_log: 'bool' = True) -> 'None'")
    assert Component._log_io_event.__annotations__["event_emitter"] == "EventEmitter | None"
    assert str(sig(Component._select_span_input)) == (
        "(self, kwargs: 'dict[str, Any]', selector: 'bool | list[str]') -> 'dict[str, Any]'")
    assert str(sig(Component.get_main)) == "() -> 'Callable | None'"
    assert str(sig(main)) == "(method: 'Callable') -> 'Callable'"
    assert str(sig(Component._validate_log_level)) == "(level: 'int') -> 'None'"
    assert str(sig(vars(Component)["log_level"].fset)) == "(self, level: 'int')"
    assert str(sig(vars(Component)["_logger"].fset)) == "(self, logger: 'logging.Logger')"


def test_instance_starts_without_state():
    component = Component()
    assert vars(component) == {}
    with pytest.raises(TypeError):
        Component(1)


# ---- main ---------------------------------------------------------------------------------------


def test_main_marks_and_returns_the_same_object():
    async def handle(self, query: str) -> str:
        """Answers."""

    before = inspect.signature(handle)
    assert main(handle) is handle
    assert handle.__is_main__ is True
    assert inspect.signature(handle) == before and handle.__doc__ == "Answers."


@pytest.mark.parametrize("wrapper", [staticmethod, classmethod])
def test_main_marks_the_wrapper_not_the_function(wrapper):
    async def handle(arg):
        pass

    wrapped = wrapper(handle)
    assert main(wrapped) is wrapped
    assert wrapped.__is_main__ is True
    assert not hasattr(handle, "__is_main__")


async def _agen():
    yield


def _sync():
    pass


def _returns_awaitable():
    return asyncio.sleep(0)


class _Nameless:
    def __call__(self):
        pass


@pytest.mark.parametrize("target, shown", [
    (_sync, "'_sync'"),
    (_agen, "'_agen'"),
    (_returns_awaitable, "'_returns_awaitable'"),
    (staticmethod(_sync), "'_sync'"),
    (classmethod(_sync), "'_sync'"),
    (_Nameless(), "'unknown'"),
])
def test_main_refuses_what_is_not_a_coroutine_function(target, shown):
    with pytest.raises(TypeError) as info:
        main(target)
    assert str(info.value) == f"Main method {shown} must be asynchronous"
    assert info.value.__cause__ is None
    assert "__is_main__" not in getattr(target, "__dict__", {})


def test_main_accepts_a_function_marked_as_coroutine_function():
    def handle(self):
        pass

    inspect.markcoroutinefunction(handle)
    assert main(handle).__is_main__ is True


def test_main_refusal_ends_the_class_statement():
    with pytest.raises(TypeError, match="Main method 'handle' must be asynchronous"):
        class Broken(Component):
            @main
            def handle(self):
                pass


# ---- class creation -----------------------------------------------------------------------------


def test_unknown_class_keyword_fails_before_validation():
    with pytest.raises(TypeError, match="takes no keyword arguments"):
        class Keyed(Component, flavour="x"):
            __main_method__ = "missing"  # validation would raise AttributeError


def test_init_subclass_chains_cooperatively_with_keywords():
    seen = []

    class Mixin:
        def __init_subclass__(cls, flavour=None, **kwargs):
            seen.append((cls.__name__, flavour))
            super().__init_subclass__(**kwargs)

    class Base(Component, Mixin):
        pass

    class Flavoured(Base, flavour="mint"):
        @main
        async def go(self):
            pass

    assert seen == [("Base", None), ("Flavoured", "mint")]


def test_validation_failure_leaves_no_class():
    namespace = {}
    with pytest.raises(TypeError, match="Multiple main methods"):
        exec(
            "class Twice(Component):\n"
            "    @main\n"
            "    async def a(self): pass\n"
            "    @main\n"
            "    async def b(self): pass\n",
            {"Component": Component, "main": main}, namespace)
    assert "Twice" not in namespace


def test_component_can_be_used_without_a_main_method():
    class Bare(Component):
        pass

    assert Bare.get_main() is Component.__dict__["_run"]


# ---- get_main -----------------------------------------------------------------------------------


def test_get_main_resolves_once_per_class(logs):
    log = logs("MainMethodResolver.Legacy")
    sub_log = logs("MainMethodResolver.LegacySub")

    class Legacy(Component):
        async def _run(self, **kwargs):
            pass

    class LegacySub(Legacy):
        pass

    first = Legacy.get_main()
    assert Legacy.get_main() is first and Legacy().get_main() is first
    assert len(log.records) == 1
    assert LegacySub.get_main() is first
    assert len(sub_log.records) == 1  # a subclass is resolved on its own

    hits = Component.get_main.cache_info().hits
    Legacy.get_main()
    assert Component.get_main.cache_info().hits == hits + 1

    Component.get_main.cache_clear()
    assert Legacy.get_main() is first
    assert len(log.records) == 2


def test_get_main_does_not_keep_failures():
    class A(Component):
        @main
        async def a(self):
            pass

    class B(Component):
        @main
        async def b(self):
            pass

    class Both(A, B):
        pass

    for _ in range(2):
        with pytest.raises(TypeError, match="Conflicting main methods"):
            Both.get_main()

    @main
    async def settle(self):
        pass

    Both.settle = settle  # a mark of its own settles it; the failures left nothing cached
    assert Both.get_main() is settle


def test_user_subclass_may_override_cached_members():
    class Custom(Component):
        @classmethod
        @functools.lru_cache(maxsize=None)
        def get_main(cls):
            return cls.handle

        async def handle(self, **kwargs):
            return "custom"

    assert asyncio.run(Custom().run()) == "custom"
