"""DynamicComponent: construction, invocation, bindings and the instance cache."""

import asyncio
import gc
import json
import logging
import tracemalloc
import typing
from collections import OrderedDict
from enum import StrEnum

import pytest

from tavo_core.event import EventEmitter
from tavo_core.schema import Component, DynamicComponent, Lazy, main
from tavo_core.schema import dynamic_component as dc

from _subprocess import run_python

CLASS_MESSAGE = "component_class must be a concrete Component subtype"
INIT_MESSAGE = "Invalid init_kwargs binding for 'init_kwargs': expected dict or None"
SIZE_MESSAGE = "Invalid init_kwargs binding for 'cache_size': expected positive int or None"


class Tier(StrEnum):
    GOLD = "gold"


class Inner(Component):
    """Records every construction and echoes what its run receives."""

    built = []

    def __init__(self, **kwargs):
        self.kwargs = kwargs
        Inner.built.append(self)

    @main
    async def go(self, **kwargs):
        return {"init": self.kwargs, "run": sorted(kwargs)}


class Marking(Component):
    def __init__(self, model=None):
        self.model = model

    @main
    async def go(self, event_emitter=None, **kwargs):
        return self.model


@pytest.fixture(autouse=True)
def fresh_inner():
    Inner.built = []
    yield


def invoke(wrapper, *calls):
    async def scenario():
        return [await wrapper.run(**kwargs) for kwargs in calls]

    return asyncio.run(scenario())


async def stream_values(emitter):
    await emitter.close()
    return [json.loads(text)["value"] async for text in emitter.stream()]


def test_class_shape():
    assert DynamicComponent.__bases__ == (Component, typing.Generic)
    assert DynamicComponent.__parameters__ == (dc.ComponentT,)
    assert dc.ComponentT.__bound__ is Component
    assert DynamicComponent[Inner].__origin__ is DynamicComponent
    assert DynamicComponent.__doc__.startswith("Instantiate an inner component at runtime from invocation kwargs.")
    assert [n for n in vars(DynamicComponent) if not n.startswith("__") or n == "__init__"] == [
        "__init__",
        "_run",
        "_resolve_init_kwargs",
        "_resolve_or_create_inner_component",
        "_get_cache_lock",
        "_cleanup_cache_lock",
        "_build_cache_key",
        "_build_inner_component",
    ]
    assert DynamicComponent.get_main() is DynamicComponent._run
    assert DynamicComponent._resolve_or_create_inner_component.__doc__.startswith(
        "Return cached inner component or build a new one."
    )
    assert DynamicComponent._cleanup_cache_lock.__doc__ == "Remove a per-key lock once no coroutine uses it."
    assert "Reuse inner component instances for equal resolved init kwargs." in DynamicComponent.__init__.__doc__
    assert DynamicComponent.__init__.__annotations__ == {
        "component_class": "type[ComponentT]",
        "init_kwargs": "dict[str, object | Lazy[object]] | None",
        "cache_instances": "bool",
        "cache_size": "int | None",
        "return": "None",
    }


def test_construction_stores_a_copy_of_the_bindings():
    bindings = {"model": "m", "tenant": Lazy.from_runtime("tenant_id")}
    wrapper = DynamicComponent(Inner, bindings, True, None)
    bindings["late"] = 1
    assert wrapper._component_class is Inner
    assert wrapper._init_kwargs == {"model": "m", "tenant": bindings["tenant"]} and type(wrapper._init_kwargs) is dict
    assert (wrapper._cache_instances, wrapper._cache_size) == (True, None)
    assert type(wrapper._instance_cache) is OrderedDict and not wrapper._instance_cache
    assert wrapper._cache_locks == {} and isinstance(wrapper._cache_locks_guard, asyncio.Lock)
    defaults = DynamicComponent(component_class=Inner)
    assert (defaults._init_kwargs, defaults._cache_instances, defaults._cache_size) == ({}, False, 256)
    assert DynamicComponent(Inner, cache_size=True)._cache_size is True


