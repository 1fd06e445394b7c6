"""Cache keys, DynamicComponent and Messenger against plain-Python twins of the same algorithms.

The twins derive from the same native Component as the measured classes, so a run's own machinery
(span, markers, main-method call) costs both sides alike and the ratios show the code of this module.

Cases:
  K1 cache key of 5 primitive keyword arguments;
  K2 cache key of a 200-entry nested dictionary with lists and sets;
  D1 a caching DynamicComponent hit with 4 literal arguments (a list and a dict among them);
  D2 the same with 3 runtime Lazy bindings (one asyncio.gather per invocation);
  M1 Messenger.send_message with a 2-placeholder template into a no-op handler.
Then a memory check over 100k cached invocations.
"""

import asyncio
import gc
import inspect
import logging
import re
import sys
import time
import tracemalloc
from collections import OrderedDict

sys.path.insert(0, __import__("os").path.dirname(__file__))
from _report import report  # noqa: E402

from tavo_core.event import EventEmitter, Messenger  # noqa: E402
from tavo_core.event.handler.event_handler import BaseEventHandler  # noqa: E402
from tavo_core.logging import LoggerManager  # noqa: E402
from tavo_core.schema import Component, DynamicComponent, Event, Lazy, main  # noqa: E402
from tavo_core.schema.dynamic_component import _canonicalize_for_cache  # noqa: E402

# ---- the twin: cache-key canonicalisation --------------------------------------------------------

_UNSAFE = object()
_PAIR_SIZE = 2
_PRIMITIVE_SORT_TAGS = {type(None): 0, bool: 1, int: 2, float: 3, str: 4, bytes: 5}


def py_canonicalize(value):
    if value is None or isinstance(value, (bool, int, float, str, bytes)):
        return value
    if isinstance(value, tuple):
        return py_canonicalize_sequence(value, "tuple")
    if isinstance(value, list):
        return py_canonicalize_sequence(value, "list")
    if isinstance(value, (set, frozenset)):
        return py_canonicalize_set_like(value)
    if isinstance(value, dict):
        return py_canonicalize_dict(value)
    return _UNSAFE


def py_canonicalize_sequence(value, tag):
    items = tuple(py_canonicalize(item) for item in value)
    if any(item is _UNSAFE for item in items):
        return _UNSAFE
    return (tag, items)


def py_canonicalize_set_like(value):
    items = tuple(py_canonicalize(item) for item in value)
    if any(item is _UNSAFE for item in items):
        return _UNSAFE
    return ("set", tuple(sorted(items, key=py_sort_key)))


def py_canonicalize_dict(value):
    pairs = []
    for key, item in value.items():
        canonical_key = py_canonicalize(key)
        canonical_value = py_canonicalize(item)
        if canonical_key is _UNSAFE or canonical_value is _UNSAFE:
            return _UNSAFE
        pairs.append((canonical_key, canonical_value))
    pairs.sort(key=lambda pair: py_sort_key(pair[0]))
    return ("dict", tuple(pairs))


def py_sort_key(value):
    tag = _PRIMITIVE_SORT_TAGS.get(type(value))
    if tag is not None:
        return (tag, "none") if value is None else (tag, value)
    if not isinstance(value, tuple):
        raise TypeError("Unsupported canonical value type")
    if len(value) == _PAIR_SIZE and isinstance(value[0], str) and value[0] in {"tuple", "set", "list", "dict"}:
        tag, payload = value
        if not isinstance(payload, tuple):
            raise TypeError("Unsupported canonical payload shape")
        if tag == "dict":
            pairs = tuple(
                (py_sort_key(pair[0]), py_sort_key(pair[1]))
                for pair in payload
                if isinstance(pair, tuple) and len(pair) == _PAIR_SIZE
            )
            if len(pairs) != len(payload):
                raise TypeError("Unsupported canonical dict pair shape")
            return (6, tag, pairs)
        return (6, tag, tuple(py_sort_key(item) for item in payload))
    return (7, tuple(py_sort_key(item) for item in value))


# ---- the twin: Lazy and DynamicComponent -------------------------------------------------------------


