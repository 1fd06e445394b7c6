import asyncio
import contextlib
import gc
import sys
import threading
import uuid
from enum import StrEnum

import pytest
from pydantic import BaseModel, ValidationError

from _subprocess import run_python

import tavo_core.observability.content_capture as cc
from tavo_core.observability.content_capture import (
    DEFAULT_MAX_ATTRIBUTE_BYTES,
    CaptureDomain,
    ContentCaptureConfig,
    build_content_capture_accessors,
    capture_content,
    get_registered_capture_domains,
)


class OtherConfig(ContentCaptureConfig):
    flag: bool = False


class Unrelated(BaseModel):
    max_attribute_bytes: int = 1


def unique_name():
    return f"test_domain_{uuid.uuid4().hex}"


def new_domain(default=None, name=None):
    name = name or unique_name()
    configure, get = build_content_capture_accessors(default or ContentCaptureConfig(), name=name)
    return name, configure, get


C10 = ContentCaptureConfig(max_attribute_bytes=10)
C20 = ContentCaptureConfig(max_attribute_bytes=20)


def test_module_namespace_and_constants():
    names = [k for k in vars(cc) if not k.startswith("__")]
    assert names == [
        "threading", "Iterator", "AbstractContextManager", "ExitStack", "contextmanager", "ContextVar",
        "StrEnum", "Any", "Callable", "NamedTuple", "TypeVar", "BaseModel", "ConfigDict", "Field",
        "DEFAULT_MAX_ATTRIBUTE_BYTES", "CaptureDomain", "ContentCaptureConfig", "T", "_DomainEntry",
        "_DOMAIN_REGISTRY", "_REGISTRY_LOCK", "_CONFIGURE_DOC", "_GET_DOC", "_OVERRIDE_DOC",
        "get_registered_capture_domains", "build_content_capture_accessors", "capture_content",
    ]
    assert cc.__doc__.startswith("Shared, reusable opt-in content-capture config primitive.")
    assert DEFAULT_MAX_ATTRIBUTE_BYTES == 65536
    assert [(m.name, m.value) for m in CaptureDomain] == [
        ("COMPONENT_IO", "component_io_capture"), ("LM_TRACE_CONTENT", "lm_trace_content")]
    assert CaptureDomain.COMPONENT_IO == "component_io_capture"
    assert cc.T.__name__ == "T" and cc.T.__bound__ is ContentCaptureConfig
    assert cc._DomainEntry._fields == ("override", "normalize")
    assert cc._DomainEntry.__doc__ == "A registered domain's scoped-override context manager and config normalizer."
    assert type(cc._REGISTRY_LOCK) is type(threading.Lock())


def test_config_model_is_strict_frozen_and_closed():
    config = ContentCaptureConfig()
    assert config.max_attribute_bytes == 65536
    assert ContentCaptureConfig.__doc__.startswith("Base for process-wide opt-in content-capture configs.")
    assert ContentCaptureConfig.model_config["strict"] is True
    with pytest.raises(ValidationError):
        config.max_attribute_bytes = 5
    for bad in ({"max_attribute_bytes": 0}, {"max_attribute_bytes": "10"}, {"max_attribute_bytes": 1.0},
                {"unknown": 1}):
        with pytest.raises(ValidationError):
            ContentCaptureConfig(**bad)
    assert ContentCaptureConfig(max_attribute_bytes=1).max_attribute_bytes == 1


def test_get_returns_default_until_configured_and_after_reset():
    default = ContentCaptureConfig()
    _, configure, get = new_domain(default)
    assert get() is default
    assert configure({"max_attribute_bytes": 10}) is None
    assert get().max_attribute_bytes == 10 and type(get()) is ContentCaptureConfig
    configure(C20)
    assert get() is C20  # the instance itself, never a copy
    configure()
    assert get() is default
    configure(C20)
    configure(None)
    assert get() is default


@pytest.mark.parametrize("bad", [{"max_attribute_bytes": 0}, {"max_attribute_bytes": "10"}, {"extra": 1}])
def test_rejected_dict_leaves_configuration_unchanged(bad):
    _, configure, get = new_domain()
    configure(C10)
    with pytest.raises(ValidationError):
        configure(bad)
    assert get() is C10


def test_non_string_dict_key_fails_at_keyword_expansion():
    _, configure, get = new_domain()
    with pytest.raises(TypeError):
        configure({1: 2})
    assert get().max_attribute_bytes == 65536