@pytest.mark.parametrize(
    ("args", "message"),
    [
        ((Component,), CLASS_MESSAGE),
        ((Inner(),), CLASS_MESSAGE),
        ((dict,), CLASS_MESSAGE),
        (("Inner",), CLASS_MESSAGE),
        ((Component, [("a", 1)], False, 0), CLASS_MESSAGE),  # the class is checked first
        ((Inner, [("a", 1)], False, 0), INIT_MESSAGE),  # then the bindings, then the size
        ((Inner, None, False, 0), SIZE_MESSAGE),
        ((Inner, None, False, -1), SIZE_MESSAGE),
        ((Inner, None, False, 1.5), SIZE_MESSAGE),
        ((Inner, None, False, "256"), SIZE_MESSAGE),
        ((Inner, None, False, False), SIZE_MESSAGE),
    ],
)
def test_construction_errors(args, message):
    Inner.built = []
    with pytest.raises(TypeError) as info:
        DynamicComponent(*args)
    assert str(info.value) == message and info.value.__cause__ is None


def test_runtime_binding_is_consumed_and_the_rest_forwarded():
    wrapper = DynamicComponent(Inner, {"model": Lazy.from_runtime("model"), "timeout": 30})
    [result] = invoke(wrapper, {"model": "m1", "prompt": "p"})
    assert result == {"init": {"timeout": 30, "model": "m1"}, "run": ["prompt"]}
    assert list(Inner.built[0].kwargs) == ["timeout", "model"]  # literals first, then resolved bindings


@pytest.mark.parametrize("bindings", [None, {}, {"literal": [1, 2]}, {"free": Lazy.resolver(lambda: "r")}])
def test_nothing_consumed_everything_forwarded(bindings):
    wrapper = DynamicComponent(Inner, bindings)
    results = invoke(wrapper, {"a": 1, "b": 2}, {"a": 1, "b": 2})
    assert [r["run"] for r in results] == [["a", "b"], ["a", "b"]]
    assert len(Inner.built) == 2 and Inner.built[0] is not Inner.built[1]


def test_two_bindings_read_one_argument_concurrently():
    started = []

    def sync(tenant_id):
        started.append(tenant_id)
        return f"sync-{tenant_id}"

    async def slow(tenant_id):
        started.append(tenant_id)
        await asyncio.sleep(0)
        assert len(started) == 2  # the other binding started meanwhile
        return f"async-{tenant_id}"

    wrapper = DynamicComponent(
        Inner,
        {
            "sync": Lazy.resolver(sync, arg_name="tenant_id"),
            "async": Lazy.async_resolver(slow, arg_name=["tenant_id"]),
        },
    )
    [result] = invoke(wrapper, {"tenant_id": "t", "q": 1})
    assert result == {"init": {"sync": "sync-t", "async": "async-t"}, "run": ["q"]}


def test_gather_only_with_bindings(monkeypatch):
    calls = []
    real = asyncio.gather

    def counting(*aws, **kwargs):
        calls.append(len(aws))
        return real(*aws, **kwargs)

    monkeypatch.setattr(dc.asyncio, "gather", counting)
    invoke(DynamicComponent(Inner, {"a": 1}), {})
    assert calls == []
    invoke(DynamicComponent(Inner, {"a": Lazy.from_runtime("a"), "b": Lazy.from_runtime("a")}), {"a": 1})
    assert calls == [2]


def test_nested_lazy_is_not_resolved():
    nested = Lazy.from_runtime("x")
    [result] = invoke(DynamicComponent(Inner, {"items": [nested], "map": {"k": nested}}), {"x": 1})
    assert result["init"] == {"items": [nested], "map": {"k": nested}} and result["run"] == ["x"]


