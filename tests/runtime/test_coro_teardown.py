"""A send that comes in while a native frame is torn down: the destructors of the frame's parameters run
Python code (`__del__`), which may send into the very object whose frame is going. The object has left
its running or created state before any of that runs, so the send is refused as the interpreter
refuses it for a finished coroutine or generator, for every way a frame ends."""

import gc
import warnings

import pytest

import _rt_test as t


def send_into(c):
    """What a send into `c` gives."""
    try:
        if hasattr(c, "asend"):
            c.asend(None).send(None)
        else:
            c.send(None)
    except BaseException as e:
        return f"{type(e).__name__}: {e}"
    return "ran"


class Arg:
    """A parameter whose finalizer sends into the object it was passed to (found through `holder`)."""

    def __init__(self, holder, log):
        self.holder, self.log = holder, log

    def __await__(self):
        return iter(())

    def __iter__(self):
        return iter(())

    def __del__(self):
        c = self.holder.get("c")
        if c is not None:
            self.log.append(send_into(c))


async def plain_coroutine(awaitable, value):
    await awaitable
    return value


async def plain_async_generator(awaitable, value):
    await awaitable
    yield value


def plain_generator(items, log):
    for item in list(items):
        yield item


# Each native kind beside the plain-Python function that does the same with its argument.
KINDS = {
    "coroutine": (lambda arg: t.hold_await(arg, None), lambda arg: plain_coroutine(arg, None)),
    "async generator": (lambda arg: t.hold_agen(arg, None), lambda arg: plain_async_generator(arg, None)),
    "generator": (lambda arg: t.gen_items(arg, None), lambda arg: plain_generator(arg, None)),
}


def close(c):
    if hasattr(c, "aclose"):
        with pytest.raises(StopIteration):
            c.aclose().send(None)
    else:
        c.close()


def throw_in(c):
    with pytest.raises(ValueError, match="x"):
        if hasattr(c, "athrow"):
            c.athrow(ValueError("x")).send(None)
        else:
            c.throw(ValueError("x"))


def run_to_end(c):
    # The body awaits (or iterates) the argument, which finishes at once; the frame ends with it.
    step = c.asend(None) if hasattr(c, "asend") else c
    try:
        step.send(None)
    except StopIteration:
        pass
    if hasattr(c, "asend"):
        with pytest.raises(StopAsyncIteration):
            c.asend(None).send(None)


ENDS = {"closed before it started": close, "thrown into before it started": throw_in, "run to its end": run_to_end}


def end_with_arg(make, end):
    holder, log = {}, []
    c = holder["c"] = make(Arg(holder, log))
    ENDS[end](c)
    holder.clear()
    return log, c


@pytest.mark.parametrize("end", ENDS)
@pytest.mark.parametrize("kind", KINDS)
def test_send_while_the_frame_is_torn_down(kind, end):
    native, plain = KINDS[kind]
    log, c = end_with_arg(native, end)
    expected, plain_c = end_with_arg(plain, end)
    if not expected:
        # The interpreter keeps an unstarted frame's arguments until the object goes; ours go at once,
        # and the send is refused as a send into the finished object is.
        expected = [send_into(plain_c)]
    assert log == expected


@pytest.mark.parametrize("kind", KINDS)
def test_send_while_an_unstarted_object_is_collected(kind):
    """Dropped in a cycle through its own argument, as at interpreter exit: finalized, then freed."""
    logs = []
    for make in KINDS[kind]:
        holder, log = {}, []
        holder["c"] = make(Arg(holder, log))
        del holder
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", RuntimeWarning)  # a coroutine never awaited
            gc.collect()
        logs.append(log)
    assert logs[0] == logs[1]


class SendsWhenReleased:
    """What an awaitable hands to `await`: an iterator that yields forever and, when released, sends into
    the coroutine found through `holder`."""

    def __init__(self, holder, log):
        self.holder, self.log = holder, log

    def __iter__(self):
        return self

    def __next__(self):
        return "tick"

    def __del__(self):
        c = self.holder.get("c")
        if c is not None:
            self.log.append(send_into(c))


class AwaitsReleased:
    def __init__(self, holder, log):
        self.holder, self.log = holder, log

    def __await__(self):
        return SendsWhenReleased(self.holder, self.log)


async def plain_guarded(awaitable, log):
    try:
        value = await awaitable
        log.append("after")
        return value
    finally:
        log.append("cleanup")


def test_send_while_close_releases_what_the_frame_awaits():
    """close() of a coroutine suspended in an await: what it awaits is released while the frame still
    counts as running, as the interpreter releases it while unwinding, so a send from its finalizer is
    refused and the body is not resumed in the middle of close()."""
    logs = []
    for make in (t.guarded, plain_guarded):
        holder, log = {}, []
        c = holder["c"] = make(AwaitsReleased(holder, log), log)
        assert c.send(None) == "tick"
        try:
            log.append(f"close: {c.close()!r}")
        except BaseException as e:
            log.append(f"close: {type(e).__name__}: {e}")
        holder.clear()
        logs.append(log)
    assert logs[0] == logs[1]
