"""Fast paths on dependency internals: each is taken only for the very objects it recognises, the plain
protocol otherwise, with the same result; and the installed versions must still offer every one."""

import asyncio
import contextlib
import functools
import textwrap

import opentelemetry.trace as trace_api
import pytest

import _rt_test as rt


def test_installed_dependencies_offer_every_fast_path():
    # Fails after an upgrade that removed or reshaped what a fast path recognises: the code still
    # works through the plain protocol, but the speed it was written for is gone.
    missing = [name for name, offered in rt.fast_paths_available().items() if not offered]
    assert not missing, f"no longer offered by the installed dependencies: {missing}"


# ---- contextlib's generator context manager ----------------------------------------------------


@contextlib.contextmanager
def managed(log):
    log.append("enter")
    yield "value"
    log.append("exit")


def test_generator_context_manager_with_a_patched_exit_takes_the_protocol(monkeypatch):
    calls = []
    original = contextlib._GeneratorContextManager.__exit__

    def recording_exit(self, *exc_info):
        calls.append(exc_info)
        return original(self, *exc_info)

    monkeypatch.setattr(contextlib._GeneratorContextManager, "__exit__", recording_exit)
    log = []
    assert rt.with_sync(managed(log), str.upper) == ("value", "VALUE")
    assert log == ["enter", "exit"] and calls == [(None, None, None)]


# ---- the tracing API's proxy tracer over the no-op tracer ----------------------------------------


@pytest.fixture
def no_provider(monkeypatch):
    monkeypatch.setattr(trace_api, "_TRACER_PROVIDER", None)


def started_by(cm):
    return cm.func.__qualname__  # the function whose generator the manager drives


def test_proxy_over_no_op_tracer_uses_the_no_op_one(no_provider):
    cm = rt.start_span(trace_api.ProxyTracer("t"), "span")
    assert started_by(cm) == "NoOpTracer.start_as_current_span"
    with cm as span:
        assert not span.is_recording()


class RecordingTracer(trace_api.NoOpTracer):
    def __init__(self):
        self.names = []

    def start_as_current_span(self, name, *args, **kwargs):
        self.names.append(name)
        return super().start_as_current_span(name, *args, **kwargs)


class SubclassedProxy(trace_api.ProxyTracer):
    pass


@pytest.mark.parametrize("shape", ["subclass", "shadowed", "real tracer"])
def test_other_shapes_take_the_plain_call(no_provider, shape):
    tracer = SubclassedProxy("t") if shape == "subclass" else trace_api.ProxyTracer("t")
    if shape == "shadowed":
        tracer.start_as_current_span = lambda name: ("shadow", name)
        assert rt.start_span(tracer, "span") == ("shadow", "span")
        return
    if shape == "real tracer":
        tracer._real_tracer = RecordingTracer()
    cm = rt.start_span(tracer, "span")
    assert started_by(cm) == "ProxyTracer.start_as_current_span"
    with cm:
        pass
    if shape == "real tracer":
        assert tracer._real_tracer.names == ["span"]


# ---- asyncio's gathering future --------------------------------------------------------------------


async def value_after(value, delay=0):
    await asyncio.sleep(delay)
    return value


async def fails():
    await asyncio.sleep(0)
    raise ValueError("boom")


def test_stock_gather_over_tasks_builds_the_gathering_future():
    async def main():
        tasks = [asyncio.ensure_future(value_after(i, 0.001 * (3 - i))) for i in range(3)]
        outer = rt.gather(tasks)
        assert type(outer) is asyncio.tasks._GatheringFuture
        assert await outer == [0, 1, 2]
        failing = [asyncio.ensure_future(fails()), asyncio.ensure_future(value_after(1))]
        results = await rt.gather(failing, True)
        assert isinstance(results[0], ValueError) and results[1] == 1

    asyncio.run(main())


def test_patched_gather_or_other_awaitables_take_the_plain_call(monkeypatch):
    calls = []
    original = asyncio.gather

    def recording_gather(*aws, **kwargs):
        calls.append(len(aws))
        return original(*aws, **kwargs)

    async def main():
        assert await rt.gather([value_after(1), value_after(2)]) == [1, 2]  # coroutines, not futures
        monkeypatch.setattr(asyncio, "gather", recording_gather)
        tasks = [asyncio.ensure_future(value_after(3))]
        assert await rt.gather(tasks) == [3]

    asyncio.run(main())
    assert calls == [1]