def test_missing_binding_fails_before_building():
    wrapper = DynamicComponent(Marking, {"model": Lazy.from_runtime("model")})

    async def scenario():
        emitter = EventEmitter.with_stream_handler()
        with pytest.raises(ValueError, match="^Missing required runtime binding: model$"):
            await wrapper.run(event_emitter=emitter)
        return await stream_values(emitter)

    assert asyncio.run(scenario()) == ["[Start 'DynamicComponent']"]


def test_markers_nest_and_a_consumed_emitter_stays_with_the_wrapper():
    async def scenario(bindings):
        emitter = EventEmitter.with_stream_handler()
        result = await DynamicComponent(Marking, bindings).run(event_emitter=emitter, model="m")
        return result, await stream_values(emitter)

    result, values = asyncio.run(scenario({"model": Lazy.from_runtime("model")}))
    assert result == "m"
    assert values == [
        "[Start 'DynamicComponent']",
        "[Start 'Marking']",
        "[Finished 'Marking']",
        "[Finished 'DynamicComponent']",
    ]
    result, values = asyncio.run(scenario({"model": Lazy.from_runtime("event_emitter")}))
    assert isinstance(result, EventEmitter)
    assert values == ["[Start 'DynamicComponent']", "[Finished 'DynamicComponent']"]


@pytest.mark.parametrize(
    ("inner", "error", "message"),
    [
        (lambda **kw: object(), TypeError, "^Resolved object is not a Component$"),
        (None, TypeError, "keywords must be strings"),
    ],
)
def test_build_errors(inner, error, message, monkeypatch):
    wrapper = DynamicComponent(Inner, {1: "x"} if inner is None else {})
    if inner is not None:
        monkeypatch.setattr(wrapper, "_component_class", inner)
    with pytest.raises(error, match=message):
        invoke(wrapper, {})


def test_inner_failure_propagates_and_the_wrapper_stays_usable():
    class Flaky(Component):
        @main
        async def go(self, fail):
            if fail:
                raise KeyError("inner failed")
            return "ok"

    wrapper = DynamicComponent(Flaky, cache_instances=True)
    with pytest.raises(KeyError, match="inner failed"):
        invoke(wrapper, {"fail": True})
    assert invoke(wrapper, {"fail": False}) == ["ok"]
    assert wrapper._cache_locks == {}


def test_legacy_warning_once_per_wrapper_class(logs):
    class Wrapper(DynamicComponent):
        pass

    log = logs("MainMethodResolver.Wrapper")
    invoke(Wrapper(Inner), {})
    invoke(Wrapper(Inner), {})
    assert log.warnings == [
        "Using legacy _run method for Wrapper. Consider using @main decorator to explicitly declare the main entrypoint."
    ]


def test_legacy_warning_of_the_class_itself_in_a_fresh_process():
    out = run_python(
        """
import asyncio, logging
from tavo_core.schema import Component, DynamicComponent, main
class Inner(Component):
    @main
    async def go(self):
        return 1
records = []
class Keep(logging.Handler):
    def emit(self, record):
        records.append(record.getMessage())
logging.getLogger("MainMethodResolver.DynamicComponent").addHandler(Keep())
for _ in range(3):
    asyncio.run(DynamicComponent(Inner).run())
print(records)
"""
    )
    assert out.stdout.strip().endswith(
        "['Using legacy _run method for DynamicComponent. Consider using @main decorator to explicitly declare "
        "the main entrypoint.']"
    )


# ---- the instance cache ---------------------------------------------------------------------------


def test_caching_off_builds_every_time_and_never_keys(monkeypatch):
    wrapper = DynamicComponent(Inner, {"a": 1})
    monkeypatch.setattr(DynamicComponent, "_build_cache_key", lambda *a: pytest.fail("keyed"))
    invoke(wrapper, {}, {})
    assert len(Inner.built) == 2 and wrapper._cache_locks == {} and not wrapper._instance_cache


