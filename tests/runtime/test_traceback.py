"""Traceback entries of native functions for an error caught to be logged or formatted: the same
functions in the same order as a Python implementation's traceback names, and nothing new elsewhere."""

import threading
import traceback

import pytest
from _leaks import assert_flat

import _rt_test as rt


def py_fails(message):
    raise ValueError(message)


def py_passes(fn, *args):
    return fn(*args)


def py_catches(fn, *args):
    try:
        fn(*args)
    except Exception as e:
        return e


def names(exc):
    return [frame.name for frame in traceback.extract_tb(exc.__traceback__)]


def middle():
    return rt.passes(rt.fails, "deep")


def py_middle():
    return py_passes(py_fails, "deep")


@pytest.mark.parametrize(
    "native, python",
    [
        ((rt.fails, "boom"), (py_fails, "boom")),
        ((rt.passes, rt.fails, "boom"), (py_passes, py_fails, "boom")),
        ((rt.passes, rt.passes, rt.fails, "boom"), (py_passes, py_passes, py_fails, "boom")),
        # Python frames between native ones keep their place.
        ((middle,), (py_middle,)),
        # An argument-binding error is the caller's: the function called has no entry.
        ((rt.fails,), (py_fails,)),
        ((rt.passes, rt.fails, "a", "b"), (py_passes, py_fails, "a", "b")),
    ],
)
def test_caught_error_names_the_functions_a_python_traceback_names(native, python):
    exc, expected = rt.catches(*native), py_catches(*python)
    assert type(exc) is type(expected)
    strip = {"py_catches": "catches", "py_passes": "passes", "py_fails": "fails", "py_middle": "middle"}
    assert names(exc) == [strip.get(n, n) for n in names(expected)]


def test_entries_name_the_file_and_line_of_the_functions_code():
    exc = rt.catches(rt.passes, rt.fails, "boom")
    frames = traceback.extract_tb(exc.__traceback__)
    assert [(f.filename, f.lineno) for f in frames] == [(rt.__file__, 1), (rt.__file__, 1), (rt.__file__, 7)]
    assert rt.fails.__code__.co_filename == rt.__file__ and rt.fails.__code__.co_firstlineno == 7
    assert exc.__traceback__.tb_frame.f_globals is vars(rt)
    assert "".join(traceback.format_exception(exc)) == (
        "Traceback (most recent call last):\n"
        f'  File "{rt.__file__}", line 1, in catches\n'
        f'  File "{rt.__file__}", line 1, in passes\n'
        f'  File "{rt.__file__}", line 7, in fails\n'
        "ValueError: boom\n"
    )
    assert rt.catches(rt.passes, len, "ab") is None


def test_entries_are_the_functions_own_code_whatever_the_module_says_now(monkeypatch):
    # Each entry runs the function's __code__, made once: its file stays the one the code names (the
    # module's __file__, or "<native>" without one) when the module's __file__ goes away later.
    monkeypatch.delitem(vars(rt), "__file__")
    exc = rt.catches(rt.passes, rt.fails, "boom")
    entries = []
    tb = exc.__traceback__
    while tb is not None:
        entries.append(tb.tb_frame.f_code)
        tb = tb.tb_next
    assert entries == [rt.catches.__code__, rt.passes.__code__, rt.fails.__code__]
    assert all(code is fn.__code__ for code, fn in zip(entries, (rt.catches, rt.passes, rt.fails)))
    assert [(f.filename, f.lineno, f.name) for f in traceback.extract_tb(exc.__traceback__)] == [
        (fn.__code__.co_filename, fn.__code__.co_firstlineno, fn.__name__) for fn in (rt.catches, rt.passes, rt.fails)
    ]


def test_errors_not_caught_under_traced_get_nothing_new():
    def untraced():
        with pytest.raises(ValueError) as info:
            rt.passes(rt.passes, rt.fails, "plain")
        return names(info.value)

    assert untraced() == ["untraced"]
    # The scope ends with the call, whether it caught an error or not, nested calls included.
    assert rt.catches(rt.catches, rt.passes, rt.fails, "nested") is None
    assert rt.catches(rt.fails, "caught") is not None
    assert untraced() == ["untraced"]


def test_scope_belongs_to_its_thread():
    elsewhere = []

    def other_thread():
        try:
            rt.passes(rt.fails, "elsewhere")
        except ValueError as e:
            elsewhere.append(names(e))

    def body():
        thread = threading.Thread(target=other_thread)
        thread.start()
        thread.join()
        raise KeyError("here")

    exc = rt.catches(body)
    assert isinstance(exc, KeyError) and names(exc) == ["catches", "body"]
    assert elsewhere == [["other_thread"]]


def test_entries_leak_nothing():
    assert_flat(lambda: rt.catches(rt.passes, rt.fails, "x"), watched=(rt.fails, rt.passes, vars(rt)))
