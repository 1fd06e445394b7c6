"""Lazy constructor bindings and LazyMode."""

import asyncio
import typing
from enum import StrEnum

import pytest

from tavo_core.schema import Lazy
from tavo_core.schema import dynamic_component as dc
from tavo_core.schema.dynamic_component import LazyMode

FN_MESSAGE = "Invalid init_kwargs binding for resolver: fn must be callable"
ARG_MESSAGE = "Invalid init_kwargs binding for resolver: arg_name must be str, list[str], or None"
RUNTIME_MESSAGE = "Invalid init_kwargs binding for 'from_runtime': name must be a non-empty string"


class Name(StrEnum):
    TENANT = "tenant_id"


def resolve(binding, runtime_kwargs):
    return asyncio.run(binding.resolve(runtime_kwargs))


def test_lazy_mode():
    assert issubclass(LazyMode, StrEnum)
    assert [(m.name, m.value) for m in LazyMode] == [
        ("RUNTIME", "runtime"),
        ("RESOLVER", "resolver"),
        ("ASYNC_RESOLVER", "async_resolver"),
    ]
    assert LazyMode.__doc__ == "Supported resolution modes for `Lazy` bindings."


def test_lazy_is_generic_and_plain():
    assert Lazy.__parameters__ == (dc.T,)
    assert Lazy.__orig_bases__ == (typing.Generic[dc.T],)
    assert Lazy[object].__origin__ is Lazy
    assert Lazy.__doc__.startswith("Runtime binding definition for `DynamicComponent` constructor fields.")
    assert [n for n in vars(Lazy) if not n.startswith("__")] == [
        "from_runtime",
        "resolver",
        "async_resolver",
        "_validate_resolver_inputs",
        "resolve",
    ]
    a, b = Lazy.from_runtime("x"), Lazy.from_runtime("x")
    assert a != b and a == a
    assert typing.get_type_hints(Lazy.resolve, vars(dc))["return"] == tuple[dc.T, set[str]]


def test_constructor_stores_without_checks():
    names = ["a"]
    binding = Lazy(mode="anything", runtime_name=3, fn="not callable", arg_name=names)
    assert (binding._mode, binding._runtime_name, binding._fn) == ("anything", 3, "not callable")
    assert binding._arg_name is names
    with pytest.raises(TypeError, match="takes 1 positional argument"):
        Lazy(LazyMode.RUNTIME)


def test_factories():
    runtime = Lazy.from_runtime("tenant_id")
    assert (runtime._mode, runtime._runtime_name, runtime._fn, runtime._arg_name) == (
        LazyMode.RUNTIME,
        "tenant_id",
        None,
        None,
    )
    assert Lazy.from_runtime(Name.TENANT)._runtime_name is Name.TENANT
    fn = len
    assert Lazy.resolver(fn, arg_name="x")._mode is LazyMode.RESOLVER
    assert Lazy.async_resolver(fn=fn)._mode is LazyMode.ASYNC_RESOLVER
    assert Lazy.resolver(fn, arg_name=[])._arg_name == []

    class Sub(Lazy):
        pass

    assert type(Sub.from_runtime("x")) is Lazy and type(Sub.resolver(fn)) is Lazy


@pytest.mark.parametrize(
    ("factory", "args", "kwargs", "message"),
    [
        (Lazy.from_runtime, (1,), {}, RUNTIME_MESSAGE),
        (Lazy.from_runtime, ("",), {}, RUNTIME_MESSAGE),
        (Lazy.resolver, (None,), {}, FN_MESSAGE),
        (Lazy.async_resolver, (1,), {"arg_name": ("a",)}, FN_MESSAGE),
        (Lazy.resolver, (len,), {"arg_name": ("a",)}, ARG_MESSAGE),
        (Lazy.resolver, (len,), {"arg_name": ""}, ARG_MESSAGE),
        (Lazy.resolver, (len,), {"arg_name": ["a", ""]}, ARG_MESSAGE),
        (Lazy.async_resolver, (len,), {"arg_name": ["a", 1]}, ARG_MESSAGE),
        (Lazy.resolver, (len,), {"arg_name": {"a"}}, ARG_MESSAGE),
    ],
)
def test_factory_errors(factory, args, kwargs, message):
    with pytest.raises(TypeError) as info:
        factory(*args, **kwargs)
    assert str(info.value) == message and info.value.__cause__ is None