# ---- pydantic's model attribute assignment ---------------------------------------------------------


def python_calls(fn):
    """Names of the Python functions called while `fn` runs."""
    import sys

    seen = []
    sys.setprofile(lambda frame, event, arg: seen.append(frame.f_code.co_name) if event == "call" else None)
    try:
        fn()
    finally:
        sys.setprofile(None)
    return seen


def test_memoised_field_assignment_skips_the_python_setattr():
    import pydantic

    class Record(pydantic.BaseModel):
        a: int = 0
        b: list = []

    r = Record()
    assert "__setattr__" in python_calls(lambda: rt.model_setattr(r, "a", 1))  # memoises a's handler
    assert "__setattr__" in python_calls(lambda: rt.model_setattr(r, "b", [1]))  # and b's
    assert python_calls(lambda: rt.model_setattr(r, "b", [2]) or rt.model_setattr(r, "a", 3)) == ["<lambda>"]
    assert (r.a, r.b, r.model_fields_set) == (3, [2], {"a", "b"})
    fresh = Record()
    assert python_calls(lambda: rt.model_setattr(fresh, "a", "not validated")) == ["<lambda>"]
    assert fresh.a == "not validated" and fresh.model_fields_set == {"a"}


def test_other_assignments_take_the_interpreter_path():
    import pydantic

    class Validated(pydantic.BaseModel):
        model_config = pydantic.ConfigDict(validate_assignment=True)
        a: int = 0

    class Extra(pydantic.BaseModel):
        model_config = pydantic.ConfigDict(extra="allow")
        a: int = 0

    class Own(pydantic.BaseModel):
        a: int = 0

        def __setattr__(self, name, value):
            super().__setattr__(name, value * 2)

    class Private(pydantic.BaseModel):
        _p: int = pydantic.PrivateAttr(default=0)

    for _ in range(2):  # the second round finds the handlers memoised
        v = Validated()
        with pytest.raises(pydantic.ValidationError):
            rt.model_setattr(v, "a", "x")
        rt.model_setattr(v, "a", "5")
        assert v.a == 5
        e = Extra()
        rt.model_setattr(e, "z", 1)
        assert e.z == 1 and e.model_extra == {"z": 1}
        o = Own()
        rt.model_setattr(o, "a", 2)
        assert o.a == 4
        p = Private()
        rt.model_setattr(p, "_p", 3)
        assert p._p == 3 and "_p" not in p.__dict__
    with pytest.raises(ValueError, match='"Own" object has no field "nope"'):
        rt.model_setattr(Own(), "nope", 1)


# ---- the uuid module's random identifiers ------------------------------------------------------------


def test_stock_uuid4_text_is_made_natively():
    import re
    import uuid

    texts = set()
    calls = python_calls(lambda: texts.update(rt.uuid4_text(uuid.uuid4) for _ in range(200)))
    assert "uuid4" not in calls and "__str__" not in calls
    assert len(texts) == 200
    for text in texts:
        assert re.fullmatch(r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}", text)
        assert str(uuid.UUID(text)) == text and uuid.UUID(text).version == 4


def test_patched_uuid_pieces_take_the_calls(monkeypatch):
    import os
    import uuid

    monkeypatch.setattr(os, "urandom", lambda n: bytes(range(n)))
    expected = str(uuid.UUID(bytes=bytes(range(16)), version=4))
    assert rt.uuid4_text(uuid.uuid4) == expected
    monkeypatch.undo()

    class Loud(uuid.UUID):
        def __str__(self):
            return "loud"

    monkeypatch.setattr(uuid, "UUID", Loud)
    assert rt.uuid4_text(uuid.uuid4) == "loud"
    monkeypatch.undo()
    monkeypatch.setattr(uuid.UUID, "__str__", lambda self: "patched")
    assert rt.uuid4_text(uuid.uuid4) == "patched"
    monkeypatch.undo()
    assert rt.uuid4_text(lambda: 12345) == "12345"