def test_dict_subclass_is_a_dict_and_subclass_instances_are_accepted():
    class Settings(dict):
        pass

    _, configure, get = new_domain()
    configure(Settings(max_attribute_bytes=7))
    assert get().max_attribute_bytes == 7
    sub = OtherConfig(flag=True)
    configure(sub)  # a subclass instance of the domain's class passes unchanged
    assert get() is sub


@pytest.mark.parametrize(
    "value, given",
    [(Unrelated(), "Unrelated"), ("text", "str"), (42, "int"), ([("max_attribute_bytes", 1)], "list")],
)
def test_wrong_kind_raises_type_error_naming_both_classes(value, given):
    _, configure, get = new_domain(C10)
    with pytest.raises(TypeError) as info:
        configure(value)
    assert str(info.value) == f"config must be None, a dict, or a ContentCaptureConfig, got {given}"
    assert get() is C10


def test_base_class_instance_is_refused_by_a_subclass_domain():
    _, configure, _ = new_domain(OtherConfig())
    with pytest.raises(TypeError, match="^config must be None, a dict, or a OtherConfig, got ContentCaptureConfig$"):
        configure(ContentCaptureConfig())


@pytest.mark.parametrize("name", ["", "   ", "\t\n"])
def test_empty_name_is_refused_and_nothing_registered(name):
    before = get_registered_capture_domains()
    with pytest.raises(ValueError, match="^name must be a non-empty string$"):
        build_content_capture_accessors(ContentCaptureConfig(), name=name)
    assert get_registered_capture_domains() == before


def test_name_without_strip_fails_with_attribute_error():
    with pytest.raises(AttributeError):
        build_content_capture_accessors(ContentCaptureConfig(), name=5)


def test_second_registration_is_refused():
    name, _, get = new_domain(C10)
    with pytest.raises(ValueError) as info:
        build_content_capture_accessors(C20, name=name)
    assert str(info.value) == f"content-capture domain {name!r} is already registered"
    assert cc._DOMAIN_REGISTRY[name].normalize(None) is C10
    with pytest.raises(ValueError, match=r"^content-capture domain 'component_io_capture' is already registered$"):
        build_content_capture_accessors(ContentCaptureConfig(), name="component_io_capture")


def test_parameters_are_required_and_name_is_keyword_only():
    with pytest.raises(TypeError):
        build_content_capture_accessors(ContentCaptureConfig(), "positional_name")
    with pytest.raises(TypeError):
        build_content_capture_accessors(name=unique_name())


def test_accessor_names_documents_and_registry_entry():
    name, configure, get = new_domain()
    override = get.override
    assert (configure.__name__, get.__name__, override.__name__) == (
        f"configure_{name}", f"get_{name}_config", f"override_{name}")
    prefix = "build_content_capture_accessors.<locals>."
    assert configure.__qualname__ == prefix + "configure"
    assert get.__qualname__ == prefix + "get"
    assert override.__qualname__ == prefix + "override"
    assert configure.__doc__ == cc._CONFIGURE_DOC.format(name=name)
    assert get.__doc__ == cc._GET_DOC.format(name=name)
    assert override.__doc__ == cc._OVERRIDE_DOC.format(name=name)
    assert configure.__doc__.startswith(f"Replace the process-wide {name!r} config; not a per-request control.")
    assert get.__doc__.startswith(
        f"Return the active scoped {name!r} config for the current context, or the\n"
        "process-wide config when no scope is active.")
    assert override.__doc__.startswith(f"Scope the {name!r} config to the current context for the block.")
    for template in (cc._CONFIGURE_DOC, cc._GET_DOC, cc._OVERRIDE_DOC):
        assert "{name!r}" in template
    entry = cc._DOMAIN_REGISTRY[name]
    assert isinstance(entry, cc._DomainEntry)
    assert entry.override is override
    assert entry.normalize.__name__ == "_normalize" and entry.normalize.__doc__ is None
    assert entry.normalize.__qualname__ == prefix + "_normalize"


def test_names_use_the_plain_text_of_an_enum_member():
    class Names(StrEnum):
        SAMPLE = unique_name()

    configure, get = build_content_capture_accessors(ContentCaptureConfig(), name=Names.SAMPLE)
    assert get.__name__ == f"get_{Names.SAMPLE.value}_config"
    assert repr(Names.SAMPLE) in get.__doc__
    assert Names.SAMPLE in get_registered_capture_domains()
    with pytest.raises(ValueError, match="already registered"):
        build_content_capture_accessors(ContentCaptureConfig(), name=Names.SAMPLE.value)


