import asyncio
import json

import pytest

from _subprocess import run_python

import tavo_core.event as event_package
from tavo_core.constants import EventLevel
from tavo_core.event import EventEmitter, event_emitter
from tavo_core.event.handler import ConsoleEventHandler, PrintEventHandler, StreamEventHandler
from tavo_core.event.handler.event_handler import DEFAULT_COLOR_MAP, BaseEventHandler
from tavo_core.event.hook.event_hook import BaseEventHook
from tavo_core.event.hook.json_stringify_event_hook import JSONStringifyEventHook
from tavo_core.schema import Event
from tavo_core.utils import validate_enum


def run(coro):
    return asyncio.run(coro)


class Recorder(BaseEventHandler):
    def __init__(self, name=None, log=None, fail_close=None):
        super().__init__(name)
        self.received = []
        self.closed = 0
        self.log = log if log is not None else []
        self.fail_close = fail_close

    async def emit(self, event):
        self.received.append(event)
        self.log.append(("emit", self.name, event.value))

    async def close(self):
        self.closed += 1
        self.log.append(("close", self.name))
        if self.fail_close:
            raise self.fail_close


class Tagging(BaseEventHook):
    def __init__(self, tag, log=None):
        self.tag = tag
        self.log = log if log is not None else []

    async def __call__(self, event):
        self.log.append(("hook", self.tag, event.value))
        event.value = f"{event.value}+{self.tag}"
        return event


def test_module_and_package_contents():
    assert event_emitter.__doc__.splitlines()[0] == (
        "Defines the event emitter module used throughout the Gen AI applications."
    )
    assert [n for n in vars(event_emitter) if not n.startswith("__")] == [
        "AsyncGenerator", "EventLevel", "ConsoleEventHandler", "PrintEventHandler", "StreamEventHandler",
        "BaseEventHandler", "BaseEventHook", "Event", "validate_enum", "EventEmitter",
    ]
    assert event_emitter.validate_enum is validate_enum
    assert event_package.__doc__ == "Modules concerning the event handling system used throughout the Gen AI applications."
    assert event_package.EventEmitter is event_emitter.EventEmitter
    assert event_package.__all__[0] == "EventEmitter"
    assert EventEmitter.__doc__.splitlines()[0] == (
        "Handles events emitting using event handlers with various levels and types."
    )
    assert EventEmitter.__bases__ == (object,)
    assert asyncio.iscoroutinefunction(EventEmitter.emit) and asyncio.iscoroutinefunction(EventEmitter.close)


def test_importing_the_emitter_loads_handlers_and_hooks():
    out = run_python(
        """
        import sys
        import tavo_core.event.event_emitter
        print(sorted(m for m in sys.modules if m.startswith("tavo_core.event")))
        """
    ).stdout
    assert set(eval(out)) >= {
        "tavo_core.event", "tavo_core.event.event_emitter", "tavo_core.event.handler",
        "tavo_core.event.handler.event_handler", "tavo_core.event.handler.console_event_handler",
        "tavo_core.event.handler.print_event_handler", "tavo_core.event.handler.stream_event_handler",
        "tavo_core.event.hook", "tavo_core.event.hook.event_hook", "tavo_core.event.hook.json_stringify_event_hook",
    }


def test_construction():
    handlers = [Recorder()]
    emitter = EventEmitter(handlers)
    assert emitter.handlers is handlers
    assert emitter.severity is EventLevel.INFO
    assert emitter.hooks == [] and type(emitter.hooks) is list
    assert vars(emitter) == {"handlers": handlers, "severity": EventLevel.INFO, "hooks": []}
    assert EventEmitter(handlers, 3).severity == 3 and type(EventEmitter(handlers, 3).severity) is int


@pytest.mark.parametrize("handlers", [[], None])
@pytest.mark.parametrize("level", [EventLevel.INFO, "INFO"])
def test_empty_handlers(handlers, level):
    with pytest.raises(ValueError) as info:
        EventEmitter(handlers, level)
    assert str(info.value) == "The event handlers can not be empty."


