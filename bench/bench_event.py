"""The event system against a plain-Python twin written from the same description, same dependencies.

Cases:
  emit_0_hooks / emit_2_hooks: 10k awaited `emit` calls into a no-op Python handler, through no hook and
      through two JSON-stringify hooks (text events, which the hooks pass on);
  emit_2_python_hooks: the same through two hooks written in Python (plain classes with an async
      `__call__`) into one Python handler; its floor awaits the two hooks and the handler directly;
  stream_10k: 10k events end to end, emitter -> stream handler -> a concurrent consumer task;
  event_text / event_bytes / event_dict: `Event(...)` plus `model_dump_json()` for each payload kind.
Times are per event (per iteration for the record cases), best of several rounds.
"""

import asyncio
import base64
import json
import os
import sys
import time
from abc import ABC, abstractmethod
from datetime import datetime
from typing import Any

from pydantic import BaseModel, Field, field_serializer, model_validator

from _report import report
from tavo_core.constants import EventLevel, EventType, EventValueType
from tavo_core.event import EventEmitter
from tavo_core.event.handler.event_handler import BaseEventHandler
from tavo_core.event.hook import JSONStringifyEventHook
from tavo_core.logging import LoggerManager
from tavo_core.schema import Event
from tavo_core.utils import validate_enum

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from _report import report as report_with_floor  # noqa: E402

# ---- the plain-Python twin ------------------------------------------------------------------------

PAYLOAD_TYPE_MAP: list[tuple[type, set[EventValueType], EventValueType]] = [
    (bytes, {EventValueType.BYTES, EventValueType.AUDIO, EventValueType.IMAGE, EventValueType.VIDEO},
     EventValueType.BYTES),
    (dict, {EventValueType.JSON}, EventValueType.JSON),
    (str, {EventValueType.TEXT}, EventValueType.TEXT),
]


class PyEvent(BaseModel):
    id: str | None = None
    value: str | bytes | dict[str, Any] = ""
    value_type: EventValueType | None = None
    level: EventLevel = EventLevel.INFO
    type: str = EventType.RESPONSE.value
    timestamp: datetime = Field(default_factory=datetime.now)
    metadata: dict[str, Any] = Field(default_factory=dict)

    @field_serializer("value")
    def serialize_value(self, value: str | bytes | dict[str, Any]) -> str | dict[str, Any]:
        if isinstance(value, bytes):
            return base64.b64encode(value).decode("ascii")
        return value

    @field_serializer("level")
    def serialize_level(self, level: EventLevel) -> str:
        return level.name

    @model_validator(mode="after")
    def infer_or_validate_value_type(self) -> "PyEvent":
        compatible, inferred = self._get_value_type_contract(self.value)
        if self.value_type is None:
            self.value_type = inferred
            return self
        if self.value_type in compatible:
            return self
        raise ValueError(f"value={self.value!r} is incompatible with value_type={self.value_type.value!r}")

    def _get_value_type_contract(self, value):
        for payload_type, compatible, inferred in PAYLOAD_TYPE_MAP:
            if isinstance(value, payload_type):
                return compatible, inferred
        raise TypeError(f"Unsupported value type: {type(value).__name__!r}")


class PyBaseEventHook(ABC):
    @abstractmethod
    async def __call__(self, event):
        raise NotImplementedError


class PyJSONStringifyEventHook(PyBaseEventHook):
    async def __call__(self, event):
        if isinstance(event.value, dict):
            event.value = json.dumps(event.value)
        return event


class PyBaseEventHandler(ABC):
    def __init__(self, name=None, color_map=None):
        self.name = name or self.__class__.__name__
        self.color_map = color_map or {}
        self._logger = LoggerManager().get_logger(self.name)

    @abstractmethod
    async def emit(self, event):
        raise NotImplementedError

    async def close(self):
        pass


class PyStreamEventHandler(PyBaseEventHandler):
    def __init__(self, name=None, stream_delay=0.0):
        if stream_delay < 0.0:
            raise ValueError("The stream delay must be a non-negative number.")
        self.queue = asyncio.Queue()
        self.stream_delay = stream_delay
        super().__init__(name)

    async def emit(self, event):
        await self.queue.put(event.model_dump_json())
        await asyncio.sleep(self.stream_delay)

    async def stream(self):
        while True:
            item = await self.queue.get()
            if item is StopIteration:
                break
            yield item

    async def close(self):
        self.queue.put_nowait(StopIteration)


