"""DynamicComponent and its cache keys against callers' objects that change things while they are read.

Every case runs the native code beside a few lines of Python doing what it does (the twin) and expects
the same outcome. Cases that could crash the process run in a fresh interpreter."""

import textwrap

import pytest

from tavo_core.schema.dynamic_component import _canonicalize_for_cache

from _subprocess import run_python

# The canonical form as plain Python: enough of it for strings, lists and dicts of them.
TWIN = '''
TWIN_UNSAFE = object()
TAGS = {type(None): 0, bool: 1, int: 2, float: 3, str: 4, bytes: 5}


def twin_sort_key(value):
    tag = TAGS.get(type(value))
    if tag is not None:
        return (tag, "none" if value is None else value)
    label, payload = value
    if label == "dict":
        return (6, label, tuple((twin_sort_key(k), twin_sort_key(v)) for k, v in payload))
    return (6, label, tuple(twin_sort_key(item) for item in payload))


def twin_canonicalize(value):
    if value is None or isinstance(value, (bool, int, float, str, bytes)):
        return value
    if isinstance(value, list):
        items = tuple(twin_canonicalize(item) for item in value)
        return TWIN_UNSAFE if any(item is TWIN_UNSAFE for item in items) else ("list", items)
    if isinstance(value, dict):
        pairs = []
        for key, item in value.items():
            pair = (twin_canonicalize(key), twin_canonicalize(item))
            if pair[0] is TWIN_UNSAFE or pair[1] is TWIN_UNSAFE:
                return TWIN_UNSAFE
            pairs.append(pair)
        pairs.sort(key=lambda pair: twin_sort_key(pair[0]))
        return ("dict", tuple(pairs))
    return TWIN_UNSAFE


def outcome(fn, *args):
    try:
        return fn(*args)
    except Exception as exc:
        return (type(exc).__name__, str(exc))
'''
exec(TWIN)


# ---- the cache key walk ------------------------------------------------------------------------------

# A signal handler empties the container while the walk is in the middle of it.
SIGNAL_CASES = {
    "dict emptied": (
        "{f'k{i}': [f'v{i}', [i]] for i in range(300_000)}",
        "('RuntimeError', 'dictionary changed size during iteration')",
    ),
    "list emptied": ("[[i] for i in range(300_000)]", "'a shorter list'"),
}


@pytest.mark.parametrize(("make", "expected"), SIGNAL_CASES.values(), ids=SIGNAL_CASES.keys())
def test_a_signal_handler_empties_what_the_key_walk_reads(make, expected):
    code = TWIN + textwrap.dedent(f"""
        import signal
        from tavo_core.schema.dynamic_component import _canonicalize_for_cache

        def under_timer(fn):
            value = {make}
            full = len(value)

            def handler(signum, frame):
                value.clear()

            old = signal.signal(signal.SIGALRM, handler)
            signal.setitimer(signal.ITIMER_REAL, 0.02)
            try:
                result = outcome(fn, value)
            finally:
                signal.setitimer(signal.ITIMER_REAL, 0)
                signal.signal(signal.SIGALRM, old)
            if result[0] == "list" and 0 < len(result[1]) < full:
                if result[1] == tuple(("list", (i,)) for i in range(len(result[1]))):
                    return "a shorter list"
            return result

        print(repr(under_timer(_canonicalize_for_cache)))
        print(repr(under_timer(twin_canonicalize)))
    """)
    proc = run_python(code, check=False, timeout=120)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split("\n")[:2] == [expected, expected]


def test_keys_changed_under_the_key_walk_at_the_same_size():
    # An element's __class__ swaps a key that was walked for a new one: the size stays, the keys do not.
    def run(fn):
        value = {}

        class Swapping:
            fired = False

            @property
            def __class__(self):
                if not Swapping.fired:
                    Swapping.fired = True
                    del value["a"]
                    value["z"] = 1
                return int

        value["a"] = Swapping()
        return outcome(fn, value)

    expected = ("RuntimeError", "dictionary keys changed during iteration")
    assert run(twin_canonicalize) == expected
    assert run(_canonicalize_for_cache) == expected
