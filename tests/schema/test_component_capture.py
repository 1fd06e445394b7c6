import asyncio
import datetime
import json
import logging

import pytest

from tavo_core.observability import SpanAttribute, override_component_io_capture
from tavo_core.schema.component import Component, main

INPUT = "tavo.component.input"
OUTPUT = "tavo.component.output"


def run(component, config, **kwargs):
    with override_component_io_capture(config):
        return asyncio.run(component.run(**kwargs))


def attributes(spans):
    [span] = spans.get_finished_spans()
    return dict(span.attributes)


class Pair(Component):
    @main
    async def go(self, a=None, b=None, event_emitter=None):
        return {"a": a, "b": b}


class Loose(Component):
    @main
    async def go(self, **kwargs):
        return None


def test_capture_off_records_nothing_and_selects_nothing(spans):
    class Watched(Pair):
        def _select_span_input(self, kwargs, selector):
            raise AssertionError("not asked")

    for config in ({}, {"capture_input": []}, {"capture_input": False}):
        spans.clear()
        run(Watched(), config, a=1)
        assert attributes(spans) == {"tavo.component.name": "Watched"}


def test_all_inputs_in_call_order_without_the_emitter(spans):
    class Emitter:
        async def emit(self, event):
            pass

    run(Pair(), {"capture_input": True}, b=2, a="x", event_emitter=Emitter())
    assert attributes(spans)[INPUT] == '{"b":2,"a":"x"}'
    spans.clear()
    run(Pair(), {"capture_input": True}, event_emitter=Emitter())
    assert attributes(spans)[INPUT] == "{}"


@pytest.mark.parametrize("selector, given, recorded", [
    (["a", "b"], {"a": 1}, '{"a":1}'),
    (["b", "a", "b"], {"a": 1, "b": 2}, '{"b":2,"a":1}'),
    (["event_emitter"], {}, "{}"),
])
def test_list_selector_of_known_names(spans, logs, selector, given, recorded):
    log = logs("Pair")
    run(Pair(), {"capture_input": selector}, **given)
    assert attributes(spans)[INPUT] == recorded
    assert log.warnings == []


def test_unknown_names_are_reported_at_every_run_and_never_recorded(spans, logs):
    class Single(Component):
        @main
        async def go(self, a, **_ignored):
            return a

    class Strict(Component):
        @main
        async def go(self, a):
            return a

    log = logs("Strict")
    for _ in range(2):
        run(Strict(), {"capture_input": ["x", "y", "a"]}, a=1)
    assert log.warnings == [
        "Ignoring component input capture key(s) ['x', 'y'] that are not parameters of Strict."] * 2
    assert [dict(s.attributes)[INPUT] for s in spans.get_finished_spans()] == ['{"a":1}'] * 2

    # A main method that takes **kwargs accepts any name: nothing is checked, what was passed is recorded.
    spans.clear()
    single_log = logs("Single")
    run(Single(), {"capture_input": ["x", "a", "missing"]}, a=1, x=2)
    assert attributes(spans)[INPUT] == '{"x":2,"a":1}'
    assert single_log.warnings == []


def test_emitter_name_is_unknown_to_a_main_method_without_it(spans, logs):
    class NoEmitter(Component):
        @main
        async def go(self, a):
            return a

    log = logs("NoEmitter")
    run(NoEmitter(), {"capture_input": ["event_emitter"]}, a=1)
    assert log.warnings == [
        "Ignoring component input capture key(s) ['event_emitter'] that are not parameters of NoEmitter."]
    assert attributes(spans)[INPUT] == "{}"


def test_legacy_run_takes_any_name(spans, logs):
    class Legacy(Component):
        async def _run(self, **kwargs):
            return kwargs

    log = logs("Legacy")
    run(Legacy(), {"capture_input": ["q", "k"]}, q=1)
    assert attributes(spans)[INPUT] == '{"q":1}'
    assert not [m for m in log.warnings if "capture key" in m]


def test_unresolvable_main_method_costs_the_name_check_at_every_run(spans, logs):
    class A(Component):
        @main
        async def a(self, q=None):
            pass

    class B(Component):
        @main
        async def b(self, q=None):
            pass

    class Torn(A, B):
        pass

    log = logs("Torn")
    for _ in range(2):
        with pytest.raises(TypeError, match="Conflicting main methods"):
            run(Torn(), {"capture_input": ["q", "z"]}, q=1)
    assert log.warnings == [
        "Could not resolve main method parameters for Torn; skipping input capture key validation."] * 2
    # The selection still applies by presence, before the run fails on the same resolution.
    assert [dict(s.attributes)[INPUT] for s in spans.get_finished_spans()] == ['{"q":1}'] * 2


