"""ContextConfig against a reference written in Python from its description, over generated fields,
templates and payloads: the same verdicts, messages and texts."""

import json
import string

import pydantic
from hypothesis import given, settings, strategies as st

from tavo_core.schema.context_config import ContextConfig

PLACEHOLDERS = frozenset({"context_json", "metadata_json"})


def reference_validate(fields, metadata_keys, template):
    if metadata_keys and "metadata" not in fields:
        raise ValueError("metadata_keys can only be set when fields includes 'metadata'")
    reserved = set(fields) & PLACEHOLDERS
    if reserved:
        raise ValueError(f"Reserved context field name(s): {', '.join(sorted(reserved))}.")
    try:
        parsed = list(string.Formatter().parse(template))
    except (ValueError, KeyError) as exc:
        raise ValueError(f"Invalid template syntax: {exc}") from exc
    keys = {name for _, name, _, _ in parsed if name is not None}
    allowed = PLACEHOLDERS | set(fields)
    unknown = keys - allowed
    if unknown:
        raise ValueError(
            f"Unknown template placeholder(s): {', '.join(sorted(unknown))}. Supported: {', '.join(sorted(allowed))}"
        )
    if "context_json" in keys and not fields:
        raise ValueError("context_json is present in template but fields is empty.")
    if "metadata_json" in keys and "metadata" not in fields:
        raise ValueError("metadata_json is present in template but metadata is not set in fields.")
    return keys


def reference_render(fields, metadata_keys, template, keys, data):
    def metadata_context():
        if "metadata" not in fields:
            return {}
        metadata = data.get("metadata", {})
        if not metadata_keys:
            return dict(metadata)
        return {k: metadata[k] for k in metadata_keys if k in metadata}

    def dumps(value):
        try:
            return json.dumps(value, ensure_ascii=False, indent=2)
        except (TypeError, ValueError) as exc:
            raise TypeError("Context payload must be JSON serializable.") from exc

    selected = {}
    for name in fields:
        if name == "metadata":
            selected["metadata"] = metadata_context() or {}
        elif name in data:
            selected[name] = data[name]
    if not selected:
        return None
    values = {k: selected.get(k, "") for k in keys if k not in PLACEHOLDERS}
    if "context_json" in keys:
        values["context_json"] = dumps(selected)
    if "metadata_json" in keys:
        values["metadata_json"] = dumps(selected.get("metadata", {}))
    return template.format(**values)


def outcome(fn):
    try:
        return ("ok", fn())
    except Exception as e:  # the comparison is of type and text
        return (type(e).__name__, str(e))


NAMES = ["a", "b", "metadata", "content", "context_json", "metadata_json", "a.x", "", "é"]
PIECES = ["text ", "{{", "}}", "{", "}", "{}", "{a}", "{b!r}", "{metadata:>3}", "{a.x}", "{a[0]}", "{context_json}",
          "{metadata_json}", "{content}", "{é}", "{a:{b}}", "{!}", "{a!z}"]
VALUES = st.none() | st.integers() | st.text(max_size=4) | st.lists(st.integers(), max_size=2) | st.sets(
    st.integers(), max_size=2) | st.binary(max_size=2)


@settings(max_examples=400, deadline=None)
@given(
    fields=st.lists(st.sampled_from(NAMES), max_size=4),
    metadata_keys=st.none() | st.lists(st.sampled_from(["k", "m", "z"]), max_size=3),
    template=st.lists(st.sampled_from(PIECES), max_size=4).map("".join),
    data=st.dictionaries(st.sampled_from(NAMES), VALUES, max_size=4),
    metadata=st.none() | st.dictionaries(st.sampled_from(["k", "m", "n"]), VALUES, max_size=3),
)
def test_matches_the_reference(fields, metadata_keys, template, data, metadata):
    if metadata is not None:
        data = {**data, "metadata": metadata}
    expected = outcome(lambda: reference_validate(fields, metadata_keys, template))
    try:
        config = ContextConfig(fields=fields, metadata_keys=metadata_keys, template=template)
    except pydantic.ValidationError as e:
        (err,) = e.errors()
        assert expected == ("ValueError", err["msg"].removeprefix("Value error, "))
        return
    assert expected == ("ok", config._template_keys)
    keys = expected[1]
    assert outcome(lambda: config.render(data)) == outcome(
        lambda: reference_render(fields, metadata_keys, template, keys, data)
    )
