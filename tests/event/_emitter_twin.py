"""A plain-Python EventEmitter, and emits whose objects run Python code in the middle of the emit.

Each case builds its own classes for the emitter class it is given, runs, and returns what happened;
`python -c "import _emitter_twin; _emitter_twin.main(case)"` runs it with the plain-Python emitter and
then with the package's, printing one line each, so a crash of either ends the process.
"""

import asyncio
import gc
import signal
import sys

from _colliding_key import with_colliding_dict
from tavo_core.constants import EventLevel
from tavo_core.event import EventEmitter
from tavo_core.event.handler import StreamEventHandler
from tavo_core.event.handler.event_handler import BaseEventHandler
from tavo_core.event.hook.json_stringify_event_hook import JSONStringifyEventHook
from tavo_core.schema import Event


class PyEventEmitter:
    """What EventEmitter does, written in Python."""

    def __init__(self, handlers, event_level=EventLevel.INFO, hooks=None):
        if not handlers:
            raise ValueError("The event handlers can not be empty.")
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

    def stream(self):
        found = [handler for handler in self.handlers if isinstance(handler, StreamEventHandler)]
        if len(found) != 1:
            raise ValueError(f"The event emitter must have exactly one stream handler. Found {len(found)} instances.")
        return found[0].stream()


def recorder(log):
    class Recorder(BaseEventHandler):
        async def emit(self, event):
            log.append(("emit", self.name, event.value))

    return Recorder


async def name_lookup_replaces_emit(Emitter, log):
    class Handler(BaseEventHandler):
        async def emit(self, event):
            log.append("old emit")

    async def new_emit(self, event):
        log.append(("new emit", event.value))

    def replace():
        Handler.emit = new_emit
        gc.collect()

    handler = with_colliding_dict(Handler("h"), "name", replace)
    await Emitter([handler]).emit(Event(value="v"))


async def name_lookup_makes_emit_a_property(Emitter, log):
    class Handler(BaseEventHandler):
        async def emit(self, event):
            log.append("old emit")

    async def via_property(event):
        log.append(("via property", event.value))

    def replace():
        Handler.emit = property(lambda self: via_property)
        gc.collect()

    handler = with_colliding_dict(Handler("h"), "name", replace)
    await Emitter([handler]).emit(Event(value="v"))


async def severity_lookup_gives_the_class_hooks(Emitter, log):
    class Own(Emitter):
        pass

    async def hook(event):
        log.append(("hook", event.value))
        return event

    def give():
        Own.hooks = property(lambda self: [hook])

    emitter = with_colliding_dict(Own([recorder(log)("instance")]), "severity", give)
    await emitter.emit(Event(value="v"))


async def hooks_lookup_gives_the_class_handlers(Emitter, log):
    class Own(Emitter):
        pass

    def give():
        Own.handlers = property(lambda self: [recorder(log)("property")])

    emitter = with_colliding_dict(Own([recorder(log)("instance")]), "hooks", give)
    await emitter.emit(Event(value="v"))


async def severity_lookup_replaces_the_instance_dict(Emitter, log):
    async def hook(event):
        log.append(("hook", event.value))
        return event

    def replace():
        emitter.__dict__ = {"handlers": emitter.handlers, "severity": EventLevel.INFO, "hooks": [hook]}

    emitter = Emitter([recorder(log)("h")])
    with_colliding_dict(emitter, "severity", replace)
    await emitter.emit(Event(value="v"))


async def signal_handler_clears_the_handlers(Emitter, log):
    class Quiet(BaseEventHandler):
        emit = JSONStringifyEventHook.__call__  # native, done at once, runs no Python code

    quiet = Quiet("q")
    handlers = [quiet] * 300_000
    fired = []

    def clear(signum, frame):
        handlers.clear()
        fired.append(True)

    previous = signal.signal(signal.SIGALRM, clear)
    try:
        emitter = Emitter(handlers)
        signal.setitimer(signal.ITIMER_REAL, 0.05)
        while not fired:  # until the timer fires, nearly always in the middle of a walk
            await emitter.emit(Event(value="v"))
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    log.append(("left", len(handlers)))


async def disabled_names_outlive_the_walk(Emitter, log):
    handlers = [recorder(log)("a"), recorder(log)("b")]

    class Names:
        def __iter__(self):
            return iter(["nobody"])

        def __del__(self):
            log.append("names released")
            handlers.clear()

    await Emitter(handlers).emit(Event(value="v"), Names())
    gc.collect()


async def stream_class_looked_up_for_each_handler(Emitter, log):
    module = sys.modules[Emitter.__module__]
    original = module.StreamEventHandler

    class Impostor:
        pass

    class Rebinding(BaseEventHandler):
        async def emit(self, event):
            pass

        @property
        def __class__(self):
            module.StreamEventHandler = Impostor
            return Rebinding

    try:
        Emitter([Rebinding("r"), StreamEventHandler()]).stream()
        log.append("one stream handler")
    except ValueError as e:
        log.append(str(e))
    finally:
        module.StreamEventHandler = original


CASES = {case.__name__: case for case in [
    name_lookup_replaces_emit,
    name_lookup_makes_emit_a_property,
    severity_lookup_gives_the_class_hooks,
    hooks_lookup_gives_the_class_handlers,
    severity_lookup_replaces_the_instance_dict,
    signal_handler_clears_the_handlers,
    disabled_names_outlive_the_walk,
    stream_class_looked_up_for_each_handler,
]}


def main(name):
    for Emitter in (PyEventEmitter, EventEmitter):
        log = []
        asyncio.run(CASES[name](Emitter, log))
        print(log, flush=True)