class PyLazy:
    def __init__(self, *, mode, runtime_name=None, fn=None, arg_name=None):
        self._mode = mode
        self._runtime_name = runtime_name
        self._fn = fn
        self._arg_name = arg_name

    @staticmethod
    def from_runtime(name):
        return PyLazy(mode="runtime", runtime_name=name)

    async def resolve(self, runtime_kwargs):
        if self._mode == "runtime":
            if self._runtime_name is None or self._runtime_name not in runtime_kwargs:
                raise ValueError(f"Missing required runtime binding: {self._runtime_name}")
            return runtime_kwargs[self._runtime_name], {self._runtime_name}
        consumed = set()
        if self._arg_name is None:
            result = self._fn()
        elif isinstance(self._arg_name, str):
            consumed.add(self._arg_name)
            result = self._fn(runtime_kwargs[self._arg_name])
        else:
            consumed.update(self._arg_name)
            result = self._fn(**{name: runtime_kwargs[name] for name in self._arg_name})
        if self._mode == "async_resolver" and inspect.isawaitable(result):
            result = await result
        return result, consumed


class PyDynamicComponent(Component):
    def __init__(self, component_class, init_kwargs=None, cache_instances=False, cache_size=256):
        self._component_class = component_class
        self._init_kwargs = dict(init_kwargs) if init_kwargs else {}
        self._cache_instances = cache_instances
        self._cache_size = cache_size
        self._instance_cache = OrderedDict()
        self._cache_locks = {}
        self._cache_locks_guard = asyncio.Lock()

    async def _run(self, **kwargs):
        resolved_init_kwargs, consumed_keys = await self._resolve_init_kwargs(kwargs)
        inner = await self._resolve_or_create_inner_component(resolved_init_kwargs)
        forwarded = {key: value for key, value in kwargs.items() if key not in consumed_keys}
        return await inner.run(**forwarded)

    async def _resolve_init_kwargs(self, runtime_kwargs):
        resolved, consumed, pending = {}, set(), []
        for name, value in self._init_kwargs.items():
            if isinstance(value, PyLazy):
                pending.append((name, value.resolve(runtime_kwargs)))
            else:
                resolved[name] = value
        if pending:
            results = await asyncio.gather(*(coro for _, coro in pending))
            for (name, _), (value, names) in zip(pending, results):
                resolved[name] = value
                consumed.update(names)
        return resolved, consumed

    async def _resolve_or_create_inner_component(self, resolved_init_kwargs):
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

    async def _get_cache_lock(self, cache_key):
        async with self._cache_locks_guard:
            cache_lock = self._cache_locks.get(cache_key)
            if cache_lock is None:
                cache_lock = asyncio.Lock()
                self._cache_locks[cache_key] = cache_lock
            return cache_lock

    async def _cleanup_cache_lock(self, cache_key, cache_lock):
        async with self._cache_locks_guard:
            current_lock = self._cache_locks.get(cache_key)
            if current_lock is cache_lock and not cache_lock.locked():
                self._cache_locks.pop(cache_key, None)

    def _build_cache_key(self, resolved_init_kwargs):
        canonical_kwargs = py_canonicalize(resolved_init_kwargs)
        if canonical_kwargs is _UNSAFE:
            return None
        return (self._component_class, canonical_kwargs)

    def _build_inner_component(self, resolved_init_kwargs):
        component = self._component_class(**resolved_init_kwargs)
        if not isinstance(component, Component):
            raise TypeError("Resolved object is not a Component")
        return component


# ---- the twin: Messenger -------------------------------------------------------------------------------

TEMPLATE_VALIDATOR_REGEX = re.compile(r"(?<!\{)\{(?!\{)(.*?)(?<!\})\}(?!\})")


class PyMessenger(Component):
    def __init__(self, message, is_template=True):
        self.message = message
        self.is_template = is_template
        self.variable_keys = self._get_placeholder_keys(message) if is_template else []

    @main
    async def send_message(self, event_emitter, state_variables=None, emit_kwargs=None):
        state_variables = state_variables or {}
        emit_kwargs = emit_kwargs or {}
        message = self.message
        if self.is_template:
            self._validate_variables(state_variables)
            message = message.format(**{key: state_variables[key] for key in self.variable_keys})
        elif state_variables:
            raise ValueError("State variables can only be provided if `is_template` is set to True.")
        await event_emitter.emit(Event(value=message), **emit_kwargs)

    @staticmethod
    def _get_placeholder_keys(template):
        return TEMPLATE_VALIDATOR_REGEX.findall(template)

    def _validate_variables(self, variables):
        missing_keys = set(self.variable_keys) - set(variables.keys())
        if missing_keys:
            raise ValueError(f"The following keys are missing in the variables: {missing_keys}")


# ---- the measured cases ------------------------------------------------------------------------------


