import logging
import sys
from typing import Any

import pytest
from _leaks import assert_flat

from tavo_core.event.event_emitter import EventEmitter
from tavo_core.schema.component import Component, main
from tavo_core.schema.schema_generator import generate_params_model

COMPONENTS = '''
from tavo_core.event.event_emitter import EventEmitter
from tavo_core.schema.component import Component, main


class TextProcessor(Component):
    @main
    async def process(self, text: str, count: int = 5):
        return text * count


class Notifier(Component):
    @main
    async def notify(self, event_emitter: EventEmitter, note: str | None = None): ...


class Legacy(Component):
    async def _run(self, **kwargs):
        return kwargs["query"], kwargs.get("top_k", 5)


class Bare(Component):
    pass


class Static(Component):
    @main
    @staticmethod
    async def run_static(text: str): ...


class Clash(Component):
    @main
    async def process(self, __config__: int = 1): ...


class Unsigned:
    @property
    def __signature__(self):
        raise RuntimeError("no signature here")

    async def __call__(self, **kwargs): ...


class NoSignature(Component):
    __main_method__ = "entry"
    entry = Unsigned()


class Left(Component):
    @main
    async def left(self): ...


class Right(Component):
    @main
    async def right(self): ...


class Both(Left, Right):
    pass
'''


@pytest.fixture
def components(source_module):
    return source_module(COMPONENTS)


def shape(model):
    fields = {n: (f.annotation, "required" if f.is_required() else f.default) for n, f in model.model_fields.items()}
    return fields, model.model_config["extra"]


@pytest.mark.parametrize(
    "name, fields, extra",
    [
        ("TextProcessor", {"text": (str, "required"), "count": (int, 5)}, "forbid"),
        ("Notifier", {"event_emitter": (EventEmitter, "required"), "note": (str | None, None)}, "forbid"),
        ("Legacy", {"query": (Any, "required"), "top_k": (Any, None)}, "allow"),
        # The base _run, whose source cannot be read, reads no keys.
        ("Bare", {}, "allow"),
        ("Static", {"text": (str, "required")}, "forbid"),
    ],
)
def test_model_of_each_kind_of_main_method(components, name, fields, extra):
    cls = getattr(components, name)
    model = cls().input_params
    assert model.__name__ == f"{name}Params"
    assert shape(model) == (fields, extra)


def test_one_model_per_class_shared_by_instances(components):
    model = components.TextProcessor().input_params
    assert components.TextProcessor().input_params is model
    assert components.TextProcessor._get_input_params_model() is model
    validated = model(text="ab", count=2).model_dump()
    assert validated == {"text": "ab", "count": 2}

    class Sub(components.TextProcessor):
        pass

    assert Sub().input_params is not model and Sub().input_params.__name__ == "SubParams"


def test_failed_generation_is_logged_once_and_gives_none(components, logs):
    records = logs("tavo_core.schema.component")
    assert components.Clash().input_params is None
    assert components.Clash().input_params is None
    [record] = records.records
    assert record.levelno == logging.ERROR and record.getMessage() == "Failed to generate input params model for Clash"
    assert record.exc_info[0] is TypeError and "__config__" in str(record.exc_info[1])
    assert logging.getLogger("tavo_core.schema.component").propagate


def test_failure_record_carries_the_traceback_of_the_error(components, logs):
    records = logs("tavo_core.schema.component")
    assert components.NoSignature().input_params is None
    [record] = records.records
    text = logging.Formatter().formatException(record.exc_info)
    assert text.startswith("Traceback (most recent call last):\n")
    assert "__signature__" in text and text.endswith("RuntimeError: no signature here")


def test_failure_raised_by_native_code_is_logged_with_a_traceback_naming_its_functions(components, logs):
    records = logs("tavo_core.schema.component")
    assert components.Clash().input_params is None
    [record] = records.records
    text = logging.Formatter().format(record)
    component, generator = sys.modules[Component.__module__], sys.modules[generate_params_model.__module__]
    assert text == (
        "Failed to generate input params model for Clash\n"
        "Traceback (most recent call last):\n"
        f'  File "{component.__file__}", line 1, in _get_input_params_model\n'
        f'  File "{generator.__file__}", line 1, in generate_params_model\n'
        f'  File "{generator.__file__}", line 1, in _generate_from_signature\n'
        "TypeError: pydantic.main.create_model() got multiple values for keyword argument '__config__'"
    )


def test_resolution_errors_propagate_and_are_not_cached(components):
    before = Component._get_input_params_model.cache_info().currsize
    for _ in range(2):
        with pytest.raises(TypeError, match="Conflicting main methods"):
            components.Both().input_params
    assert Component._get_input_params_model.cache_info().currsize == before


def test_cache_is_unbounded_and_keyed_by_class(components):
    info = Component._get_input_params_model.cache_info()
    assert info.maxsize is None
    components.Legacy().input_params
    components.Legacy().input_params
    after = Component._get_input_params_model.cache_info()
    assert after.misses == info.misses + 1 and after.hits == info.hits + 1
    assert isinstance(vars(Component)["_get_input_params_model"], classmethod)
    assert isinstance(vars(Component)["input_params"], property) and vars(Component)["input_params"].fset is None
    assert Component.input_params.fget.__annotations__ == {"return": "type[BaseModel] | None"}


def test_warm_reads_leak_nothing(components):
    instance = components.TextProcessor()
    assert_flat(lambda: instance.input_params, watched=(instance.input_params, type(instance)))


def test_input_params_asks_the_class_it_finds(components):
    class Custom(components.TextProcessor):
        @classmethod
        def _get_input_params_model(cls):
            return ("custom", cls)

    assert Custom().input_params == ("custom", Custom)

    class Meta(type):
        pass

    class Other(components.TextProcessor, metaclass=Meta):
        pass

    assert Other().input_params.__name__ == "OtherParams"


@pytest.mark.filterwarnings("ignore:non-string key in the __dict__:RuntimeWarning")
def test_input_params_asks_the_class_the_instance_has_after_the_look_up():
    """Looking `__class__` up runs the `__eq__` of a class-dict key with its hash, which gives the
    instance another class: the model is that class's, as `self.__class__._get_input_params_model()`
    gives it."""

    def fields(read):
        armed = []

        class Key:
            def __hash__(self):
                return hash("__class__")

            def __eq__(self, other):
                if armed:
                    armed.pop()
                    instance.__class__ = Other
                return False

        class First(Component):
            vars()[Key()] = 0

            @main
            async def go(self, first: int): ...

        class Other(Component):
            @main
            async def go(self, other: str): ...

        instance = First()
        armed.append(True)
        return list(read(instance).model_fields)

    assert fields(lambda c: c.input_params) == fields(lambda c: c.__class__._get_input_params_model()) == ["other"]