# ---- the json module's text ---------------------------------------------------------------------------

import functools  # noqa: E402

from hypothesis import given, settings, strategies as st  # noqa: E402

_json_scalars = (
    st.none() | st.booleans() | st.integers() | st.floats(allow_nan=True, allow_infinity=True)
    | st.text(alphabet=st.characters(codec=None, exclude_categories=())) | st.sampled_from(["", '"\\\b\f\n\r\t\x00\x1f\x7f', "é\U0001f600\ud800"])
)
_json_values = st.recursive(
    _json_scalars,
    lambda inner: st.lists(inner, max_size=4) | st.tuples(inner, inner) | st.dictionaries(st.text(max_size=5), inner, max_size=4),
    max_leaves=25,
)


@settings(max_examples=300, deadline=None)
@given(_json_values)
def test_plain_values_are_written_as_json_dumps_writes_them(value):
    import json

    written, text = rt.json_dumps(json, value)
    assert written
    assert text == json.dumps(value, ensure_ascii=False, indent=2)


@pytest.mark.parametrize(
    "value",
    [{1: "int key"}, {"s": {1, 2}}, [b"bytes"], [10**5000, b"bytes"], ["x", type("S", (str,), {})("sub")],
     {"deep": functools.reduce(lambda inner, _: [inner], range(120), [])}],
)
def test_other_values_are_left_to_the_encoder(value):
    import json

    assert rt.json_dumps(json, value) == (False, None)


def test_an_int_over_the_digit_limit_raises_what_the_encoder_raises():
    import json

    value = {"a": [True, 2**70, 10**5000]}
    with pytest.raises(ValueError) as expected:
        json.dumps(value, ensure_ascii=False, indent=2)
    with pytest.raises(ValueError) as caught:
        rt.json_dumps(json, value)
    assert str(caught.value) == str(expected.value)
    assert rt.json_dumps(json, [2**70, -(2**64)]) == (True, json.dumps([2**70, -(2**64)], indent=2))


def test_patched_json_pieces_take_the_call(monkeypatch):
    import json
    import json.encoder

    assert rt.json_dumps(json, {"a": 1})[0]
    monkeypatch.setattr(json.encoder, "encode_basestring", lambda s: '"x"')
    assert not rt.json_dumps(json, {"a": 1})[0]
    monkeypatch.undo()
    monkeypatch.setattr(json.JSONEncoder, "iterencode", lambda self, o, _one_shot=False: ["patched"])
    assert not rt.json_dumps(json, {"a": 1})[0]
    monkeypatch.undo()
    monkeypatch.setattr(json, "dumps", lambda *a, **k: "patched")
    assert not rt.json_dumps(json, {"a": 1})[0]
    monkeypatch.undo()
    # What the encoder writes between a key and its value is a class attribute.
    monkeypatch.setattr(json.JSONEncoder, "key_separator", " = ")
    assert rt.json_dumps(json, {"a": 1}) == (False, None)
    monkeypatch.undo()
    # A dumps that is no Python function (a builtin, a partial) is not looked into.
    for replacement in (repr, functools.partial(json.dumps)):
        monkeypatch.setattr(json, "dumps", replacement)
        assert not rt.json_dumps(json, {"a": 1})[0]
        monkeypatch.undo()
    assert not rt.json_dumps(type(json)("json"), {"a": 1})[0]


# ---- a wrapper installed before first use -------------------------------------------------------------

from _subprocess import RT_TEST_DIR, run_python  # noqa: E402