def test_equal_resolved_arguments_share_an_instance():
    wrapper = DynamicComponent(
        Inner, {"tenant": Lazy.from_runtime("tenant_id"), "timeout": 30, "opts": {"b": [1], "a": {2}}}, True
    )
    invoke(wrapper, {"tenant_id": "t1"}, {"tenant_id": "t1", "x": 1}, {"tenant_id": "t2"})
    assert len(Inner.built) == 2
    key = (Inner, dc._canonicalize_for_cache({"opts": {"a": {2}, "b": [1]}, "tenant": "t1", "timeout": 30}))
    assert wrapper._instance_cache[key] is Inner.built[0]
    assert wrapper._cache_locks == {}
    # Another wrapper never shares instances.
    invoke(DynamicComponent(Inner, {"tenant": "t1"}, True), {})
    assert len(Inner.built) == 3


def test_true_one_and_one_point_zero_share_the_first_instance():
    wrapper = DynamicComponent(Inner, {"flag": Lazy.from_runtime("flag")}, cache_instances=True)
    invoke(wrapper, {"flag": True}, {"flag": 1}, {"flag": 1.0})
    assert len(Inner.built) == 1 and Inner.built[0].kwargs == {"flag": True}


def test_resolvers_mapping_to_one_value_share_an_instance():
    wrapper = DynamicComponent(Inner, {"region": Lazy.resolver(lambda c: c[:2], arg_name="city")}, True)
    invoke(wrapper, {"city": "eu-paris"}, {"city": "eu-berlin"})
    assert len(Inner.built) == 1


@pytest.mark.parametrize("value", [object(), [Lazy.from_runtime("x")], {"k": bytearray()}])
def test_unsafe_arguments_run_uncached(value):
    wrapper = DynamicComponent(Inner, {"client": value}, cache_instances=True)
    invoke(wrapper, {}, {})
    assert len(Inner.built) == 2 and not wrapper._instance_cache and wrapper._cache_locks == {}


@pytest.mark.parametrize("bindings", [{Tier.GOLD: 1}, {"tiers": {Tier.GOLD}}, {"m": {Tier.GOLD: "x"}}])
def test_unorderable_keys_run_uncached_instead_of_failing(bindings):
    wrapper = DynamicComponent(Inner, bindings, cache_instances=True)
    uncached = DynamicComponent(Inner, bindings)
    assert invoke(wrapper, {}, {}) == invoke(uncached, {}, {})
    assert len(Inner.built) == 4
    assert not wrapper._instance_cache and wrapper._cache_locks == {}


def test_key_errors_other_than_ordering_propagate(monkeypatch):
    def boom(value):
        raise RecursionError("deep")

    monkeypatch.setattr(dc, "_canonicalize_for_cache", boom)
    wrapper = DynamicComponent(Inner, {"a": 1}, cache_instances=True)
    with pytest.raises(RecursionError):
        invoke(wrapper, {})
    assert Inner.built == [] and wrapper._cache_locks == {}


@pytest.mark.parametrize(
    ("size", "keys", "builds", "left"),
    [
        (1, "ABA", 3, "A"),
        (2, "ABAC", 3, "AC"),
        (2, "ABACA", 3, "CA"),
        (2, "ABACB", 4, "CB"),
        (None, "ABCDEA", 5, "BCDEA"),
    ],
)
def test_least_recently_used_eviction(size, keys, builds, left):
    wrapper = DynamicComponent(Inner, {"k": Lazy.from_runtime("k")}, True, size)
    invoke(wrapper, *({"k": k} for k in keys))
    assert len(Inner.built) == builds
    assert [dict(key[1][1])["k"] for key in wrapper._instance_cache] == list(left)


