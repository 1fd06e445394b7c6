"""Drives a coroutine by hand, as an event loop would, for tests that look at single steps."""


def run_to_end(coro, *sends):
    """Drives `coro` with send(None) then `sends`; returns the StopIteration value."""
    try:
        coro.send(None)
        for v in sends:
            coro.send(v)
    except StopIteration as stop:
        return stop.value
    raise AssertionError("coroutine did not finish")
