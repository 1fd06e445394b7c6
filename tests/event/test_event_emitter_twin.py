"""EventEmitter beside its plain-Python equivalent, with objects that run Python code in the middle of
an emit: a key met by an attribute look-up whose comparison changes a class or replaces a dict, a signal
handler that empties the list being walked, a finalizer, an instance test. Each case runs in a fresh
interpreter, so a crash fails it."""

import os
import pathlib

import pytest

from _subprocess import run_python

HERE = str(pathlib.Path(__file__).resolve().parent)


@pytest.mark.parametrize(
    "case, outcome",
    [
        # Reading `handler.name` makes the class's emit another function and frees the old one.
        ("name_lookup_replaces_emit", [("new emit", "v")]),
        # ... or a property, whose function is then called with the event.
        ("name_lookup_makes_emit_a_property", [("via property", "v")]),
        # Reading `self.severity` gives the class a `hooks` property: its hook runs.
        ("severity_lookup_gives_the_class_hooks", [("hook", "v"), ("emit", "instance", "v")]),
        # Reading `self.hooks` gives the class a `handlers` property: its handlers get the event.
        ("hooks_lookup_gives_the_class_handlers", [("emit", "property", "v")]),
        # Reading `self.severity` replaces the emitter's dict: `hooks` is read from the new one.
        ("severity_lookup_replaces_the_instance_dict", [("hook", "v"), ("emit", "h", "v")]),
        # A signal handler empties `handlers` during the walk: the loop ends there.
        ("signal_handler_clears_the_handlers", [("left", 0)]),
        # The caller's `disabled_handlers` lives until the emit ends, as the frame of an `async def` keeps it.
        ("disabled_names_outlive_the_walk", [("emit", "a", "v"), ("emit", "b", "v"), "names released"]),
        # `stream()` looks its StreamEventHandler up for each handler, as a comprehension does.
        (
            "stream_class_looked_up_for_each_handler",
            ["The event emitter must have exactly one stream handler. Found 0 instances."],
        ),
    ],
)
def test_emit_with_python_code_mid_way_matches_plain_python(case, outcome):
    proc = run_python(
        f"""
        import sys
        sys.path[:0] = [{HERE!r}, {os.path.dirname(HERE)!r}]
        import _emitter_twin
        _emitter_twin.main({case!r})
        """,
        check=False,
    )
    assert proc.returncode == 0, proc.stderr
    twin, native = proc.stdout.splitlines()
    assert twin == repr(outcome)
    assert native == twin