def test_a_failed_build_leaves_no_trace():
    class Picky(Component):
        attempts = 0

        def __init__(self, mode):
            Picky.attempts += 1
            if Picky.attempts == 1:
                raise ValueError("not yet")

        @main
        async def go(self):
            return "built"

    wrapper = DynamicComponent(Picky, {"mode": "m"}, cache_instances=True, cache_size=1)
    with pytest.raises(ValueError, match="not yet"):
        invoke(wrapper, {})
    assert not wrapper._instance_cache and wrapper._cache_locks == {}
    assert invoke(wrapper, {}, {}) == ["built", "built"] and Picky.attempts == 2


def test_mutated_literal_list_gives_a_new_key():
    items = [1]
    wrapper = DynamicComponent(Inner, {"items": items}, cache_instances=True)
    invoke(wrapper, {})
    items.append(2)
    invoke(wrapper, {})
    assert len(Inner.built) == 2 and len(wrapper._instance_cache) == 2


def test_concurrent_equal_keys_build_once():
    class Slow(Component):
        built = 0

        def __init__(self, tenant):
            Slow.built += 1

        @main
        async def go(self):
            await asyncio.sleep(0.01)
            return id(self)

    wrapper = DynamicComponent(Slow, {"tenant": Lazy.async_resolver(asyncio.sleep, arg_name=["delay"])}, True)

    async def scenario():
        return await asyncio.gather(*(wrapper.run(delay=0) for _ in range(10)))

    ids = asyncio.run(scenario())
    assert Slow.built == 1 and len(set(ids)) == 1 and wrapper._cache_locks == {}


class Spying(DynamicComponent):
    cleaned = []

    async def _cleanup_cache_lock(self, cache_key, cache_lock):
        Spying.cleaned.append(cache_lock)
        await super()._cleanup_cache_lock(cache_key, cache_lock)


def test_cancellation_while_waiting_for_the_key_lock_still_cleans_up():
    wrapper = Spying(Inner, {"a": 1}, cache_instances=True)
    key = wrapper._build_cache_key({"a": 1})

    async def scenario():
        held = asyncio.Lock()
        await held.acquire()
        wrapper._cache_locks[key] = held
        task = asyncio.create_task(wrapper.run())
        for _ in range(5):
            await asyncio.sleep(0)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        assert Spying.cleaned == [held] and wrapper._cache_locks == {key: held}  # still held: kept
        held.release()
        assert await wrapper.run() == {"init": {"a": 1}, "run": []}
        assert wrapper._cache_locks == {}

    asyncio.run(scenario())


def test_thrown_cancellation_runs_the_clean_up():
    wrapper = Spying(Inner, {"a": 1}, cache_instances=True)
    Spying.cleaned = []

    async def scenario():
        key = wrapper._build_cache_key({"a": 1})
        held = asyncio.Lock()
        await held.acquire()
        wrapper._cache_locks[key] = held
        coro = wrapper._resolve_or_create_inner_component({"a": 1})
        coro.send(None)  # parked on the key's lock
        with pytest.raises(asyncio.CancelledError):
            coro.throw(asyncio.CancelledError())
        assert Spying.cleaned == [held]
        held.release()
        await wrapper._cleanup_cache_lock(key, held)
        assert wrapper._cache_locks == {}

    asyncio.run(scenario())


def test_lock_helpers():
    wrapper = DynamicComponent(Inner, cache_instances=True)

    async def scenario():
        lock = await wrapper._get_cache_lock("k")
        assert await wrapper._get_cache_lock("k") is lock and wrapper._cache_locks == {"k": lock}
        await wrapper._cleanup_cache_lock("k", asyncio.Lock())  # not the key's lock: kept
        assert wrapper._cache_locks == {"k": lock}
        await lock.acquire()
        await wrapper._cleanup_cache_lock("k", lock)  # held: kept
        lock.release()
        await wrapper._cleanup_cache_lock("k", lock)
        assert wrapper._cache_locks == {}

    asyncio.run(scenario())


