"""Native generators (rt::Gen) seen from Python: iteration, send/throw/close, contextlib.contextmanager."""

import collections.abc
import contextlib
import gc
import sys

import pytest

import _rt_test as t


def test_iteration_and_send():
    log = []
    gen = t.gen_items([1, (2,), ValueError], log)
    assert isinstance(gen, collections.abc.Generator)
    assert iter(gen) is gen
    assert repr(gen).startswith("<generator object gen_items at 0x")
    with pytest.raises(TypeError, match="can't send non-None value to a just-started generator"):
        gen.send(0)
    assert next(gen) == 1
    assert gen.send("a") == (2,)
    assert gen.send("b") is ValueError
    with pytest.raises(StopIteration):
        next(gen)
    assert log == ["a", "b", "closed"]
    with pytest.raises(StopIteration):  # a finished generator keeps answering StopIteration
        gen.send(None)
    with pytest.raises(KeyError):  # ...and re-raises what is thrown into it
        gen.throw(KeyError)
    assert list(t.gen_items([], None)) == []


def test_throw_and_stop_iteration_in_body():
    gen = t.gen_raise(StopIteration("x"))
    assert next(gen) == 1
    with pytest.raises(RuntimeError, match="generator raised StopIteration") as info:
        next(gen)
    assert isinstance(info.value.__cause__, StopIteration)

    log = []
    gen = t.gen_items([1, 2], log)
    next(gen)
    with pytest.raises(ZeroDivisionError):
        gen.throw(ZeroDivisionError)
    assert log == ["closed"]


def test_close_and_collection():
    log = []
    gen = t.gen_items([1, 2], log)
    next(gen)
    assert gen.close() is None
    assert log == ["closed"]
    assert gen.close() is None

    gen = t.gen_stubborn()
    next(gen)
    with pytest.raises(RuntimeError, match="generator ignored GeneratorExit"):
        gen.close()
    assert gen.gi_suspended

    seen = []
    old = sys.unraisablehook
    sys.unraisablehook = lambda u: seen.append(str(u.exc_value))
    try:
        del gen
        gc.collect()
    finally:
        sys.unraisablehook = old
    assert seen == ["generator ignored GeneratorExit"]

    log = []
    gen = t.gen_items([1], log)
    next(gen)
    del gen
    gc.collect()
    assert log == ["closed"]


cm = contextlib.contextmanager(t.gen_cm)


def test_contextmanager_normal_exit():
    log = []
    with cm("value", log, False) as v:
        assert v == "value"
        assert log == ["enter"]
    assert log == ["enter", "exit", "closed"]


@pytest.mark.parametrize("swallow", [False, True])
@pytest.mark.parametrize("error", [ValueError("v"), KeyboardInterrupt(), StopIteration("s")], ids=repr)
def test_contextmanager_error_in_with_body(error, swallow):
    log = []
    raised = None
    try:
        with cm(None, log, swallow):
            raise error
    except BaseException as e:
        raised = e
    assert log[:2] == ["enter", type(error).__name__]
    if swallow:
        assert raised is None
        assert log == ["enter", type(error).__name__, "exit", "closed"]
    else:
        # contextmanager must see its own exception come back out of throw().
        assert raised is error
        assert log == ["enter", type(error).__name__, "closed"]
