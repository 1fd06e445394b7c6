"""DynamicComponent and its cache keys against callers' objects that change things while they are read.

Every case runs the native code beside a few lines of Python doing what it does (the twin) and expects
the same outcome. Cases that could crash the process run in a fresh interpreter."""

import asyncio
import textwrap
from collections import OrderedDict

import pytest

from tavo_core.schema import Component, DynamicComponent, Lazy, main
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


# ---- the invocation ----------------------------------------------------------------------------------


class Inner(Component):
    def __init__(self, **kwargs):
        self.kwargs = kwargs

    @main
    async def go(self, **kwargs):
        return sorted(kwargs)


async def twin_run(self, **kwargs):
    resolved, consumed = await self._resolve_init_kwargs(kwargs)
    inner = await self._resolve_or_create_inner_component(resolved)
    forwarded = {key: value for key, value in kwargs.items() if key not in consumed}
    return await inner.run(**forwarded)


def grow(arguments):
    arguments["late"] = 1


def swap(arguments):
    del arguments["a"]
    arguments["z"] = 1


@pytest.mark.parametrize(
    ("change", "message"),
    [(grow, "dictionary changed size during iteration"), (swap, "dictionary keys changed during iteration")],
)
def test_invocation_arguments_changed_while_they_are_forwarded(change, message):
    # The consumed names' membership test changes the invocation's arguments, which the bindings saw.
    class Changing(DynamicComponent):
        async def _resolve_init_kwargs(self, runtime_kwargs):
            class Consumed(set):
                fired = False

                def __contains__(self, key):
                    if not Consumed.fired:
                        Consumed.fired = True
                        change(runtime_kwargs)
                    return set.__contains__(self, key)

            return {}, Consumed()

    async def outcome_of(call):
        try:
            return await call
        except RuntimeError as exc:
            return str(exc)

    wrapper = Changing(Inner)
    assert asyncio.run(outcome_of(twin_run(wrapper, a=1))) == message
    assert asyncio.run(outcome_of(wrapper.run(a=1))) == message


async def twin_resolve_or_create(self, resolved_init_kwargs):
    if not self._cache_instances:
        return self._build_inner_component(resolved_init_kwargs)
    cache_key = self._build_cache_key(resolved_init_kwargs)
    if cache_key is None:
        return self._build_inner_component(resolved_init_kwargs)
    cache_lock = await self._get_cache_lock(cache_key)
    try:
        async with cache_lock:
            cached_component = self._instance_cache.get(cache_key)
            if cached_component is not None:
                self._instance_cache.move_to_end(cache_key)
                return cached_component
            component = self._build_inner_component(resolved_init_kwargs)
            self._instance_cache[cache_key] = component
            self._instance_cache.move_to_end(cache_key)
            if self._cache_size is not None and len(self._instance_cache) > self._cache_size:
                self._instance_cache.popitem(last=False)
            return component
    finally:
        await self._cleanup_cache_lock(cache_key, cache_lock)


class Twin(DynamicComponent):
    _resolve_or_create_inner_component = twin_resolve_or_create

    async def _get_cache_lock(self, cache_key):
        async with self._cache_locks_guard:
            lock = self._cache_locks.get(cache_key)
            if lock is None:
                lock = asyncio.Lock()
                self._cache_locks[cache_key] = lock
            return lock

    async def _cleanup_cache_lock(self, cache_key, cache_lock):
        async with self._cache_locks_guard:
            if self._cache_locks.get(cache_key) is cache_lock and not cache_lock.locked():
                self._cache_locks.pop(cache_key, None)


class Flushing(Component):
    """Its construction empties the wrapper's instance cache by replacing it, as a reset would."""

    wrapper = None

    def __init__(self, **kwargs):
        Flushing.wrapper._instance_cache = OrderedDict()

    @main
    async def go(self):
        return None


class Key(str):
    """A constructor argument whose hash, asked for the first time, gives the wrapper a new lock table."""

    wrapper = None

    def __hash__(self):
        if Key.wrapper is not None:
            Key.wrapper, wrapper = None, Key.wrapper
            wrapper._cache_locks = {}
        return str.__hash__(self)


def cache_after_build(cls):
    wrapper = cls(Flushing, cache_instances=True)
    Flushing.wrapper = wrapper
    old = wrapper._instance_cache
    asyncio.run(wrapper.run())
    return len(old), len(wrapper._instance_cache)