@pytest.mark.parametrize("level", ["INFO", 9, None])
def test_bad_level(level):
    with pytest.raises(ValueError) as info:
        EventEmitter([Recorder()], level)
    with pytest.raises(ValueError) as expected:
        validate_enum(EventLevel, level)
    assert str(info.value) == str(expected.value)


def test_hook_list_sharing():
    own = []
    emitter = EventEmitter([Recorder()], hooks=own)
    own.append(Tagging("a"))
    assert emitter.hooks == [] and emitter.hooks is not own
    shared = [Tagging("a")]
    emitter = EventEmitter([Recorder()], hooks=shared)
    shared.append(Tagging("b"))
    assert emitter.hooks is shared


@pytest.mark.parametrize(
    "severity, passed",
    [
        (EventLevel.INFO, ["INFO", "WARN", "ERROR", "FATAL"]),
        (EventLevel.TRACE, ["TRACE", "DEBUG", "INFO", "WARN", "ERROR", "FATAL"]),
        (EventLevel.FATAL, ["FATAL"]),
        (3, ["WARN", "ERROR", "FATAL"]),
    ],
)
def test_level_filter(severity, passed):
    handler = Recorder()
    hook_log = []
    emitter = EventEmitter([handler], severity, [Tagging("h", hook_log)])

    async def emit_all():
        results = []
        for level in EventLevel:
            results.append(await emitter.emit(Event(value=level.name, level=level)))
        return results

    assert run(emit_all()) == [None] * 6
    assert [ev.value for ev in handler.received] == [f"{name}+h" for name in passed]
    assert len(hook_log) == len(passed)
    # a dropped event runs nothing and never looks at disabled_handlers
    if severity > EventLevel.TRACE:
        assert run(emitter.emit(Event(level=EventLevel.TRACE), disabled_handlers=3)) is None


def test_hooks_in_order_then_handlers_in_order():
    log = []
    emitter = EventEmitter([Recorder("one", log), Recorder("two", log)], hooks=[Tagging("a", log), Tagging("b", log)])
    run(emitter.emit(Event(value="v")))
    assert log == [
        ("hook", "a", "v"), ("hook", "b", "v+a"), ("emit", "one", "v+a+b"), ("emit", "two", "v+a+b"),
    ]


def test_hook_returning_a_new_event():
    class Replacing(BaseEventHook):
        async def __call__(self, event):
            return Event(value="new")

    handler = Recorder()
    original = Event(value="old")
    run(EventEmitter([handler], hooks=[Replacing()]).emit(original))
    assert handler.received[0].value == "new" and original.value == "old"


def test_hook_returning_a_non_awaitable():
    class Sync:
        def __call__(self, event):
            return event

    handler = Recorder()
    with pytest.raises(TypeError):
        run(EventEmitter([handler], hooks=[Sync()]).emit(Event()))
    assert handler.received == []


@pytest.mark.parametrize(
    "disabled, skipped",
    [
        (None, []),
        ([], []),
        (["nobody"], []),
        (["one"], ["one"]),
        (("one", "two"), ["one", "two"]),
        ({"twin"}, ["twin", "twin"]),
        ("one", ["one"]),  # a single text is one name, not its characters
        ("o", []),
    ],
)
def test_disabled_handlers(disabled, skipped):
    handlers = [Recorder("one"), Recorder("two"), Recorder("twin"), Recorder("twin"), Recorder("o n e")]
    run(EventEmitter(handlers).emit(Event(), disabled_handlers=disabled))
    assert sorted(h.name for h in handlers if not h.received) == sorted(skipped)


def test_disabled_set_built_after_hooks():
    handler = Recorder("h")

    class Broken(BaseEventHook):
        async def __call__(self, event):
            raise RuntimeError("hook")

    with pytest.raises(RuntimeError, match="hook"):
        run(EventEmitter([handler], hooks=[Broken()]).emit(Event(), disabled_handlers=5))
    with pytest.raises(TypeError):
        run(EventEmitter([handler]).emit(Event(), disabled_handlers=5))


