"""Native bodies under C-stack switching: greenlet switches stacks inside a step, so a body may go on while
other bodies' steps are parked on other stacks, and those steps end in any order. Whatever the
interleaving, a suspended frame shows the collector exactly the references it holds: nothing a body has
released, and nothing is written outside a live frame."""

import gc
import pathlib
import types
import weakref

import greenlet
import pytest

import _rt_test as t
from _subprocess import run_python

# greenlet copies stacks in and out, which stack instrumentation cannot follow: the sanitizer suite runs
# this file against a build of the test extension without it.
pytestmark = pytest.mark.skipif(t.stack_sanitized, reason="needs a build without stack instrumentation")


class Marker:
    pass


@types.coroutine
def pause(value=None):
    return (yield value)


async def ready(value=None):
    return value


class Switch:
    """Awaiting it switches to `to` (another greenlet) first; once switched back, it finishes, or with
    `then_pause` parks the awaiting body."""

    def __init__(self, to, then_pause=False):
        self.to, self.then_pause = to, then_pause

    def __await__(self):
        self.to.switch()
        if self.then_pause:
            yield
        return "switched"


class AsyncCM:
    def __init__(self, enter, exit_):
        self.enter, self.exit_ = enter, exit_

    def __aenter__(self):
        return self.enter()

    def __aexit__(self, *exc):
        return self.exit_()


class Released:
    """Objects a body drops while another body's step is parked: none may still be shown to the collector."""

    def __init__(self):
        self.refs = []

    def __call__(self, obj):
        self.refs.append((id(obj), weakref.ref(obj)))
        return obj

    def check(self, *frames):
        shown = {id(r) for f in frames for r in gc.get_referents(f)}
        dead = {i for i, ref in self.refs if ref() is None}
        assert dead, "the scenario released nothing"
        assert not shown & dead
        gc.collect()


def drive(c):
    try:
        c.send(None)
    except StopIteration:
        pass


def park_body(marker, to, then_pause=False):
    """A greenlet whose body Y (holding `marker`) switches to `to` from inside its await."""
    y = t.hold_await(Switch(to, then_pause), marker)
    g = greenlet.greenlet(lambda: drive(y))
    return g, y


def switch_back_from_another_body(released):
    # Y parks in g; X's await switches to g, which finishes Y's step and comes back to X.
    main = greenlet.getcurrent()
    g, _ = park_body(Marker(), main)
    g.switch()
    x = t.with_async(AsyncCM(ready, pause), lambda v: released(Switch(g)))
    x.send(None)
    released.check(x)
    assert g.dead


def other_greenlet_killed_later(released):
    # X's await starts g, whose body Y switches back to X; X is closed, then g is killed, unwinding Y.
    main = greenlet.getcurrent()
    g, y = park_body(Marker(), main)
    x = t.with_async(AsyncCM(ready, pause), lambda v: released(Switch(g)))
    x.send(None)
    live = t.hold_await(pause(), Marker())
    live.send(None)
    x.close()
    g.throw()  # GreenletExit into Y's await
    assert g.dead and not y.cr_running
    # New frames may take the closed ones' memory: nothing may mark into it through a stale window.
    for _ in range(3):
        c = t.hold_native(pause(), released(Marker()))
        c.send(None)
        c.close()
    released.check(live)


def several_greenlets_each_in_a_body(released):
    # Y1 and Y2 park in g1 and g2; X resumes them in the order they began, so steps end out of order.
    main = greenlet.getcurrent()
    g1, _ = park_body(Marker(), main)
    g2, _ = park_body(Marker(), main)
    g1.switch()
    g2.switch()
    x = t.with_async(AsyncCM(lambda: released(Switch(g1)), pause), lambda v: released(Switch(g2)))
    x.send(None)
    released.check(x)
    assert g1.dead and g2.dead


def body_resumed_on_another_stack_suspends(released):
    # Y's body goes on in g after X switched there, and parks at a real suspension holding its marker.
    main = greenlet.getcurrent()
    marker = Marker()
    g, y = park_body(marker, main, then_pause=True)
    g.switch()
    x = t.with_async(AsyncCM(ready, pause), lambda v: released(Switch(g)))
    x.send(None)
    assert y.cr_suspended and marker in gc.get_referents(y)
    released.check(x, y)
    drive(y)


def many_bodies_parked_on_other_stacks(released):
    # More steps are parked on other stacks than a reference searches: the first body, resumed last,
    # builds and drops references out of its window's reach, then suspends; it shows nothing released.
    main = greenlet.getcurrent()
    parked = []
    for _ in range(12):
        x = t.with_async(AsyncCM(ready, pause), lambda v: released(Switch(main)))
        g = greenlet.greenlet(lambda x=x: x.send(None))
        g.switch()
        parked.append((g, x))
    for g, x in parked:
        g.switch()  # each resumes its body, which suspends at the exit's pause
        assert x.cr_suspended
    released.check(*(x for _, x in parked))
    for _, x in parked:
        x.close()


@pytest.mark.parametrize(
    "pattern",
    [
        switch_back_from_another_body,
        other_greenlet_killed_later,
        several_greenlets_each_in_a_body,
        body_resumed_on_another_stack_suspends,
        many_bodies_parked_on_other_stacks,
    ],
    ids=lambda f: f.__name__,
)
def test_switching_stacks_between_bodies(pattern):
    pattern(Released())
    gc.collect()


def test_step_begun_before_a_frame_ends_while_its_parameters_are_copied():
    """A parameter whose copy into a new frame runs Python code, which switches to a greenlet where a
    step begun before the frame was made ends (its window, covered by the new frame's, leaves the
    list): the new frame still marks its own words, and every window is where the list says, so the
    frames made and collected after it are walked right. In a fresh interpreter: a stray write crashes."""
    run_python(
        """
        import gc, sys, types, weakref
        sys.path.insert(0, %r)
        import greenlet
        import _rt_test as t

        class Marker:
            pass

        @types.coroutine
        def pause():
            yield

        class Switch:
            def __init__(self, to):
                self.to = to
            def __await__(self):
                self.to.switch()
                return "switched"
                yield

        def drive(c):
            try:
                c.send(None)
            except StopIteration:
                pass

        main = greenlet.getcurrent()
        y = t.hold_await(Switch(main), Marker())
        g = greenlet.greenlet(lambda: drive(y))
        g.switch()  # Y's step parks in g, its window first in the list
        marker = Marker()
        c = t.moved_param(g.switch, marker)  # the copy resumes g, where Y's step ends
        assert g.dead
        assert marker in gc.get_referents(c)
        for _ in range(3):
            held = Marker()
            gone = weakref.ref(held)
            h = t.hold_native(pause(), held)
            h.send(None)
            held.h = h
            del held, h
            gc.collect()
            assert gone() is None
        try:
            c.send(None)
        except StopIteration as stop:
            assert stop.value is marker
        """
        % str(pathlib.Path(t.__file__).parent)
    )
