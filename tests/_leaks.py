"""Reference and memory leak checks: an operation runs many times; the reference counts of the objects
it touches, the number of live objects of a counted type and the traced memory must stay flat."""

import gc
import sys
import tracemalloc


def live(counted_type):
    return 0 if counted_type is None else sum(1 for o in gc.get_objects() if type(o) is counted_type)


def settle():
    """Collects garbage and empties the interpreter's attribute look-up cache, which keeps the last name
    looked up in each of its few thousand slots: code that formats a new name per call (scipy's cdist
    does) fills it over tens of thousands of runs, which would read as memory kept by the operation."""
    gc.collect()
    sys._clear_internal_caches()


def assert_flat(op, watched=(), rounds=5000, slack=16 * 1024, warmup=None, batches=3, counted_type=None):
    """Fails when `op` keeps references to `watched`, keeps objects of `counted_type` alive, or keeps
    `slack` bytes or more of traced memory over `rounds` runs (well under one object per run) in
    every one of `batches` batches: a leak grows in each batch, while a one-off resize of a shared
    table (the interpreter's subclass registry, say) shows in one only."""
    # Tracing starts before the warm-up, so entries that bounded caches (typing's, pydantic's) drop
    # during the measured runs are counted as freed.
    tracemalloc.start()
    try:
        for _ in range(rounds // 10 if warmup is None else warmup):
            op()
        settle()
        refs = [sys.getrefcount(o) for o in watched]
        count = live(counted_type)
        growth = []
        for _ in range(batches):
            before = tracemalloc.get_traced_memory()[0]
            for _ in range(rounds):
                op()
            settle()
            growth.append(tracemalloc.get_traced_memory()[0] - before)
            assert [sys.getrefcount(o) for o in watched] == refs
            assert live(counted_type) == count
            if growth[-1] < slack:
                break
    finally:
        tracemalloc.stop()
    assert min(growth) < slack, f"bytes kept over {rounds} runs, per batch: {growth}"