def test_failures_stop_the_emission():
    first, last = Recorder("first"), Recorder("last")

    class Failing(BaseEventHandler):
        async def emit(self, event):
            raise KeyError("boom")

    with pytest.raises(KeyError):
        run(EventEmitter([first, Failing(), last]).emit(Event()))
    assert len(first.received) == 1 and last.received == []

    class Nameless:
        async def emit(self, event):
            pass

    with pytest.raises(AttributeError):
        run(EventEmitter([Nameless()]).emit(Event()))
    with pytest.raises(AttributeError):
        run(EventEmitter([first]).emit("not an event"))
    with pytest.raises(TypeError):
        run(EventEmitter([first], EventLevel.INFO).emit(Event.model_construct(level="INFO")))


def test_close_closes_every_handler_again():
    handlers = [Recorder("a"), Recorder("b")]
    emitter = EventEmitter(handlers)
    assert run(emitter.close()) is None
    run(emitter.close())
    assert [h.closed for h in handlers] == [2, 2]
    run(emitter.emit(Event()))  # emitting after close still dispatches
    assert all(len(h.received) == 1 for h in handlers)


def test_close_goes_on_after_a_failure_and_raises_the_first():
    log = []
    handlers = [
        Recorder("a", log),
        Recorder("b", log, fail_close=OSError("first")),
        Recorder("c", log, fail_close=ValueError("second")),
        Recorder("d", log),
    ]
    with pytest.raises(OSError, match="first"):
        run(EventEmitter(handlers).close())
    assert log == [("close", "a"), ("close", "b"), ("close", "c"), ("close", "d")]


def test_close_stops_at_cancellation():
    log = []
    handlers = [Recorder("a", log, fail_close=asyncio.CancelledError()), Recorder("b", log)]
    with pytest.raises(asyncio.CancelledError):
        run(EventEmitter(handlers).close())
    assert log == [("close", "a")]


def test_stream_needs_exactly_one_stream_handler():
    stream = StreamEventHandler()
    emitter = EventEmitter([PrintEventHandler(), stream])
    gen = emitter.stream()
    assert type(gen).__name__ == "async_generator" or hasattr(gen, "__anext__")
    assert stream.queue.empty()
    for handlers, count in (([StreamEventHandler(), StreamEventHandler()], 2), ([Recorder()], 0)):
        with pytest.raises(ValueError) as info:
            EventEmitter(handlers).stream()
        assert str(info.value) == f"The event emitter must have exactly one stream handler. Found {count} instances."


def test_stream_counts_subclasses():
    class MyStream(StreamEventHandler):
        pass

    with pytest.raises(ValueError, match="Found 2 instances"):
        EventEmitter([MyStream(), StreamEventHandler()]).stream()


def test_close_ends_the_stream_after_queued_texts():
    async def main():
        emitter = EventEmitter.with_stream_handler()
        for i in range(3):
            await emitter.emit(Event(value=str(i)))
        await emitter.close()
        await emitter.emit(Event(value="late"))
        return [json.loads(t)["value"] async for t in emitter.stream()]

    assert run(main()) == ["0", "1", "2"]


def test_concurrent_emits_interleave_without_loss():
    async def main():
        emitter = EventEmitter.with_stream_handler(stream_delay=0.001)
        received = []

        async def consume():
            async for text in emitter.stream():
                received.append(json.loads(text)["value"])

        consumer = asyncio.create_task(consume())

        async def produce(tag):
            for i in range(20):
                await emitter.emit(Event(value=f"{tag}{i}"))

        await asyncio.gather(produce("a"), produce("b"))
        await emitter.close()
        await consumer
        return received

    received = run(main())
    assert sorted(received) == sorted([f"a{i}" for i in range(20)] + [f"b{i}" for i in range(20)])
    assert [v for v in received if v[0] == "a"] == [f"a{i}" for i in range(20)]


# ---- factory methods -------------------------------------------------------------------------------


