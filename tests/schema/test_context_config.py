import json
import threading

import pydantic
import pytest

from tavo_core.schema import context_config as module
from tavo_core.schema.context_config import ContextConfig


def error_text(excinfo):
    (err,) = excinfo.value.errors()
    return err["msg"].removeprefix("Value error, "), err


def test_module_contents():
    assert module.__doc__ == "Defines schema-agnostic configuration for rendering context strings."
    public = [n for n in vars(module) if not n.startswith("__")]
    assert public == [
        "json", "string", "Any", "ClassVar", "Self", "BaseModel", "Field", "PrivateAttr", "model_validator",
        "_DEFAULT_CONTEXT_TEMPLATE", "ContextConfig",
    ]
    assert module._DEFAULT_CONTEXT_TEMPLATE == "{context_json}"


def test_class_shape():
    assert ContextConfig.__bases__ == (pydantic.BaseModel,)
    assert ContextConfig.__doc__.startswith("Defines selected schema fields rendered as context text.")
    assert "Attributes:" in ContextConfig.__doc__
    assert list(ContextConfig.model_fields) == ["fields", "metadata_keys", "template"]
    assert list(ContextConfig.__private_attributes__) == ["_template_keys"]
    assert ContextConfig.__class_vars__ == {"_template_placeholders"}
    assert ContextConfig._template_placeholders == frozenset({"context_json", "metadata_json"})
    assert set(ContextConfig.model_json_schema()["properties"]) == {"fields", "metadata_keys", "template"}
    assert list(ContextConfig.__pydantic_decorators__.model_validators) == ["_validate_context_config"]


def test_defaults_are_fresh_per_instance():
    a, b = ContextConfig(), ContextConfig()
    assert (a.fields, a.metadata_keys, a.template) == (["metadata"], None, "{context_json}")
    assert a._template_keys == {"context_json"}
    a.fields.append("content")
    assert b.fields == ["metadata"]
    assert a.model_dump() == {"fields": ["metadata", "content"], "metadata_keys": None, "template": "{context_json}"}


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"fields": ["x"], "metadata_keys": ["a"]}, "metadata_keys can only be set when fields includes 'metadata'"),
        # Reserved names are refused before the template is parsed, even an invalid one.
        ({"fields": ["context_json"], "template": "{"}, "Reserved context field name(s): context_json."),
        ({"fields": ["metadata_json", "context_json", "a"]}, "Reserved context field name(s): context_json, metadata_json."),
        ({"template": "{}"}, "Unknown template placeholder(s): . Supported: context_json, metadata, metadata_json"),
        ({"template": "{b} {a.x} {context_json}", "fields": ["a"]},
         "Unknown template placeholder(s): a.x, b. Supported: a, context_json, metadata_json"),
        ({"template": "{metadata_json}", "fields": ["content"]},
         "metadata_json is present in template but metadata is not set in fields."),
        ({"template": "{context_json}", "fields": []}, "context_json is present in template but fields is empty."),
        ({"fields": "metadata"}, None),  # pydantic's own field validation
    ],
)
def test_validation_errors(kwargs, message):
    with pytest.raises(pydantic.ValidationError) as excinfo:
        ContextConfig(**kwargs)
    if message is not None:
        text, err = error_text(excinfo)
        assert text == message
        assert type(err["ctx"]["error"]) is ValueError


def test_invalid_template_syntax_keeps_the_parser_error_as_cause():
    with pytest.raises(pydantic.ValidationError) as excinfo:
        ContextConfig(template="{context_json")
    text, err = error_text(excinfo)
    assert text.startswith("Invalid template syntax: ")
    error = err["ctx"]["error"]
    assert type(error.__cause__) is ValueError
    assert text == "Invalid template syntax: " + str(error.__cause__)
    assert error.__suppress_context__


@pytest.mark.parametrize(
    "kwargs, keys",
    [
        ({"fields": [], "template": "literal only"}, set()),
        ({"metadata_keys": [], "fields": ["content"], "template": "{content}"}, {"content"}),
        ({"template": "{{word}} {context_json}"}, {"context_json"}),
        ({"fields": ["a", "metadata"], "template": "{a!r:>5} {metadata_json} {context_json}"},
         {"a", "metadata_json", "context_json"}),
    ],
)
def test_valid_configurations_record_template_keys(kwargs, keys):
    assert ContextConfig(**kwargs)._template_keys == keys


def test_assignment_does_not_revalidate_or_refresh_the_template_keys():
    config = ContextConfig(fields=["a"], template="{a}")
    config.template = "{b}"
    assert config._template_keys == {"a"}
    # The values handed to format come from the recorded keys, so the new field finds nothing.
    with pytest.raises(KeyError):
        config.render({"a": 1, "b": 2})


