import inspect
from typing import Any

import pytest
from _leaks import assert_flat
from pydantic import BaseModel, ValidationError

from tavo_core.event.event_emitter import EventEmitter
from tavo_core.schema import schema_generator
from tavo_core.schema.schema_generator import generate_params_model
from tavo_core.schema.utils.analyzer import analyze_method

SIGNATURES = '''
from typing import Any
from tavo_core.event.event_emitter import EventEmitter


class TextProcessor:
    def process(self, text: str, count: int = 5): ...


class Messenger:
    async def send_message(self, event_emitter: EventEmitter, state_variables: "dict[str, Any] | None" = None,
                           emit_kwargs: "dict[str, Any] | None" = None): ...


def text_and_kwargs(self, text, **kwargs): ...
def star_args(self, *args): ...
def star_args_and_kwargs(self, *args, **kwargs): ...
def kwargs_by_name(self, kwargs): ...
def no_self(first, second: int): ...
def self_second(first, self, /, third, *, fourth: str = "x"): ...
def unresolvable(self, a: "Missing", b: int = 1): ...


class Static:
    @staticmethod
    async def run(text: str, count: int = 1): ...
'''

ANALYSED = '''
def reads(self, **kwargs):
    a = kwargs["a"]
    b = kwargs.get("b")
    c = kwargs[dynamic]
    both = kwargs["both"], kwargs.get("both", 2)
    return transform(**kwargs)


def other_name(self, **options):
    return options["x"]


def lone(**kwargs):
    return kwargs["z"]
'''


@pytest.fixture
def signatures(source_module):
    return source_module(SIGNATURES)


def shape(model):
    """Fields as (annotation, default or "required"), and the extra setting."""
    fields = {n: (f.annotation, "required" if f.is_required() else f.default) for n, f in model.model_fields.items()}
    return fields, model.model_config


def config(extra):
    return {"extra": extra, "arbitrary_types_allowed": True}


def test_text_processor_model(signatures):
    model = generate_params_model(signatures.TextProcessor.process, "TextProcessor")
    assert model.__name__ == "TextProcessorParams" and model.__bases__ == (BaseModel,)
    assert model.__module__ == "tavo_core.schema.schema_generator"
    assert shape(model) == ({"text": (str, "required"), "count": (int, 5)}, config("forbid"))
    assert model(text="hello", count=2).model_dump() == {"text": "hello", "count": 2}
    with pytest.raises(ValidationError):
        model(text="hello", other=1)


def test_messenger_model_takes_a_plain_class_as_a_field_type(signatures):
    model = generate_params_model(signatures.Messenger.send_message, "Messenger")
    assert model.__name__ == "MessengerParams"
    fields, model_config = shape(model)
    assert fields == {"event_emitter": (EventEmitter, "required"),
                      "state_variables": (dict[str, Any] | None, None), "emit_kwargs": (dict[str, Any] | None, None)}
    assert model_config == config("forbid")


@pytest.mark.parametrize(
    "target, fields, extra",
    [
        ("text_and_kwargs", {"text": (Any, "required")}, "allow"),
        ("star_args", {}, "forbid"),
        ("star_args_and_kwargs", {}, "allow"),
        ("kwargs_by_name", {"kwargs": (Any, "required")}, "forbid"),
        ("no_self", {"first": (Any, "required"), "second": (int, "required")}, "forbid"),
        ("self_second", {"first": (Any, "required"), "third": (Any, "required"), "fourth": (str, "x")}, "forbid"),
        # One hint that cannot be resolved leaves every field untyped.
        ("unresolvable", {"a": (Any, "required"), "b": (Any, 1)}, "forbid"),
        ("Static.run", {"text": (str, "required"), "count": (int, 1)}, "forbid"),
    ],
)
def test_signature_route(signatures, target, fields, extra):
    method = eval(target, vars(signatures))
    assert shape(generate_params_model(method, "Thing")) == (fields, config(extra))