def test_with_stream_handler():
    emitter = EventEmitter.with_stream_handler()
    (handler,) = emitter.handlers
    assert type(handler) is StreamEventHandler and handler.name == "StreamEventHandler"
    assert emitter.severity is EventLevel.INFO and emitter.hooks == []

    async def main():
        await emitter.emit(Event(value="skipped"), disabled_handlers=["StreamEventHandler"])
        await emitter.emit(Event(value="kept"))
        await emitter.close()
        return [json.loads(t)["value"] async for t in emitter.stream()]

    assert run(main()) == ["kept"]


def test_factory_arguments():
    emitter = EventEmitter.with_console_handler(EventLevel.DEBUG)
    assert emitter.severity is EventLevel.DEBUG and type(emitter.handlers[0]) is ConsoleEventHandler
    colors = {"x": "red"}
    hooks = [JSONStringifyEventHook()]
    emitter = EventEmitter.with_print_handler(EventLevel.WARN, hooks, name="printer", color_map=colors, padding_char="-")
    (handler,) = emitter.handlers
    assert (handler.name, handler.color_map, handler.padding_char) == ("printer", colors, "-")
    assert emitter.hooks is hooks
    emitter = EventEmitter.with_stream_handler(name="s", stream_delay=0.25)
    assert (emitter.handlers[0].name, emitter.handlers[0].stream_delay) == ("s", 0.25)
    assert EventEmitter.with_console_handler().handlers[0].color_map is DEFAULT_COLOR_MAP


def test_factories_make_fresh_handlers():
    a, b = EventEmitter.with_print_handler(), EventEmitter.with_print_handler()
    assert a.handlers is not b.handlers and a.handlers[0] is not b.handlers[0]


@pytest.mark.parametrize("factory", ["with_console_handler", "with_print_handler", "with_stream_handler"])
def test_factories_respect_subclasses_and_keywords(factory):
    calls = []

    class MyEmitter(EventEmitter):
        def __init__(self, *args, **kwargs):
            calls.append((args, sorted(kwargs)))
            super().__init__(*args, **kwargs)

    emitter = getattr(MyEmitter, factory)()
    assert type(emitter) is MyEmitter
    assert calls == [((), ["event_level", "handlers", "hooks"])]
    with pytest.raises(TypeError):
        getattr(EventEmitter, factory)(EventLevel.INFO, None, "name")


def test_factory_handler_fails_before_the_level():
    with pytest.raises(ValueError, match="The stream delay must be a non-negative number."):
        EventEmitter.with_stream_handler("bad", stream_delay=-1)
    with pytest.raises(ValueError) as info:
        EventEmitter.with_stream_handler("bad")
    assert "stream delay" not in str(info.value)


def test_factory_signatures():
    import inspect

    assert str(inspect.signature(EventEmitter.with_print_handler)) == (
        "(event_level: tavo_core.constants.EventLevel = <EventLevel.INFO: 2>, "
        "hooks: list[tavo_core.event.hook.event_hook.BaseEventHook] | None = None, *, "
        "name: str | None = None, color_map: dict[str, str] | None = None, padding_char: str = '=') "
        "-> 'EventEmitter'"
    )
    assert [n for n in vars(EventEmitter) if not n.startswith("__") or n == "__init__"] == [
        "__init__", "emit", "close", "stream", "with_console_handler", "with_print_handler", "with_stream_handler"
    ]


# ---- handlers and hooks of the package, as the emitter drives them ------------------------------------


def test_package_handlers_through_the_emitter():
    from _event_consoles import plain_console

    console_handler, print_handler = ConsoleEventHandler(), PrintEventHandler()
    console_handler.console, print_handler.console = plain_console(), plain_console()
    emitter = EventEmitter([console_handler, print_handler], hooks=[JSONStringifyEventHook()])
    ev = Event(value={"a": 1})
    run(emitter.emit(ev))
    assert json.loads(console_handler.console.file.getvalue())["value"] == '{"a": 1}'
    assert print_handler.console.file.getvalue() == '{"a": 1}'
    with pytest.raises(AttributeError, match="items"):
        run(emitter.emit(Event(type="activity", value="text")))
    assert run(emitter.close()) is None