def test_default_configuration_renders_metadata_json():
    assert ContextConfig().render({}) == '{\n  "metadata": {}\n}'
    assert ContextConfig().render({"metadata": {"k": "é", "n": [1, None]}}) == json.dumps(
        {"metadata": {"k": "é", "n": [1, None]}}, ensure_ascii=False, indent=2
    )


def test_empty_selection_renders_none():
    assert ContextConfig(fields=[], template="literal").render({"a": 1}) is None
    assert ContextConfig(fields=["a"], template="{a}").render({"b": 1}) is None


def test_metadata_keys_select_in_their_order_and_skip_missing():
    config = ContextConfig(metadata_keys=["b", "a", "zz"], template="{metadata_json}")
    metadata = {"a": 1, "b": 2, "c": 3}
    assert config.render({"metadata": metadata}) == '{\n  "b": 2,\n  "a": 1\n}'
    assert metadata == {"a": 1, "b": 2, "c": 3}


def test_metadata_copy_never_returns_or_changes_the_payload():
    config = ContextConfig()
    metadata = {"a": {"nested": 1}}
    got = config._get_metadata_context({"metadata": metadata})
    assert got == metadata and got is not metadata and got["a"] is metadata["a"]
    assert ContextConfig(fields=["x"], template="{x}")._get_metadata_context({"metadata": metadata}) == {}


def test_selection_follows_fields_order_and_keeps_values():
    config = ContextConfig(fields=["b", "metadata", "a", "missing"], template="{a}")
    value = ["shared"]
    selected = config._get_selected_fields({"a": value, "b": 2, "metadata": {}})
    assert list(selected) == ["b", "metadata", "a"]
    assert selected["a"] is value and selected["metadata"] == {}


def test_direct_placeholders():
    config = ContextConfig(fields=["a", "b", "c"], template="[{a}|{b}|{c!r}|{c!s:>4}]")
    assert config.render({"a": None, "c": "x"}) == "[None||'x'|   x]"
    assert config.render({"a": [1], "b": {"k": 1}, "c": 1}) == "[[1]|{'k': 1}|1|   1]"


@pytest.mark.parametrize("bad", [b"bytes", {1, 2}])
def test_json_placeholders_need_serialisable_values(bad):
    with pytest.raises(TypeError, match=r"^Context payload must be JSON serializable\.$") as excinfo:
        ContextConfig(fields=["a"], template="{context_json}").render({"a": bad})
    assert isinstance(excinfo.value.__cause__, TypeError)
    assert excinfo.value.__context__ is excinfo.value.__cause__
    with pytest.raises(TypeError, match="JSON serializable"):
        ContextConfig(template="{metadata_json}").render({"metadata": {"k": bad}})
    # Direct placeholders render without JSON.
    assert ContextConfig(fields=["a"], template="{a}").render({"a": bad}) == str(bad)


def test_circular_payload_is_reported_as_not_serialisable():
    loop = []
    loop.append(loop)
    with pytest.raises(TypeError, match="JSON serializable") as excinfo:
        ContextConfig(fields=["a"], template="{context_json}").render({"a": loop})
    assert isinstance(excinfo.value.__cause__, ValueError)


def test_format_errors_propagate():
    config = ContextConfig(fields=["a"], template="{a:d}")
    with pytest.raises(ValueError, match="Unknown format code"):
        config.render({"a": "text"})
    dotted = ContextConfig(fields=["a.x"], template="{a.x}")
    with pytest.raises(KeyError):
        dotted.render({"a.x": 1})


def test_module_json_is_read_at_call_time(monkeypatch):
    seen = []

    class FakeJson:
        @staticmethod
        def dumps(data, **kwargs):
            seen.append(kwargs)
            return "J"

    monkeypatch.setattr(module, "json", FakeJson)
    assert ContextConfig().render({}) == "J"
    assert seen == [{"ensure_ascii": False, "indent": 2}]


def test_subclass_steps_are_used():
    class Upper(ContextConfig):
        def _safe_json_dumps(self, data):
            return "custom"

    assert Upper().render({}) == "custom"


def test_shared_configuration_renders_from_threads():
    config = ContextConfig(fields=["a", "metadata"], template="{a} {metadata_json}")
    results = []

    def work(i):
        for _ in range(200):
            results.append(config.render({"a": i, "metadata": {"i": i}}) == f'{i} {{\n  "i": {i}\n}}')

    threads = [threading.Thread(target=work, args=(i,)) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert all(results) and len(results) == 800


def test_templates_belong_to_the_application_and_keep_format_attribute_access():
    # A listed name with a dot is looked up by str.format as attribute access on the shorter name.
    config = ContextConfig(fields=["a", "a.__class__"], template="{a} {a.__class__}")
    assert config.render({"a": "text"}) == "text <class 'str'>"