# Each scenario wraps a piece with functools.wraps (which copies its module and qualified name) before
# anything of the package runs, then prints what the package's use of the piece gave; the wrapper must
# have been called, as the plain code calls what is installed.
_WRAPPED = {
    "uuid.uuid4": (
        """
        import functools, os, uuid
        from uuid import UUID  # the wrapper's globals hold what uuid4's do
        uuid.uuid4 = functools.wraps(uuid.uuid4)(lambda: UUID(int=7))
        from tavo_core.schema import Chunk, Node
        print(Node().id, Chunk(content="x").id)
        """,
        "00000000-0000-0000-0000-000000000007 00000000-0000-0000-0000-000000000007",
    ),
    "BaseModel.__setattr__": (
        """
        import functools, pydantic
        calls = []
        original = pydantic.BaseModel.__setattr__
        @functools.wraps(original)
        def counting(self, name, value):
            calls.append(name)
            original(self, name, value)
        pydantic.BaseModel.__setattr__ = counting
        from tavo_core.schema.multimodal.video_caption import Keyframe, VideoSegment
        counts = []
        for _ in range(3):
            calls.clear()
            VideoSegment(keyframes=[Keyframe(time_offset=1.0, caption="c")])
            counts.append(len(calls))
        print(counts[0] > 0 and counts == [counts[0]] * 3)
        """,
        "True",
    ),
    "contextlib._GeneratorContextManager": (
        """
        import contextlib, functools, sys
        calls = []
        cls = contextlib._GeneratorContextManager
        for name in ("__enter__", "__exit__"):
            def wrap(original, name=name):
                @functools.wraps(original)
                def wrapper(*args):
                    calls.append(name)
                    return original(*args)
                return wrapper
            setattr(cls, name, wrap(getattr(cls, name)))
        sys.path.insert(0, TEST_EXT_DIR)
        import _rt_test
        @contextlib.contextmanager
        def managed():
            yield "value"
        print(_rt_test.with_sync(managed(), str.upper), calls)
        """,
        "('value', 'VALUE') ['__enter__', '__exit__']",
    ),
    "json.dumps": (
        """
        import functools, json
        from json import JSONEncoder  # the wrapper's globals hold what dumps's do
        json.dumps = functools.wraps(json.dumps)(lambda *args, **kwargs: "wrapped")
        from tavo_core.schema import ContextConfig
        print(ContextConfig()._safe_json_dumps({"a": 1}))
        """,
        "wrapped",
    ),
}


@pytest.mark.parametrize("piece", list(_WRAPPED))
def test_a_wrapper_installed_before_first_use_is_called(piece):
    import os

    code, printed = _WRAPPED[piece]
    code = f"TEST_EXT_DIR = {os.path.dirname(rt.__file__)!r}\n" + textwrap.dedent(code)
    assert run_python(code).stdout.strip() == printed


# ---- the pieces known by where they were defined, however they were installed ----------------------

import importlib.util  # noqa: E402
import os  # noqa: E402
import pathlib  # noqa: E402
import py_compile  # noqa: E402
import shutil  # noqa: E402
import zipfile  # noqa: E402

def _recognised_sources():
    """(where the import system finds it, path below that) of each module or package holding a piece the
    fast paths recognise; of the tracing API, the portions of its namespace package that define them."""
    for name in ("json", "uuid", "contextlib", "asyncio", "pydantic"):
        spec = importlib.util.find_spec(name)
        origin = pathlib.Path(spec.origin)
        yield (origin.parent.parent, name) if spec.submodule_search_locations else (origin.parent, origin.name)
    otel = pathlib.Path(next(iter(importlib.util.find_spec("opentelemetry").submodule_search_locations)))
    for portion in ("trace", "util"):
        yield otel.parent, f"opentelemetry/{portion}"


def _bytecode_only(root, layout):
    """Copies of those modules with their sources stripped, as sourceless images and freezers ship them:
    each compiled under a path that is gone afterwards, its .pyc where the source was, in a directory or
    in a zip. Gives the entry for sys.path."""
    build, lib = root / "build", root / "lib"
    for base, rel in _recognised_sources():
        found = base / rel
        for src in [found] if found.is_file() else sorted(found.rglob("*.py")):
            name = src.relative_to(base)
            compiled, target = build / name, (lib / name).with_suffix(".pyc")
            for path in (compiled, target):
                path.parent.mkdir(parents=True, exist_ok=True)
            compiled.write_bytes(src.read_bytes())
            py_compile.compile(str(compiled), cfile=str(target), doraise=True)
    shutil.rmtree(build)
    if layout == "directory":
        return str(lib)
    archive = root / "lib.zip"
    with zipfile.ZipFile(archive, "w") as z:
        for path in sorted(lib.rglob("*")):  # directories too: a namespace portion is found by its entry
            z.write(path, path.relative_to(lib).as_posix())
    return str(archive)