def locks_after_key_hash(cls):
    wrapper = cls(Inner, {"k": Key("v")}, cache_instances=True)
    old = wrapper._cache_locks
    Key.wrapper = wrapper
    asyncio.run(wrapper.run())
    return len(old), len(wrapper._cache_locks)


@pytest.mark.parametrize(
    ("scenario", "expected"),
    [(cache_after_build, (0, 1)), (locks_after_key_hash, (0, 0))],
    ids=["the build replaces the instance cache", "a key's hash replaces the lock table"],
)
def test_cache_tables_are_read_where_they_are_used(scenario, expected):
    assert scenario(Twin) == expected
    assert scenario(DynamicComponent) == expected


# ---- the bindings ------------------------------------------------------------------------------------

# Each script empties every list holding a binding's name while the name is in use, so that the name
# lives on only where the resolution holds it; the twin holds it as a loop variable does.
BINDING_CASES = {
    "a name's hash in a list of argument names": (
        """
        import asyncio, gc
        from tavo_core.schema import Lazy

        class Name(str):
            armed = False

            def __hash__(self):
                if Name.armed:
                    Name.armed = False
                    for holder in gc.get_referrers(self):
                        if type(holder) is list:
                            holder.clear()
                return str.__hash__(self)

        async def twin(self, runtime_kwargs):
            names = list(self._arg_name)
            missing = [name for name in names if name not in runtime_kwargs]
            if missing:
                raise ValueError(f"Missing required runtime binding: {missing}")
            return self._fn(**{name: runtime_kwargs[name] for name in names}), set(names)

        def run(resolve):
            binding = Lazy.resolver(lambda **kw: kw, arg_name=[Name("tenant_id")])
            Name.armed = True
            try:
                return repr(asyncio.run(resolve(binding, {"region": 1})))
            except ValueError as exc:
                return str(exc)

        print(run(Lazy.resolve))
        print(run(twin))
        """,
        "Missing required runtime binding: ['tenant_id']",
    ),
    "the gather's results read through an iterator": (
        """
        import asyncio, gc, types
        from tavo_core.schema import Component, DynamicComponent, Lazy, main
        from tavo_core.schema import dynamic_component as dc

        class Inner(Component):
            @main
            async def go(self):
                return None

        class Results:
            def __init__(self, wrapper, coros):
                self.wrapper, self.coros = wrapper, list(coros)

            def __iter__(self):
                return self

            def __next__(self):
                if not self.coros:
                    raise StopIteration
                try:
                    self.coros.pop(0).send(None)
                except StopIteration as done:
                    value = done.value
                name = next(iter(self.wrapper._init_kwargs))
                self.wrapper._init_kwargs.clear()
                for holder in gc.get_referrers(name):
                    if type(holder) is list:
                        holder.clear()
                return value

        async def twin(self, runtime_kwargs):
            resolved, consumed, pending = {}, set(), []
            for name, value in self._init_kwargs.items():
                if isinstance(value, Lazy):
                    pending.append((name, value.resolve(runtime_kwargs)))
                else:
                    resolved[name] = value
            if pending:
                results = await dc.asyncio.gather(*(coro for _, coro in pending))
                for (name, _), (value, names) in zip(pending, results):
                    resolved[name] = value
                    consumed.update(names)
            return resolved, consumed

        def run(resolve):
            name = "".join(["na", "me"])  # made now: no code object keeps it
            wrapper = DynamicComponent(Inner, {name: Lazy.resolver(lambda p: p, arg_name="p")})
            del name

            async def gather(*coros):
                return Results(wrapper, coros)

            dc.asyncio = types.SimpleNamespace(gather=gather)
            try:
                return repr(asyncio.run(resolve(wrapper, {"p": 1})))
            finally:
                dc.asyncio = asyncio

        print(run(DynamicComponent._resolve_init_kwargs))
        print(run(twin))
        """,
        "({'name': 1}, {'p'})",
    ),
}


@pytest.mark.parametrize(("code", "expected"), BINDING_CASES.values(), ids=BINDING_CASES.keys())
def test_binding_names_are_held_while_the_callers_code_runs(code, expected):
    proc = run_python(code, check=False)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split("\n")[:2] == [expected, expected]