def test_nested_scopes_and_exception_restore():
    _, configure, get = new_domain()
    process = ContentCaptureConfig(max_attribute_bytes=99)
    configure(process)
    with get.override(C10) as bound:
        assert bound is None
        assert get() is C10
        with pytest.raises(KeyError):
            with get.override(C20):
                assert get() is C20
                raise KeyError("inner")
        assert get() is C10
        with get.override(None):
            assert get().max_attribute_bytes == 65536  # the domain's default, not the process-wide one
        with get.override({"max_attribute_bytes": 3}):
            assert get().max_attribute_bytes == 3
    assert get() is process


def test_configure_inside_scope_applies_after_the_scope():
    _, configure, get = new_domain()
    with get.override(C10):
        configure(C20)
        assert get() is C10
    assert get() is C20


def test_override_is_lazy_and_rejects_on_entry():
    _, _, get = new_domain()
    cm = get.override("bad")  # nothing happens yet
    with pytest.raises(TypeError, match="got str$"):
        with cm:
            pytest.fail("the block must not run")
    assert get().max_attribute_bytes == 65536


def test_override_context_manager_behaves_like_contextlib_one():
    _, _, get = new_domain()
    cm = get.override(C10)
    assert isinstance(cm, contextlib._GeneratorContextManager)
    assert get.override.__wrapped__.__name__ == "override"
    with cm:
        pass
    with pytest.raises(Exception):
        with cm:  # entered once only
            pass

    @get.override(C20)
    def decorated():
        return get()

    assert decorated() is C20 and decorated() is C20
    assert get() is not C20

    error = ValueError("boom")
    with pytest.raises(ValueError) as info:
        with get.override(C10):
            raise error
    assert info.value is error


def test_abandoned_scope_is_closed_when_collected():
    _, _, get = new_domain()
    cm = get.override(C10)
    cm.__enter__()
    assert get() is C10
    cm.gen.close()  # what collection of the generator does
    assert get().max_attribute_bytes == 65536
    cm2 = get.override(C20)
    cm2.__enter__()
    del cm2
    gc.collect()
    assert get().max_attribute_bytes == 65536


def test_capture_content_scopes_several_domains():
    name_a, _, get_a = new_domain()
    name_b, configure_b, get_b = new_domain()
    configure_b(C20)
    with capture_content() as bound:
        assert bound is None
        assert get_a().max_attribute_bytes == 65536 and get_b() is C20
    with capture_content(**{name_a: C10}):
        assert get_a() is C10 and get_b() is C20  # domains not named keep what applies
    with capture_content(**{name_a: {"max_attribute_bytes": 5}, name_b: None}):
        assert get_a().max_attribute_bytes == 5
        assert get_b().max_attribute_bytes == 65536
    assert get_a().max_attribute_bytes == 65536 and get_b() is C20


def test_capture_content_resolves_everything_before_scoping():
    name_a, _, get_a = new_domain()
    missing = unique_name()
    cm = capture_content(**{name_a: C10, missing: None})  # lazy: no error yet
    with pytest.raises(KeyError) as info:
        with cm:
            pytest.fail("the block must not run")
    assert info.value.args == (f"no registered content-capture domain {missing!r}",)
    assert info.value.__cause__ is None and info.value.__suppress_context__
    assert get_a().max_attribute_bytes == 65536
    with pytest.raises(TypeError, match="got str$"):
        with capture_content(**{name_a: "bad", missing: None}):
            pass
    with pytest.raises(ValidationError):
        with capture_content(**{name_a: {"max_attribute_bytes": 0}}):
            pass


def test_capture_content_restores_on_exception_and_in_reverse_order():
    name_a, _, get_a = new_domain()
    name_b, _, get_b = new_domain()
    with get_a.override(C20):
        with pytest.raises(RuntimeError, match="inside"):
            with capture_content(**{name_a: C10, name_b: C10}):
                assert get_a() is C10 and get_b() is C10
                raise RuntimeError("inside")
        assert get_a() is C20
    assert get_b().max_attribute_bytes == 65536


def test_capture_content_accepts_enum_member_key_as_text():
    from tavo_core.observability import get_component_io_capture_config

    with capture_content(component_io_capture={"capture_output": True}):
        assert get_component_io_capture_config().capture_output is True
    assert get_component_io_capture_config().capture_output is False