class Inner(Component):
    def __init__(self, **kwargs):
        self.kwargs = kwargs
        self.log_level = logging.INFO  # the DEBUG markers are not logged

    @main
    async def go(self, **kwargs):
        return 1


class NoOpHandler(BaseEventHandler):
    async def emit(self, event):
        return None


def quiet(component):
    component.log_level = logging.INFO
    return component


def sync_timer(fn, arg, n):
    def measure():
        start = time.perf_counter()
        for _ in range(n):
            fn(arg)
        return (time.perf_counter() - start) / n

    return measure


def async_timer(loop, call, n):
    async def many():
        start = time.perf_counter()
        for _ in range(n):
            await call()
        return (time.perf_counter() - start) / n

    return lambda: loop.run_until_complete(many())


def nested_value():
    value = {}
    for i in range(200):
        value[f"key{i:03d}"] = {"items": [i, f"v{i}", i * 0.5], "tags": {f"t{i % 7}", f"u{i % 3}"}, "n": i}
    return value


def bench():
    LoggerManager()  # configure logging once, outside the measurements
    primitives = {"model": "m", "temperature": 0.5, "top_k": 3, "stream": True, "seed": None}
    assert _canonicalize_for_cache(primitives) == py_canonicalize(primitives)
    nested = nested_value()
    assert _canonicalize_for_cache(nested) == py_canonicalize(nested)
    report("K1 cache key, 5 primitives", sync_timer(_canonicalize_for_cache, primitives, 20000),
           sync_timer(py_canonicalize, primitives, 20000), goal=0.5)
    report("K2 cache key, 200-entry nested dict", sync_timer(_canonicalize_for_cache, nested, 100),
           sync_timer(py_canonicalize, nested, 100), goal=0.5)

    loop = asyncio.new_event_loop()
    literals = {"model": "m", "retries": 3, "stops": ["\n", "END"], "options": {"lang": "en", "n": 1}}
    native = quiet(DynamicComponent(Inner, literals, cache_instances=True))
    twin = quiet(PyDynamicComponent(Inner, literals, cache_instances=True))
    report("D1 cache hit, 4 literal kwargs", async_timer(loop, lambda: native.run(q=1), 5000),
           async_timer(loop, lambda: twin.run(q=1), 5000), goal=0.8)

    names = ("model", "tenant", "region")
    native = quiet(DynamicComponent(Inner, {n: Lazy.from_runtime(n) for n in names}, cache_instances=True))
    twin = quiet(PyDynamicComponent(Inner, {n: PyLazy.from_runtime(n) for n in names}, cache_instances=True))
    run_kwargs = {"model": "m", "tenant": "t", "region": "eu", "q": 1}
    report("D2 cache hit, 3 runtime Lazy bindings", async_timer(loop, lambda: native.run(**run_kwargs), 5000),
           async_timer(loop, lambda: twin.run(**run_kwargs), 5000), goal=0.9)

    emitter = EventEmitter(handlers=[NoOpHandler()])
    template = "Executing component for query {query} and top k {top_k}."
    variables = {"query": "Hi!", "top_k": 10}
    native_messenger, twin_messenger = Messenger(template), PyMessenger(template)
    report("M1 send_message, 2-placeholder template",
           async_timer(loop, lambda: native_messenger.send_message(emitter, variables), 20000),
           async_timer(loop, lambda: twin_messenger.send_message(emitter, variables), 20000), goal=0.8)

    wrapper = quiet(DynamicComponent(Inner, {"tenant": Lazy.from_runtime("t"), "opts": {"a": [1]}}, True, 8))

    async def cached(n):
        for i in range(n):
            await wrapper.run(t=i % 4, q=i)

    loop.run_until_complete(cached(5000))
    gc.collect()
    probes = [wrapper, *wrapper._instance_cache.values()]
    counts = [sys.getrefcount(p) for p in probes]
    tracemalloc.start()
    loop.run_until_complete(cached(1000))
    gc.collect()
    before = tracemalloc.get_traced_memory()[0]
    loop.run_until_complete(cached(100_000))
    gc.collect()
    after = tracemalloc.get_traced_memory()[0]
    tracemalloc.stop()
    grown = [sys.getrefcount(p) - c for p, c in zip(probes, counts)]
    print(f"D leak check over 100000 cached invocations: memory {after - before:+d} bytes, reference counts {grown}")
    loop.close()


if __name__ == "__main__":
    bench()
