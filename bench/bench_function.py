"""Native function calls against Python function calls of the same signature and body."""

import inspect
import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "build" / "rt-test"))
import _rt_test as rt  # noqa: E402
from _report import per_call, report  # noqa: E402

EMPTY = inspect.Parameter.empty


def native_of(py):
    """A native function declared like `py`, whose body returns its first argument."""
    params = [(p.name, p.kind.value, p.default, EMPTY) for p in inspect.signature(py).parameters.values()]
    return rt.make_function(py.__qualname__, params, impl="first")


def positional(a, b, c):
    return a


def defaults(a, b=None, c=None):
    return a


def keywords(a, b=None, *, c=None):
    return a


def collect(a, *args, **kwargs):
    return a


class PyHolder:
    def method(self, x):
        return self


class NativeHolder:
    method = native_of(PyHolder.method)


CASES = [
    ("positional f(1, 2, 3)", positional, "f(1, 2, 3)"),
    ("defaults f(1)", defaults, "f(1)"),
    ("keywords f(1, b=2, c=3)", keywords, "f(1, b=2, c=3)"),
    ("collect f(1, 2, 3, x=4)", collect, "f(1, 2, 3, x=4)"),
]


def main():
    for name, py, stmt in CASES:
        native = native_of(py)
        report(name, per_call(stmt, 500_000, {"f": native}), per_call(stmt, 500_000, {"f": py}))
    report(
        "bound method obj.method(1)",
        per_call("obj.method(1)", 500_000, {"obj": NativeHolder()}),
        per_call("obj.method(1)", 500_000, {"obj": PyHolder()}),
    )


if __name__ == "__main__":
    main()