def test_runtime_resolution():
    runtime_kwargs = {"tenant_id": "t1", "other": None}
    assert resolve(Lazy.from_runtime("tenant_id"), runtime_kwargs) == ("t1", {"tenant_id"})
    assert resolve(Lazy.from_runtime("other"), runtime_kwargs) == (None, {"other"})
    assert resolve(Lazy(mode="runtime", runtime_name="other"), runtime_kwargs) == (None, {"other"})
    assert runtime_kwargs == {"tenant_id": "t1", "other": None}


@pytest.mark.parametrize(
    ("binding", "message"),
    [
        (Lazy.from_runtime("missing"), "Missing required runtime binding: missing"),
        (Lazy(mode=LazyMode.RUNTIME), "Missing required runtime binding: None"),
        (Lazy.resolver(len, arg_name="missing"), "Missing required runtime binding: missing"),
        (
            Lazy.resolver(len, arg_name=["tenant_id", "region", "region"]),
            "Missing required runtime binding: ['tenant_id', 'region', 'region']",
        ),
    ],
)
def test_missing_runtime_arguments(binding, message):
    with pytest.raises(ValueError) as info:
        resolve(binding, {"present": 1})
    assert str(info.value) == message and info.value.__cause__ is None


def test_resolver_arguments():
    seen = []

    def record(*args, **kwargs):
        seen.append((args, kwargs))
        return "value"

    runtime_kwargs = {"tenant_id": "t", "region": "eu", "extra": 0}
    assert resolve(Lazy.resolver(record), runtime_kwargs) == ("value", set())
    assert resolve(Lazy.resolver(record, arg_name="tenant_id"), runtime_kwargs) == ("value", {"tenant_id"})
    assert resolve(Lazy.resolver(record, arg_name=[]), runtime_kwargs) == ("value", set())
    assert resolve(Lazy.resolver(record, arg_name=["tenant_id", "region", "tenant_id"]), runtime_kwargs) == (
        "value",
        {"tenant_id", "region"},
    )
    assert resolve(Lazy(mode=LazyMode.RESOLVER, fn=record, arg_name=("region",)), runtime_kwargs)[1] == {"region"}
    assert seen == [
        ((), {}),
        (("t",), {}),
        ((), {}),
        ((), {"tenant_id": "t", "region": "eu"}),
        ((), {"region": "eu"}),
    ]
    assert runtime_kwargs == {"tenant_id": "t", "region": "eu", "extra": 0}


def test_awaiting_depends_on_the_mode():
    async def coro_fn():
        return "awaited"

    async def main():
        loop = asyncio.get_running_loop()
        future = loop.create_future()
        loop.call_soon(future.set_result, "from future")
        value, _ = await Lazy.resolver(coro_fn).resolve({})
        assert asyncio.iscoroutine(value)
        assert await value == "awaited"
        assert await Lazy.async_resolver(coro_fn).resolve({}) == ("awaited", set())
        assert await Lazy.async_resolver(lambda: 5).resolve({}) == (5, set())
        assert await Lazy.async_resolver(lambda: future).resolve({}) == ("from future", set())
        assert (await Lazy(mode="async_resolver", fn=coro_fn).resolve({}))[0] == "awaited"
        other = await Lazy(mode="whatever", fn=coro_fn).resolve({})
        assert asyncio.iscoroutine(other[0])
        other[0].close()

    asyncio.run(main())


def test_resolver_failures():
    def boom(x):
        raise LookupError("resolver failed")

    with pytest.raises(LookupError, match="resolver failed"):
        resolve(Lazy.resolver(boom, arg_name="x"), {"x": 1})
    with pytest.raises(TypeError, match=FN_MESSAGE):
        resolve(Lazy(mode=LazyMode.RESOLVER), {})
    with pytest.raises(TypeError, match="not callable"):
        resolve(Lazy(mode=LazyMode.RESOLVER, fn=3), {})