def test_build_cache_key():
    wrapper = DynamicComponent(Inner)
    assert wrapper._build_cache_key({"b": 1, "a": [2]}) == (Inner, ("dict", (("a", ("list", (2,))), ("b", 1))))
    assert wrapper._build_cache_key({"c": object()}) is None
    assert wrapper._build_cache_key({"c": {Tier.GOLD}}) is None


def test_cached_invocations_hold_memory_flat():
    class Quiet(Inner):
        def __init__(self, **kwargs):
            super().__init__(**kwargs)
            self.log_level = logging.WARNING

    wrapper = DynamicComponent(Quiet, {"tenant": Lazy.from_runtime("t"), "opts": {"a": [1, 2]}}, True, 8)
    wrapper.log_level = logging.WARNING

    async def many(n):
        for i in range(n):
            await wrapper.run(t=i % 4, q=i)

    asyncio.run(many(500))
    gc.collect()
    tracemalloc.start()
    try:
        before = tracemalloc.get_traced_memory()[0]
        asyncio.run(many(5000))
        gc.collect()
        grown = tracemalloc.get_traced_memory()[0] - before
    finally:
        tracemalloc.stop()
    assert grown < 64 * 1024, grown
    assert len(Inner.built) == 4


# ---- Component.to_dynamic and the inherited members ------------------------------------------------


def test_to_dynamic():
    wrapper = Inner.to_dynamic()
    assert type(wrapper) is DynamicComponent and wrapper._component_class is Inner
    assert (wrapper._init_kwargs, wrapper._cache_instances, wrapper._cache_size) == ({}, False, 256)
    binding = Lazy.from_runtime("m")
    wrapper = Inner(x=1).to_dynamic({"m": binding}, True, None)
    assert (wrapper._init_kwargs, wrapper._cache_instances, wrapper._cache_size) == ({"m": binding}, True, None)
    assert list(vars(Component)).index("to_dynamic") == list(vars(Component)).index("_get_input_params_model") + 1
    assert Component.to_dynamic.__annotations__ == {
        "init_kwargs": "dict[str, object | Lazy[object]] | None",
        "cache_instances": "bool",
        "cache_size": "int | None",
        "return": "DynamicComponent[Self]",
    }
    with pytest.raises(TypeError, match=f"^{CLASS_MESSAGE}$"):
        Component.to_dynamic()
    with pytest.raises(TypeError, match=SIZE_MESSAGE):
        Inner.to_dynamic(cache_size=0)


def test_to_dynamic_imports_when_called():
    out = run_python(
        """
import sys
from tavo_core.schema import component
del sys.modules["tavo_core.schema.dynamic_component"]
class C(component.Component):
    async def _run(self):
        pass
wrapper = C.to_dynamic()
print(type(wrapper).__module__, "tavo_core.schema.dynamic_component" in sys.modules)
"""
    )
    assert out.stdout.split("\n")[0] == "tavo_core.schema.dynamic_component True"


def test_input_params_of_a_wrapper_has_no_fields():
    class Wrapped(DynamicComponent):
        pass

    model = Wrapped(Inner).input_params
    assert model.__name__ == "WrappedParams" and model.model_fields == {}
    assert model.model_config["extra"] == "allow"
    assert model(anything=1).anything == 1


def test_generic_subclasses_of_component_chain_into_generic():
    T = typing.TypeVar("T")

    class Holder(Component, typing.Generic[T]):
        async def _run(self, **kwargs):
            return kwargs

    assert Holder.__parameters__ == (T,) and Holder[int].__origin__ is Holder
    with pytest.raises(TypeError):

        class Bad(Component, unknown=1):
            pass


def test_as_tool_on_a_wrapper_refuses_the_legacy_main_method():
    with pytest.raises(RuntimeError) as info:
        Inner.to_dynamic().as_tool()
    assert str(info.value) == (
        "Component main method is not declared. Use @main or __main_method__ before converting to a tool."
    )