@pytest.mark.parametrize("layout", ["directory", "zip"])
def test_dependencies_installed_as_bytecode_only_keep_every_fast_path(tmp_path, layout):
    entry = _bytecode_only(tmp_path, layout)
    code = f"""
        import sys
        sys.path.insert(0, {entry!r})
        import _rt_test, json, uuid, contextlib, asyncio.tasks, pydantic.main
        import opentelemetry.trace, opentelemetry.util._decorator
        loaded = [json, json.encoder, uuid, contextlib, asyncio.tasks, pydantic.main, opentelemetry.trace,
                  opentelemetry.util._decorator]
        print([m.__name__ for m in loaded if not m.__file__.endswith(".pyc")])
        print(sorted(name for name, offered in _rt_test.fast_paths_available().items() if not offered))
    """
    assert run_python(code, path=[RT_TEST_DIR]).stdout.split("\n")[:2] == ["[]", "[]"]


def test_a_refusal_stands_while_the_refused_object_is_installed():
    # A lazy-import proxy in sys.modules before first use: the path is refused once, not judged again
    # (which asks the proxy) on every call, and taken again once the module itself is back.
    code = """
        import json, sys
        import _rt_test

        class Proxy:
            asked = 0

            def __getattr__(self, name):
                Proxy.asked += 1
                return getattr(json, name)

        sys.modules["json"] = Proxy()
        outcomes = {_rt_test.json_dumps(json, {"a": 1}) for _ in range(3)}
        first = Proxy.asked
        for _ in range(20):
            _rt_test.json_dumps(json, {"a": 1})
        sys.modules["json"] = json
        print(outcomes, Proxy.asked - first, _rt_test.json_dumps(json, {"a": 1})[0])
    """
    assert run_python(code, path=[RT_TEST_DIR]).stdout.strip() == "{(False, None)} 0 True"


def test_an_interrupt_met_while_the_pieces_are_looked_up_reaches_the_caller():
    # A Ctrl-C whose handler runs inside a look-up of the pieces (here, a colliding key's code in
    # sys.modules) is raised by the call, not cleared to fall back; the next call judges the pieces.
    code = """
        import json, sys
        import _rt_test
        from _colliding_key import Colliding

        def interrupt():
            raise KeyboardInterrupt

        key = Colliding("json", interrupt)
        module = sys.modules.pop("json")
        sys.modules[key] = None
        sys.modules["json"] = module
        key.armed = True
        try:
            print(_rt_test.json_dumps(json, {"a": 1}))
        except KeyboardInterrupt:
            print("interrupted")
        print(_rt_test.json_dumps(json, {"a": 1})[0])
    """
    tests = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    assert run_python(code, path=[RT_TEST_DIR, tests]).stdout.split() == ["interrupted", "True"]


_REPLACED_AT_FIRST_USE = {
    "a module proxy as sys.modules['json']": (
        """
        import types
        class Forwarding(types.ModuleType):
            def __getattr__(self, name):
                return getattr(json, name)
        sys.modules["json"] = Forwarding("json")
        """,
        'sys.modules["json"] = json',
        "json.dumps with its stock encoder",
    ),
    "a mock as json.encoder.JSONEncoder": (
        'patch = mock.patch("json.encoder.JSONEncoder"); patch.start()',
        "patch.stop()",
        "json.dumps with its stock encoder",
    ),
    "a mock as asyncio.queues.Queue": (
        'patch = mock.patch("asyncio.queues.Queue"); patch.start()',
        "patch.stop()",
        "asyncio.Queue.put",
    ),
}


@pytest.mark.parametrize("case", list(_REPLACED_AT_FIRST_USE))
def test_a_refusal_lifts_once_the_stock_pieces_are_back(case):
    install, restore, path = _REPLACED_AT_FIRST_USE[case]
    code = (
        "import asyncio.queues, json, json.encoder, sys\nfrom unittest import mock\nimport _rt_test\n"
        + textwrap.dedent(install)
        + f"\nprint(_rt_test.fast_paths_available()[{path!r}])\n"
        + restore
        + f"\nprint(_rt_test.fast_paths_available()[{path!r}])\n"
    )
    assert run_python(code, path=[RT_TEST_DIR]).stdout.split() == ["False", "True"]