def test_overridden_and_shadowed_methods_are_used():
    log = []

    class LoudHook(JSONStringifyEventHook):
        async def __call__(self, event):
            log.append("hook")
            return await super().__call__(event)

    handler = ConsoleEventHandler()

    async def shadow(event):
        log.append(("emit", event.value))

    async def shadow_close():
        log.append("close")

    handler.emit = shadow
    handler.close = shadow_close
    emitter = EventEmitter([handler], hooks=[LoudHook()])
    run(emitter.emit(Event(value={"k": 2})))
    run(emitter.close())
    assert log == ["hook", ("emit", '{"k": 2}'), "close"]


def test_attribute_changes_between_emits_are_seen():
    # The same classes emitted through again and again while their attributes change: every emit
    # must see what attribute look-up gives at that moment.
    log = []

    class Changing(BaseEventHandler):
        async def emit(self, event):
            log.append(("first", self.name))

    handler = Changing("h")
    emitter = EventEmitter([handler])

    def emit(disabled=None):
        run(emitter.emit(Event(value="v"), disabled))

    emit()

    async def second(self, event):
        log.append(("second", self.name))

    Changing.emit = second  # the class changes
    emit()

    async def shadow(event):
        log.append(("shadow",))

    handler.emit = shadow  # the instance shadows the method
    emit()
    del handler.emit
    emit()

    Changing.name = property(lambda self: "renamed")  # a data descriptor wins over the instance dict
    emit(["h"])
    emit(["renamed"])
    del Changing.name
    emit(["renamed"])
    emit(["h"])

    class Quiet(EventEmitter):
        severity = property(lambda self: EventLevel.ERROR, lambda self, value: None)

    run(Quiet([handler]).emit(Event(value="v")))  # below the property's level: dropped
    emitter.handlers = [Changing("other")]  # rebinding the instance attribute
    emit(["h"])
    assert log == [("first", "h"), ("second", "h"), ("shadow",), ("second", "h"), ("second", "renamed"),
                   ("second", "h"), ("second", "other")]


def test_level_read_as_attribute_look_up_gives_it():
    # Objects other than plain Events: a property, a class-level __getattr__, and an instance value
    # shadowed by neither.
    class Prop:
        value = "p"
        level = property(lambda self: EventLevel.DEBUG)

    class Fallback:
        value = "f"

        def __getattr__(self, name):
            return EventLevel.ERROR if name == "level" else super().__getattribute__(name)

    class Plain:
        value = "i"

        def __init__(self, level):
            self.level = level

    handler = Recorder()
    emitter = EventEmitter([handler])
    for event in (Prop(), Fallback(), Plain(EventLevel.DEBUG), Plain(EventLevel.INFO), Event(value="e")):
        run(emitter.emit(event))
    assert [e.value for e in handler.received] == ["f", "i", "e"]


def test_python_code_run_within_an_emit_is_seen_by_the_reads_after_it():
    # A severity compared in Python and a handler name hashed in Python each replace an instance's
    # __dict__ during the emit: what the emit reads afterwards comes from the new dict.
    log = []
    first, second = Recorder("first", log), Recorder("second", log)
    emitter = EventEmitter([first])

    class Severity:
        def __gt__(self, level):  # `level < severity`: int gives way to this
            if "handlers" in emitter.__dict__:
                emitter.__dict__ = {"severity": self, "hooks": []}
            emitter.handlers = [second]
            return False

    emitter.severity = Severity()
    run(emitter.emit(Event(value="a")))

    class Name(str):
        def __hash__(self):
            second.__dict__ = dict(second.__dict__, emit=shadow)
            return str.__hash__(self)

    async def shadow(event):
        log.append(("shadow", event.value))

    second.name = Name("second")
    run(emitter.emit(Event(value="b")))
    assert log == [("emit", "second", "a"), ("shadow", "b")]
    assert not first.received