def test_parameter_names_are_computed_once_per_class(spans):
    class Counted(Component):
        @main
        async def go(self, a):
            return a

    Counted._main_method_param_names()
    info = Component._main_method_param_names.cache_info()
    for _ in range(3):
        run(Counted(), {"capture_input": ["a"]}, a=1)
    after = Component._main_method_param_names.cache_info()
    assert after.misses == info.misses and after.hits == info.hits + 3
    assert Counted._main_method_param_names() == {"a"}


@pytest.mark.parametrize("main_source, expected", [
    ("async def go(self, a, /, b, *args, c, **kwargs): pass", None),
    ("async def go(self, a, /, b, *args, c): pass", {"a", "b", "args", "c"}),
    ("async def go(this, a): pass", {"this", "a"}),
])
def test_parameter_names(main_source, expected):
    namespace = {}
    exec(main_source, namespace)
    cls = type("Named", (Component,), {"go": main(namespace["go"])})
    assert cls._main_method_param_names() == expected


def test_size_limit_counts_utf8_bytes(spans, logs):
    class Echo(Component):
        @main
        async def go(self, text):
            return text

    text = "é" * 10  # 22 bytes of JSON, 12 characters
    assert len(json.dumps(text, ensure_ascii=False).encode()) == 22
    log = logs("Echo")
    run(Echo(), {"capture_input": True, "capture_output": True, "max_attribute_bytes": 22}, text=text)
    assert attributes(spans)[OUTPUT] == json.dumps(text, ensure_ascii=False)
    assert INPUT not in attributes(spans)  # {"text":...} is longer
    assert log.warnings == [
        "Skipping span content for 'tavo.component.input': "
        "Serialized trace content exceeds the configured attribute size limit.."]
    spans.clear()
    run(Echo(), {"capture_output": True, "max_attribute_bytes": 21}, text=text)
    assert OUTPUT not in attributes(spans)


def test_output_capture(spans, logs):
    class Results(Component):
        @main
        async def go(self, value):
            return value

    log = logs("Results")
    stamp = datetime.date(2024, 1, 2)
    run(Results(), {"capture_output": True}, value=None)
    assert attributes(spans)[OUTPUT] == "null"
    spans.clear()
    run(Results(), {"capture_output": True}, value={"when": stamp, "tags": ("a",)})
    assert attributes(spans)[OUTPUT] == '{"when":"2024-01-02","tags":["a"]}'
    spans.clear()

    unrepresentable = object()
    assert run(Results(), {"capture_output": True}, value=unrepresentable) is unrepresentable
    assert OUTPUT not in attributes(spans)
    [warning] = log.warnings
    assert warning.startswith("Skipping span content for 'tavo.component.output': Unable to serialize unknown type")
    assert warning.endswith(".")


def test_serializer_override(spans, logs):
    class Redacting(Component):
        @main
        async def go(self, secret, public):
            return "done"

        def _serialize_trace_content(self, content):
            if isinstance(content, dict):
                content = {k: ("***" if k == "secret" else v) for k, v in content.items()}
            return super()._serialize_trace_content(content)

    class Binary(Redacting):
        def _serialize_trace_content(self, content):
            return b"{}"

    run(Redacting(), {"capture_input": True, "capture_output": True}, secret="pw", public=1)
    assert attributes(spans) == {"tavo.component.name": "Redacting", INPUT: '{"secret":"***","public":1}',
                                 OUTPUT: '"done"'}
    spans.clear()
    log = logs("Binary")
    run(Binary(), {"capture_input": True}, secret="pw", public=1)
    assert INPUT not in attributes(spans)
    assert log.warnings == ["Skipping span content for 'tavo.component.input': "
                            "'bytes' object has no attribute 'encode'."]


def test_input_is_recorded_as_passed_before_the_main_method_changes_it(spans):
    class Mutating(Component):
        @main
        async def go(self, items):
            items.append(2)

    run(Mutating(), {"capture_input": True}, items=[1])
    assert attributes(spans)[INPUT] == '{"items":[1]}'


def test_errors_that_are_not_exceptions_leave_the_run(spans):
    class Stop(BaseException):
        pass

    class Halting(Component):
        @main
        async def go(self):
            return 1

        def _serialize_trace_content(self, content):
            raise Stop

    with pytest.raises(Stop):
        run(Halting(), {"capture_output": True})
    [span] = spans.get_finished_spans()  # the span is still closed
    assert span.end_time is not None


def test_capture_methods_called_directly():
    component = Pair()

    class Span:
        def __init__(self):
            self.attributes = {}

        def set_attribute(self, key, value):
            self.attributes[key] = value

    from tavo_core.observability import ComponentIOCaptureConfig

    span = Span()
    config = ComponentIOCaptureConfig(capture_input=["a"], capture_output=True)
    assert component._capture_span_input(span, {"a": 1, "b": 2}, config) is None
    assert component._capture_span_output(span, [1], config) is None
    assert span.attributes == {INPUT: '{"a":1}', OUTPUT: "[1]"}
    assert component._select_span_input({"event_emitter": 1, "b": 2}, True) == {"b": 2}