def test_registered_names_sorted_and_fresh_list():
    names = [unique_name() for _ in range(3)]
    for n in reversed(names):
        new_domain(name=n)
    listed = get_registered_capture_domains()
    assert listed == sorted(listed)
    assert set(names) <= set(listed)
    assert "component_io_capture" in listed
    assert get_registered_capture_domains() is not listed
    listed.clear()
    assert get_registered_capture_domains()


class StandInLock:
    """A registry lock whose exit raises or swallows, to watch the with statements around it."""

    def __init__(self, on_exit):
        self.on_exit = on_exit
        self.seen = []

    def __enter__(self):
        return self

    def __exit__(self, typ, exc, tb):
        self.seen.append(exc)
        return self.on_exit(exc)


class Unlistable:
    def keys(self):
        raise LookupError("no listing")

    __iter__ = keys


def test_registry_lock_is_left_as_the_with_statement_leaves_it(monkeypatch):
    def fail(exc):
        raise RuntimeError("exit failed")

    lock = StandInLock(fail)
    monkeypatch.setattr(cc, "_REGISTRY_LOCK", lock)
    with pytest.raises(RuntimeError, match="exit failed") as info:
        get_registered_capture_domains()
    assert info.value.__context__ is None and lock.seen == [None]

    monkeypatch.setattr(cc, "_DOMAIN_REGISTRY", Unlistable())
    with pytest.raises(RuntimeError, match="exit failed") as info:
        get_registered_capture_domains()
    assert isinstance(info.value.__context__, LookupError)
    assert sys.exception() is None

    lock = StandInLock(lambda exc: True)  # swallows the body's error
    monkeypatch.setattr(cc, "_REGISTRY_LOCK", lock)
    assert get_registered_capture_domains() is None
    with pytest.raises(UnboundLocalError, match="'registry'"):
        with capture_content():
            pass
    assert [type(e) for e in lock.seen] == [LookupError, LookupError]


def test_asyncio_tasks_inherit_scopes_and_threads_do_not():
    _, configure, get = new_domain()
    configure(C20)
    seen = {}

    async def main():
        async def read(key):
            await asyncio.sleep(0)
            seen[key] = get()

        before = asyncio.get_running_loop().create_task(read("before"))
        with get.override(C10):
            inside = asyncio.create_task(read("task"))
            thread = threading.Thread(target=lambda: seen.__setitem__("thread", get()))
            thread.start()
            thread.join()
            await inside
        await before

    asyncio.run(main())
    assert seen == {"before": C20, "task": C10, "thread": C20}


def test_configure_from_other_thread_does_not_replace_active_scope():
    _, configure, get = new_domain()
    with get.override(C10):
        worker = threading.Thread(target=configure, args=(C20,))
        worker.start()
        worker.join()
        assert get() is C10
    assert get() is C20


def test_concurrent_registration_of_one_name_has_one_winner():
    name = unique_name()
    barrier = threading.Barrier(8)
    results = []

    def register():
        barrier.wait()
        try:
            build_content_capture_accessors(ContentCaptureConfig(), name=name)
            results.append("ok")
        except ValueError as e:
            results.append(str(e))

    threads = [threading.Thread(target=register) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results.count("ok") == 1
    assert results.count(f"content-capture domain {name!r} is already registered") == 7


def test_concurrent_configure_and_get_see_whole_instances():
    _, configure, get = new_domain()
    configs = [ContentCaptureConfig(max_attribute_bytes=n) for n in range(1, 50)]
    stop = threading.Event()
    bad = []

    def reader():
        while not stop.is_set():
            if not isinstance(get(), ContentCaptureConfig):
                bad.append(get())

    readers = [threading.Thread(target=reader) for _ in range(3)]
    for t in readers:
        t.start()
    for _ in range(20):
        for c in configs:
            configure(c)
    stop.set()
    for t in readers:
        t.join()
    assert not bad


def test_accessor_calls_do_not_leak():
    _, configure, get = new_domain()
    before = sys.getrefcount(C10)
    for _ in range(2000):
        configure(C10)
        get()
        with get.override(C10):
            get()
        configure(None)
    assert sys.getrefcount(C10) == before


def test_only_the_package_domain_is_registered_in_a_fresh_process():
    out = run_python(
        """
        from tavo_core.observability.content_capture import get_registered_capture_domains
        print(get_registered_capture_domains())
        """
    ).stdout
    assert out.strip() == "[<CaptureDomain.COMPONENT_IO: 'component_io_capture'>]"
