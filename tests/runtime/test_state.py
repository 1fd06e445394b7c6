"""Typed native state: fields read by name, references seen and cleared by the cycle collector."""

import gc
import weakref

import _rt_test as rt


class Payload:
    pass


def test_fields_are_read_by_name_and_kept_between_calls():
    payload = Payload()
    get = rt.hold(payload, 1, 2, 3)
    assert get() == (payload, 1, 3)
    assert get() == (payload, 2, 3)


def test_state_is_freed_with_its_function():
    payload = Payload()
    ref = weakref.ref(payload)
    get = rt.hold(payload)
    del payload, get
    assert ref() is None


def test_cycle_through_state_is_collected():
    # The state holds an object that holds the function: only the collector can free them.
    payload, extra = Payload(), Payload()
    get = rt.hold(payload, extra)
    payload.get = extra.get = get
    refs = [weakref.ref(payload), weakref.ref(extra)]
    del payload, extra, get
    gc.collect()
    assert [r() for r in refs] == [None, None]


def test_a_state_is_told_from_other_states_and_objects():
    value = object()
    held, cell = rt.held_state(value)
    assert rt.held_value(held) is value
    for other in (cell, object(), None, 0x4141 << 30):
        assert rt.held_value(other) == "not held"