# ---- Python code run while the input is selected or a value is skipped ----------------------------


class PyCapture(Component):
    """The capture members written in Python: the twins of the native ones."""

    def _capture_span_input(self, span, kwargs, config):
        if not config.capture_input:
            return
        captured_input = self._select_span_input(kwargs, config.capture_input)
        self._capture_span_content(span, SpanAttribute.COMPONENT_INPUT, captured_input, config)

    def _select_span_input(self, kwargs, selector):
        captured = {key: value for key, value in kwargs.items() if key != "event_emitter"}
        if not isinstance(selector, list):
            return captured
        try:
            known_params = self._main_method_param_names()
        except Exception:
            self._logger.warning("Could not resolve main method parameters for " + type(self).__name__
                                 + "; skipping input capture key validation.")
            known_params = None
        unknown = []
        if known_params is not None:
            unknown = [name for name in selector if name not in known_params]
            if unknown:
                self._logger.warning(f"Ignoring component input capture key(s) {unknown} that are not parameters "
                                     f"of {type(self).__name__}.")
        return {name: captured[name] for name in selector if name in captured and name not in unknown}

    def _capture_span_content(self, span, attribute, content, config):
        try:
            serialized = self._serialize_trace_content(content)
            if len(serialized.encode("utf-8")) > config.max_attribute_bytes:
                raise ValueError("Serialized trace content exceeds the configured attribute size limit.")
        except Exception as exc:
            self._logger.warning(f"Skipping span content for {attribute!r}: {exc}.")
            return
        span.set_attribute(attribute, serialized)


def _kwargs_changed_by_a_comparison(base):
    # Comparing a key with "event_emitter" adds an entry to the mapping being walked.
    kwargs = {}

    class Key(str):
        __hash__ = str.__hash__

        def __ne__(self, other):
            kwargs["late"] = 1
            return True

    class Loose(base):
        @main
        async def go(self, **kwargs): ...

    kwargs.update({Key("a"): 1, "b": 2})
    return Loose()._select_span_input(kwargs, True)


def _selector_changed_by_a_hash(base):
    # Hashing a listed name, to look it up among the inputs, adds a name to the selector being walked.
    selector = []

    class Name(str):
        armed = True

        def __hash__(self):
            if Name.armed:
                Name.armed = False
                selector.append("c")
            return str.__hash__(self)

    class Loose(base):
        @main
        async def go(self, **kwargs): ...

    selector[:] = [Name("a"), "b"]
    return Loose()._select_span_input({"a": 1, "b": 2, "c": 3}, selector)


def _logger_replaced_by_the_message(base):
    # Making the skip warning's text gives the component another logger: the warning goes to the
    # logger whose `warning` was looked up before the text was made.
    got = []

    class Recording(logging.Handler):
        def emit(self, record):
            got.append((self.get_name(), record.getMessage()))

    first, second = logging.Logger("first"), logging.Logger("second")
    for logger in (first, second):
        handler = Recording()
        handler.set_name(logger.name)
        logger.addHandler(handler)

    class Boom(Exception):
        def __str__(self):
            component._logger = second
            return "boom"

    class Failing(base):
        @main
        async def go(self): ...

        def _serialize_trace_content(self, content):
            raise Boom

    from tavo_core.observability import ComponentIOCaptureConfig

    component = Failing()
    component._logger = first
    component._capture_span_content(object(), INPUT, "content", ComponentIOCaptureConfig())
    return got


def _setting_read_twice(base):
    # The input setting is read for its test and again for the selection: a property answers anew.
    answers = iter([True, ["a"]])

    class Config:
        max_attribute_bytes = 1000

        @property
        def capture_input(self):
            return next(answers)

    class Span:
        def __init__(self):
            self.attributes = {}

        def set_attribute(self, key, value):
            self.attributes[key] = value

    class Pair(base):
        @main
        async def go(self, a=None, b=None): ...

    span = Span()
    Pair()._capture_span_input(span, {"a": 1, "b": 2}, Config())
    return span.attributes


@pytest.mark.parametrize("scenario", [_kwargs_changed_by_a_comparison, _selector_changed_by_a_hash,
                                      _logger_replaced_by_the_message, _setting_read_twice])
def test_python_code_run_while_capturing_acts_as_in_python(scenario):
    def outcome(base):
        try:
            return scenario(base)
        except Exception as exc:
            return type(exc), str(exc)

    assert outcome(Component) == outcome(PyCapture)
