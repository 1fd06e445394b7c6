"""What a native function keeps for itself while it runs Python code, checked in a fresh interpreter.

Python code can reach every list and tuple the collector tracks through `gc.get_objects()`. A script's
callback (a `__format__`, `__hash__`, property, signal handler...) calls `sweep()`, which walks the heap as
a debugging tool may: it empties every list it may and reads every tuple. A list the function used as its
own scratch then loses its items, and a tuple made before its items hands on an empty slot."""

import gc
import os

_TESTS = os.path.dirname(os.path.abspath(__file__))
_spared = set()


def spare_existing():
    """Spares every list there is now (the interpreter's, the script's so far) from later sweeps."""
    _spared.update(id(o) for o in gc.get_objects() if type(o) is list)


def sweep(which=lambda o: True, keep=()):
    """Empties every list `which` picks, save those spared or in `keep`, and reads every tuple."""
    objs = gc.get_objects()
    for o in objs:
        if type(o) is list:
            if o is not objs and which(o) and id(o) not in _spared and not any(o is k for k in keep):
                o.clear()
        elif type(o) is tuple:
            for x in o:
                type(x)


class Swept:
    """An iterable of `items` that sweeps before giving each: a pair or rule of the caller's own."""

    def __init__(self, *items):
        self.items = items

    def __iter__(self):
        for item in self.items:
            sweep()
            yield item


def run_swept(script):
    """Runs `script` in a fresh interpreter that can import this module: the finished process."""
    from _subprocess import run_python

    return run_python(script, check=False, path=[_TESTS])