def test_star_args_only_rejects_every_keyword(signatures):
    model = generate_params_model(signatures.star_args, "Thing")
    with pytest.raises(ValidationError):
        model(anything=1)


@pytest.mark.parametrize(
    "target, fields",
    [
        # A key read both ways keeps its first place and ends optional.
        ("reads", {"a": (Any, "required"), "both": (Any, None), "b": (Any, None)}),
        ("other_name", {}),
        ("lone", {"z": (Any, "required")}),
    ],
)
def test_analysis_route(source_module, target, fields):
    model = generate_params_model(getattr(source_module(ANALYSED), target), "Legacy")
    assert model.__name__ == "LegacyParams"
    assert shape(model) == (fields, config("allow"))


def test_analysis_route_without_source_gives_a_model_accepting_anything():
    namespace = {}
    exec("def run(self, **kwargs):\n    return kwargs['a']\n", namespace)
    model = generate_params_model(namespace["run"], "Legacy")
    assert shape(model) == ({}, config("allow"))
    assert model(anything=1).model_dump() == {"anything": 1}


def test_analysis_route_analyses_a_local_mock_class(source_module, monkeypatch):
    seen = []

    def spy(cls, method):
        seen.append((cls, method))
        return analyze_method(cls, method)

    monkeypatch.setattr(schema_generator, "analyze_method", spy)
    function = source_module(ANALYSED).lone
    generate_params_model(function, "Legacy")
    generate_params_model(function, "Legacy")
    (first, method), (second, _) = seen
    assert method is function and first is not second
    assert first.__qualname__ == "_generate_from_analyzer.<locals>.MockClass" and first.__name__ == "MockClass"
    assert first.__module__ == "tavo_core.schema.schema_generator" and first.__bases__ == (object,)
    assert first._run is function


def test_every_call_makes_a_new_model(signatures):
    first = generate_params_model(signatures.TextProcessor.process, 3)
    second = generate_params_model(signatures.TextProcessor.process, 3)
    assert first is not second and first.__name__ == second.__name__ == "3Params"


def test_errors_of_the_signature_route():
    with pytest.raises(TypeError):
        generate_params_model(42, "Thing")

    def clash(self, __config__=1): ...

    with pytest.raises(TypeError) as caught:
        generate_params_model(clash, "Thing")
    assert str(caught.value) == "pydantic.main.create_model() got multiple values for keyword argument '__config__'"


def test_module_contents():
    names = [n for n in vars(schema_generator) if not n.startswith("__")]
    assert names == ["annotations", "inspect", "Any", "Callable", "get_type_hints", "BaseModel", "ConfigDict",
                     "create_model", "analyze_method", "generate_params_model", "_generate_from_signature",
                     "_generate_from_analyzer"]
    for function in (generate_params_model, schema_generator._generate_from_signature,
                     schema_generator._generate_from_analyzer):
        assert function.__annotations__ == {"method": "Callable", "class_name": "str", "return": "type[BaseModel]"}
        assert list(inspect.signature(function).parameters) == ["method", "class_name"]


def test_failed_analysis_route_keeps_nothing():
    namespace = {}
    exec("def run(self, **kwargs):\n    return kwargs['a']\n", namespace)
    run = namespace["run"]
    # Each call makes a new model class, which the collector frees once nothing uses it.
    assert_flat(lambda: generate_params_model(run, "Legacy"), watched=(run,), rounds=200)


@pytest.mark.parametrize("items", [[5], [(1, 2, 3)], ["a"]])
def test_custom_signature_with_malformed_items_raises(items):
    class Parameters:
        def items(self):
            return items

    class OddSignature(inspect.Signature):
        @property
        def parameters(self):
            return Parameters()

    def method(self, a): ...

    method.__signature__ = OddSignature()
    with pytest.raises((TypeError, ValueError)):
        generate_params_model(method, "Odd")