@pytest.mark.parametrize("hooks", [[], [Tagging("t")]])
def test_handlers_are_read_after_the_disabled_set_is_built(hooks):
    # `disabled = set(disabled_handlers)` comes before `for handler in self.handlers`: names whose
    # iteration rebinds the handlers send the event to the new list.
    log = []
    emitter = EventEmitter([Recorder("old", log)], hooks=hooks)

    class Names:
        def __iter__(self):
            emitter.handlers = [Recorder("new", log)]
            return iter(["nobody"])

    run(emitter.emit(Event(value="v"), Names()))
    assert [entry[:2] for entry in log] == [("emit", "new")]


def test_emit_is_read_after_the_disabled_membership_test():
    # `handler.name in disabled` compares a set entry of the same hash in Python; that comparison
    # gives the handler an `emit` of its own, which `handler.emit` then finds.
    log = []
    handler = Recorder("h", log)

    async def own(event):
        log.append(("own", event.value))

    class Entry:
        def __hash__(self):
            return hash("h")

        def __eq__(self, other):
            handler.__dict__ = dict(handler.__dict__, emit=own)
            return False

    run(EventEmitter([handler]).emit(Event(value="v"), [Entry()]))
    assert log == [("own", "v")]


def _level_read(log):
    class Emitter(EventEmitter):
        pass

    class Raising:  # reading its level makes the emitter's severity a property
        value = "v"

        @property
        def level(self):
            Emitter.severity = property(lambda self: EventLevel.FATAL)
            return EventLevel.INFO

    return Emitter([Recorder("h", log)]), Raising()


def _severity_compared(log):
    class Emitter(EventEmitter):
        pass

    class Severity:
        def __gt__(self, level):  # `level < severity`: int gives way to this
            Emitter.hooks = property(lambda self: [Tagging("property", log)])
            return False

    emitter = Emitter([Recorder("h", log)])
    emitter.severity = Severity()
    return emitter, Event(value="v")


def _hook_awaited(log):
    class Emitter(EventEmitter):
        pass

    async def hook(event):
        Emitter.handlers = property(lambda self: [Recorder("property", log)])
        return event

    return Emitter([Recorder("instance", log)], hooks=[hook]), Event(value="v")


def _name_hashed(log):
    class Handler(Recorder):
        pass

    async def replaced(self, event):
        log.append(("replaced", event.value))

    class Name(str):
        def __hash__(self):  # `handler.name in disabled` hashes it, even for an empty set
            Handler.emit = replaced
            return str.__hash__(self)

    handler = Handler("h", log)
    handler.name = Name("h")
    return EventEmitter([handler]), Event(value="v")


@pytest.mark.parametrize(
    "scenario, expected",
    [
        (_level_read, []),  # the property's severity drops the event
        (_severity_compared, [("hook", "property", "v"), ("emit", "h", "v+property")]),
        (_hook_awaited, [("emit", "property", "v")]),
        (_name_hashed, [("replaced", "v")]),
    ],
)
def test_class_changes_made_within_an_emit_are_seen_by_the_reads_after_them(scenario, expected):
    # Python code run by one read (a property, a comparison, a hook, a hash) changes a class: a data
    # descriptor now wins over the instance dict, or the class has another method.
    log = []
    emitter, event = scenario(log)
    run(emitter.emit(event))
    assert log == expected


def test_hooks_are_called_as_the_call_protocol_calls_them():
    # The class's __call__ is what `hook(event)` runs: an instance attribute of that name is not, and
    # a __call__ that is a callable object (no method) gets the event alone.
    log = []

    class ClassCall(BaseEventHook):
        async def __call__(self, event):
            log.append(("class", event.value))
            return event

    async def forward(event):
        log.append(("object", event.value))
        return event

    class Forward:
        def __call__(self, event):
            return forward(event)

    class ObjectCall:
        __call__ = Forward()

    hook = ClassCall()
    hook.__call__ = lambda event: pytest.fail("the instance attribute was called")
    handler = Recorder()
    run(EventEmitter([handler], hooks=[hook, ObjectCall(), JSONStringifyEventHook()]).emit(Event(value={"k": 1})))
    assert log == [("class", {"k": 1}), ("object", {"k": 1})]
    assert handler.received[0].value == '{"k": 1}'
