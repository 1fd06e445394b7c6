import base64
import json
from datetime import datetime

import pydantic
import pytest

from tavo_core.constants import EventLevel, EventType, EventValueType
from tavo_core.schema import event as event_module
from tavo_core.schema.event import PAYLOAD_TYPE_MAP, Event


def test_module_contents():
    assert event_module.__doc__.splitlines()[0] == (
        "Defines the Event schema, which represents an event emitted by the system."
    )
    public = [n for n in vars(event_module) if not n.startswith("__")]
    assert public == [
        "base64", "datetime", "Any", "BaseModel", "Field", "field_serializer", "model_validator",
        "EventLevel", "EventType", "EventValueType", "PAYLOAD_TYPE_MAP", "Event",
    ]
    assert not hasattr(event_module, "__all__")
    assert event_module.__annotations__["PAYLOAD_TYPE_MAP"] == list[
        tuple[type, set[EventValueType], EventValueType]
    ]
    assert PAYLOAD_TYPE_MAP == [
        (bytes, {EventValueType.BYTES, EventValueType.AUDIO, EventValueType.IMAGE, EventValueType.VIDEO},
         EventValueType.BYTES),
        (dict, {EventValueType.JSON}, EventValueType.JSON),
        (str, {EventValueType.TEXT}, EventValueType.TEXT),
    ]


def test_class_shape():
    assert Event.__bases__ == (pydantic.BaseModel,)
    assert Event.__doc__.splitlines()[0] == "A data class to store an event attributes."
    assert list(Event.model_fields) == ["id", "value", "value_type", "level", "type", "timestamp", "metadata"]
    assert Event.model_config == {}
    # The decorated methods are back on the class as the functions themselves.
    for name in ("serialize_value", "serialize_level", "infer_or_validate_value_type", "_get_value_type_contract"):
        assert getattr(Event, name).__qualname__ == f"Event.{name}"
    decorators = Event.__pydantic_decorators__
    assert set(decorators.field_serializers) == {"serialize_value", "serialize_level"}
    assert decorators.field_serializers["serialize_value"].info.fields == ("value",)
    assert decorators.model_validators["infer_or_validate_value_type"].info.mode == "after"
    assert "_get_value_type_contract" not in Event.__private_attributes__


def test_defaults():
    before = datetime.now()
    a = Event()
    b = Event()
    after = datetime.now()
    assert (a.id, a.value, a.value_type, a.level, a.type, a.metadata) == (
        None, "", EventValueType.TEXT, EventLevel.INFO, "response", {}
    )
    assert type(a.type) is str
    assert a.timestamp.tzinfo is None and before <= a.timestamp <= after
    assert a.metadata is not b.metadata


@pytest.mark.parametrize(
    "value, given, expected",
    [
        ("text", None, EventValueType.TEXT),
        ("text", EventValueType.TEXT, EventValueType.TEXT),
        (b"\x00\x01", None, EventValueType.BYTES),
        (b"img", "image", EventValueType.IMAGE),
        (b"a", EventValueType.AUDIO, EventValueType.AUDIO),
        (b"v", "video", EventValueType.VIDEO),
        ({"k": 1}, None, EventValueType.JSON),
        ({}, "json", EventValueType.JSON),
    ],
)
def test_value_type_inferred_or_kept(value, given, expected):
    ev = Event(value=value, value_type=given)
    assert ev.value_type is expected
    assert ev.value == value and type(ev.value) is type(value)


@pytest.mark.parametrize(
    "value, given",
    [
        ("hello", EventValueType.BYTES),
        ("hello", "json"),
        (b"x", EventValueType.TEXT),
        (b"x", EventValueType.JSON),
        ({"a": 1}, EventValueType.TEXT),
        ({"a": 1}, EventValueType.IMAGE),
    ],
)
def test_incompatible_value_type(value, given):
    with pytest.raises(pydantic.ValidationError) as info:
        Event(value=value, value_type=given)
    (error,) = info.value.errors()
    assert error["type"] == "value_error"
    assert str(error["ctx"]["error"]) == (
        f"value={value!r} is incompatible with value_type={EventValueType(given).value!r}"
    )


def test_incompatible_message_text():
    with pytest.raises(pydantic.ValidationError, match=r"value='hello' is incompatible with value_type='bytes'"):
        Event(value="hello", value_type=EventValueType.BYTES)


@pytest.mark.parametrize(
    "kwargs",
    [
        {"value": None},
        {"value": 3},
        {"value": ["a"]},
        {"value": {1: "a"}},
        {"value_type": "binary"},
        {"level": "INFO"},
        {"level": 6},
        {"type": 1},
        {"timestamp": "yesterday"},
        {"metadata": {1: 2}},
    ],
)
def test_field_validation_errors(kwargs):
    with pytest.raises(pydantic.ValidationError) as info:
        Event(**kwargs)
    assert [e["loc"][0] for e in info.value.errors()] == [next(iter(kwargs))] * len(info.value.errors())