class PyEventEmitter:
    def __init__(self, handlers, event_level=EventLevel.INFO, hooks=None):
        if not handlers:
            raise ValueError("The event handlers can not be empty.")
        validate_enum(EventLevel, event_level)
        self.handlers = handlers
        self.severity = event_level
        self.hooks = hooks or []

    async def emit(self, event, disabled_handlers=None):
        if event.level < self.severity:
            return
        for hook in self.hooks:
            event = await hook(event)
        if not disabled_handlers:
            disabled = set()
        elif isinstance(disabled_handlers, str):
            disabled = {disabled_handlers}  # a single text is one name, not its characters
        else:
            disabled = set(disabled_handlers)
        for handler in self.handlers:
            if handler.name in disabled:
                continue
            await handler.emit(event)

    async def close(self):
        for handler in self.handlers:
            await handler.close()

    def stream(self):
        handlers = [h for h in self.handlers if isinstance(h, PyStreamEventHandler)]
        if len(handlers) != 1:
            raise ValueError(f"The event emitter must have exactly one stream handler. Found {len(handlers)} instances.")
        return handlers[0].stream()


# ---- cases ----------------------------------------------------------------------------------------

N = 10_000
ROUNDS = 7


class NativeNoop(BaseEventHandler):
    async def emit(self, event):
        pass


class PyNoop(PyBaseEventHandler):
    async def emit(self, event):
        pass


def emit_case(emitter, event):
    async def once():
        start = time.perf_counter()
        for _ in range(N):
            await emitter.emit(event)
        return (time.perf_counter() - start) / N

    return lambda: asyncio.run(once())


class PassHook:
    """A hook written in Python that passes the event on."""

    async def __call__(self, event):
        return event


def seconds_per_emit(emit_once):
    async def once():
        start = time.perf_counter()
        for _ in range(N):
            await emit_once()
        return (time.perf_counter() - start) / N

    return lambda: asyncio.run(once())


def python_hooks_floor(event):
    first, second, handler = PassHook(), PassHook(), PyNoop()

    async def emit_once():
        await handler.emit(await second(await first(event)))

    return seconds_per_emit(emit_once)


def stream_case(make_emitter, event):
    async def once():
        emitter = make_emitter()
        count = 0

        async def consume():
            nonlocal count
            async for _ in emitter.stream():
                count += 1

        start = time.perf_counter()
        consumer = asyncio.create_task(consume())
        for _ in range(N):
            await emitter.emit(event)
        await emitter.close()
        await consumer
        assert count == N
        return (time.perf_counter() - start) / N

    return lambda: asyncio.run(once())


def record_case(cls, value):
    def once():
        n = N
        start = time.perf_counter()
        for _ in range(n):
            cls(value=value, id="e1", metadata={"k": 1}).model_dump_json()
        return (time.perf_counter() - start) / n

    return once


def main():
    native_event, py_event = Event(value="token"), PyEvent(value="token")
    report("emit_0_hooks", emit_case(EventEmitter([NativeNoop()]), native_event),
           emit_case(PyEventEmitter([PyNoop()]), py_event))
    report("emit_2_hooks",
           emit_case(EventEmitter([NativeNoop()], hooks=[JSONStringifyEventHook(), JSONStringifyEventHook()]),
                     native_event),
           emit_case(PyEventEmitter([PyNoop()], hooks=[PyJSONStringifyEventHook(), PyJSONStringifyEventHook()]),
                     py_event))
    native_emitter = EventEmitter([NativeNoop()], hooks=[PassHook(), PassHook()])
    py_emitter = PyEventEmitter([PyNoop()], hooks=[PassHook(), PassHook()])
    report_with_floor("emit_2_python_hooks", seconds_per_emit(lambda: native_emitter.emit(native_event)),
                      seconds_per_emit(lambda: py_emitter.emit(py_event)), floor_fn=python_hooks_floor(py_event),
                      goal=0.9, floor_goal=1.25)
    report("stream_10k", stream_case(EventEmitter.with_stream_handler, native_event),
           stream_case(lambda: PyEventEmitter([PyStreamEventHandler()]), py_event), goal=0.95)
    for name, value in (("text", "hello world"), ("bytes", b"\x00\x01binary payload" * 4),
                        ("dict", {"tool": "search", "args": {"q": "weather", "n": 3}})):
        report(f"event_{name}", record_case(Event, value), record_case(PyEvent, value))


if __name__ == "__main__":
    main()
