"""Native loops over a caller's iterable or callbacks stop on Ctrl-C, as the interpreter's own loops do.

Each case spins in one native loop over an endless iterable made in C (nothing in it runs Python code
that would notice the signal), after a first item that reports that the loop has begun. Coroutines run
on a loop of their own: asyncio.run's own SIGINT handler only asks the main task to cancel, which needs a
suspension."""

import textwrap

import pytest

from _subprocess import interrupt_python

CASES = {
    "close over handlers that fail to close": """
        class Ready:
            async def close(self):
                print("ready", flush=True)

        emitter = EventEmitter(handlers=itertools.chain([Ready()], itertools.repeat(object())))
        run(emitter.close())
    """,
    "emit past disabled handlers": """
        class Ready:
            name = "ready"

            async def emit(self, event):
                print("ready", flush=True)

        class Off:
            name = "off"

        emitter = EventEmitter(handlers=itertools.chain([Ready()], itertools.repeat(Off())))
        run(emitter.emit(Event(value="x"), disabled_handlers=["off"]))
    """,
    "stream handler search": """
        class Ready:
            @property
            def __class__(self):
                print("ready", flush=True)
                return Ready

        from tavo_core.event.handler import StreamEventHandler

        # Exact instances pass isinstance without running Python code; the first one found is kept.
        emitter = EventEmitter(handlers=[None])
        emitter.handlers = itertools.chain([Ready()], itertools.repeat(StreamEventHandler()))
        emitter.stream()
    """,
}


@pytest.mark.parametrize("body", CASES.values(), ids=CASES.keys())
def test_endless_native_loop_stops_on_sigint(body):
    code = (
        "import asyncio, itertools\n"
        "run = asyncio.new_event_loop().run_until_complete\n"
        "from tavo_core.event import EventEmitter\n"
        "from tavo_core.schema import Event\n"
        "try:\n" + textwrap.indent(textwrap.dedent(body).strip("\n"), "    ") + "\n"
        "except KeyboardInterrupt:\n"
        "    print('interrupted')\n"
    )
    out = interrupt_python(code)
    assert out.stdout.split() == ["ready", "interrupted"], out.stderr
    assert out.returncode == 0