def test_field_coercions():
    ev = Event(level=5, type=EventType.STATUS, unknown="dropped")
    assert ev.level is EventLevel.FATAL
    assert ev.type == "status" and type(ev.type) is str
    assert not hasattr(ev, "unknown")
    assert ev.model_dump_json().count('"FATAL"') == 1


def test_get_value_type_contract():
    ev = Event()
    compatible, inferred = ev._get_value_type_contract(b"x")
    assert compatible is PAYLOAD_TYPE_MAP[0][1] and inferred is EventValueType.BYTES

    class MyDict(dict):
        pass

    assert ev._get_value_type_contract(MyDict())[1] is EventValueType.JSON
    with pytest.raises(TypeError) as info:
        ev._get_value_type_contract(1)
    assert str(info.value) == "Unsupported value type: 'int'"


def test_payload_map_read_at_call_time(monkeypatch):
    monkeypatch.setattr(event_module, "PAYLOAD_TYPE_MAP", [(str, {EventValueType.JSON}, EventValueType.JSON)])
    assert Event(value="x").value_type is EventValueType.JSON
    with pytest.raises(TypeError, match="Unsupported value type: 'bytes'"):
        Event(value=b"x")


def test_subclass_contract_override():
    class Loose(Event):
        def _get_value_type_contract(self, value):
            return {EventValueType.TEXT, EventValueType.JSON}, EventValueType.JSON

    ev = Loose(value="x")
    assert ev.value_type is EventValueType.JSON
    assert Loose(value="x", value_type="text").value_type is EventValueType.TEXT


def test_validated_paths_run_the_validator():
    assert Event.model_validate({"value": b"x"}).value_type is EventValueType.BYTES
    assert Event.model_validate_json('{"value": {"a": 1}}').value_type is EventValueType.JSON
    assert "value_type" in Event(value="x").model_fields_set
    copy = Event(value=b"x").model_copy()
    assert copy.value_type is EventValueType.BYTES
    assert Event.model_construct(value="x").value_type is None


def test_json_form():
    ts = datetime(2024, 5, 6, 7, 8, 9)
    ev = Event(value="héllo", timestamp=ts, metadata={"b": 1, "a": [1, 2]}, id="e1")
    assert ev.model_dump_json() == (
        '{"id":"e1","value":"héllo","value_type":"text","level":"INFO","type":"response",'
        '"timestamp":"2024-05-06T07:08:09","metadata":{"b":1,"a":[1,2]}}'
    )
    with_micro = Event(timestamp=datetime(2024, 5, 6, 7, 8, 9, 120)).model_dump_json()
    assert '"timestamp":"2024-05-06T07:08:09.000120"' in with_micro


@pytest.mark.parametrize("payload", [b"", b"f", b"fo", b"foo", b"foob", bytes(range(256)) * 3])
def test_bytes_written_as_base64(payload):
    ev = Event(value=payload)
    text = base64.b64encode(payload).decode("ascii")
    assert json.loads(ev.model_dump_json())["value"] == text
    assert ev.model_dump()["value"] == text
    assert ev.value == payload


def test_bytes_subclass_is_encoded():
    class Blob(bytes):
        pass

    assert Event(value=Blob(b"abc")).model_dump()["value"] == "YWJj"


def test_object_form():
    ts = datetime(2024, 1, 1)
    ev = Event(value={"x": 1}, level=EventLevel.WARN, timestamp=ts, metadata={"m": 1})
    dumped = ev.model_dump()
    assert list(dumped) == ["id", "value", "value_type", "level", "type", "timestamp", "metadata"]
    assert dumped == {
        "id": None, "value": {"x": 1}, "value_type": EventValueType.JSON, "level": "WARN",
        "type": "response", "timestamp": ts, "metadata": {"m": 1},
    }
    assert dumped["metadata"] is not ev.metadata


def test_assignment_is_not_validated():
    ev = Event(value="text")
    ev.value = {"a": 1}
    assert ev.value_type is EventValueType.TEXT
    assert '"value":{"a":1},"value_type":"text"' in ev.model_dump_json()


def test_json_form_is_one_way():
    with pytest.raises(pydantic.ValidationError) as info:
        Event.model_validate_json(Event(value="x").model_dump_json())
    assert [e["loc"] for e in info.value.errors()] == [("level",)]
    dumped = json.loads(Event(value=b"x", level=2).model_dump_json())
    dumped["level"] = 2
    with pytest.raises(pydantic.ValidationError, match="is incompatible with value_type='bytes'"):
        Event.model_validate(dumped)
