"""One scenario run twice: against a native object in a fresh interpreter, where a crash fails the test
instead of ending the run, and against its plain-Python twin here.

A scenario is Python source defining `run(impl)`; what it returns (or raises) is its outcome."""

import ast
import pathlib
import textwrap

from _subprocess import run_python

_TESTS = str(pathlib.Path(__file__).resolve().parent)


def outcome(call):
    """What a call gives, comparable across interpreters: its result's repr, or its exception's type and
    text."""
    try:
        return "ok", repr(call())
    except Exception as e:
        return type(e).__name__, str(e)


def native_outcome(source, native):
    """`run(native)` in a fresh interpreter; `native` is "module:name", or a name `source` defines."""
    module, _, name = native.rpartition(":")
    script = textwrap.dedent(source) + textwrap.dedent(f"""
        {f"from {module} import {name}" if module else ""}
        from _fresh_twin import outcome as _outcome
        print(repr(_outcome(lambda: run({name}))))
    """)
    proc = run_python(script, path=[_TESTS])
    return ast.literal_eval(proc.stdout.strip().splitlines()[-1])


def python_outcome(source, twin):
    """`run(twin)` here."""
    namespace = {}
    exec(textwrap.dedent(source), namespace)
    return outcome(lambda: namespace["run"](twin))
