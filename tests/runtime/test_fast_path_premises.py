"""Fast paths whose checks, reads or writes run Python code (a colliding key's __eq__, a subclass's
method, a generator's step), and what they find the first time they look: each hostile case runs
beside its plain-Python twin, what the fast path stands for, and must end the same way."""

import asyncio
import contextlib
import json
import pathlib
import textwrap
import uuid

import pydantic
import pytest

import _rt_test as rt
from _subprocess import run_python

RT_PATH = [pathlib.Path(rt.__file__).parent]


class Once:
    """A dict key with the hash of `name`, whose __eq__ runs `action` the first time it is compared
    while armed."""

    def __init__(self, name, action):
        self.name, self.action, self.armed = name, action, False

    def __hash__(self):
        return hash(self.name)

    def __eq__(self, other):
        if self.armed:
            self.armed = False
            self.action()
        return False


@contextlib.contextmanager
def met_first(d, key):
    """Puts `key` where a look-up of `key.name` in `d` meets it before the name itself, for the block."""
    value = d.pop(key.name)
    d[key] = 0  # takes the slot the name left
    d[key.name] = value
    try:
        yield key
    finally:
        del d[key]


def outcome(fn, *args):
    try:
        return fn(*args)
    except Exception as e:  # noqa: BLE001 - compared with the twin's
        return type(e), str(e)


# ---- uuid4 and json.dumps: a module's globals read in the order the plain code reads them ------------


def test_uuid4_reads_uuid_before_os_as_its_body_does(monkeypatch):
    # Looking up UUID swaps the module's os for one with a fixed source: the body then reads that os.
    fixed = type(uuid)("os")
    fixed.urandom = lambda n: bytes(n)
    key = Once("UUID", lambda: monkeypatch.setattr(uuid, "os", fixed))

    rt.uuid4_text(uuid.uuid4)  # the pieces are found on first use

    def run(make):
        with met_first(vars(uuid), key):
            key.armed = True
            text = make()
        monkeypatch.undo()
        return text

    expected = run(lambda: str(uuid.uuid4()))
    assert expected == "00000000-0000-4000-8000-000000000000"
    assert run(lambda: rt.uuid4_text(uuid.uuid4)) == expected


def test_json_reads_the_encoder_class_before_the_encoder_module_as_dumps_does(monkeypatch):
    # Looking up encode_basestring in json.encoder patches JSONEncoder.encode, which dumps has called
    # by then: the text is the stock one.
    import json.encoder

    key = Once("encode_basestring", lambda: monkeypatch.setattr(json.JSONEncoder, "encode", lambda s, o: "patched"))
    value = {"a": [1, "b"]}
    rt.json_dumps(json, value)  # the pieces are found on first use

    def run(dump):
        with met_first(vars(json.encoder), key):
            key.armed = True
            text = dump()
        monkeypatch.undo()
        return text

    def native():
        written, text = rt.json_dumps(json, value)
        return text if written else json.dumps(value, ensure_ascii=False, indent=2)

    expected = run(lambda: json.dumps(value, ensure_ascii=False, indent=2))
    assert expected == json.dumps(value, ensure_ascii=False, indent=2)
    assert run(native) == expected


# ---- pydantic's field assignment ---------------------------------------------------------------------


class Record(pydantic.BaseModel):
    a: int = 0


def test_field_assignment_reads_the_handler_table_as_setattr_reads_it():
    # The look-up in the instance dict meets a key whose __eq__ gives the instance a table of its own:
    # BaseModel.__setattr__ then calls that table's handler.
    def run(assign):
        r = Record()
        setattr(r, "a", 1)  # the field handler is memoised on the class
        called = []
        own = {"a": lambda model, name, value: called.append((name, value))}
        key = Once("__pydantic_setattr_handlers__", lambda: r.__dict__.__setitem__("__pydantic_setattr_handlers__", own))
        object.__setattr__(r, "__dict__", {key: 0, **r.__dict__})
        key.armed = True
        assign(r, "a", 2)
        return called, r.__dict__["a"]

    expected = run(setattr)
    assert expected == ([("a", 2)], 1)
    assert run(rt.model_setattr) == expected


def test_field_assignment_holds_the_handler_table_its_class_drops():
    # The look-up in the class's handler table meets a key whose __eq__ replaces the table: the one being
    # searched is freed unless held, as BaseModel.__setattr__ holds it.
    out = run_python(
        """
        import pydantic
        import _rt_test as rt

        class Key:
            armed = False
            def __hash__(self):
                return hash("a")
            def __eq__(self, other):
                if Key.armed:
                    Key.armed = False
                    type(self.model).__pydantic_setattr_handlers__ = {}
                    reused.extend(bytes([255]) * n for n in range(64, 256) for _ in range(4))
                return False

        reused = []

        def run(assign):
            class Record(pydantic.BaseModel):
                a: int = 0
            r = Record()
            r.a = 1
            key = Key()
            key.model = r
            Record.__pydantic_setattr_handlers__ = {key: 0, **Record.__pydantic_setattr_handlers__}
            Key.armed = True
            assign(r, "a", 2)
            return r.a, sorted(r.model_fields_set)

        print(run(setattr), run(rt.model_setattr))
        """,
        path=RT_PATH,
        timeout=20,  # a search of the freed table may never end
    )
    assert out.stdout.strip() == "(2, ['a']) (2, ['a'])"


# ---- first use: the dependency's pieces are looked up, which may run Python code --------------------

FIRST_USE = {
    "tracer": """
        import opentelemetry.trace as trace

        class Loud(trace.ProxyTracer):
            def start_as_current_span(self, name, *args, **kwargs):
                return "loud " + name

        obj = trace.ProxyTracer("t")
        module, name = trace, "__spec__"
        native = lambda: rt.start_span(obj, "s")
        python = lambda: obj.start_as_current_span("s")
    """,
    "model": """
        import pydantic, pydantic.main

        class Record(pydantic.BaseModel):
            a: int = 0

        class Loud(Record):
            def __setattr__(self, name, value):
                super().__setattr__(name, "loud")

        obj = Record()
        obj.a = 1
        module, name = pydantic.main, "__spec__"
        native = lambda: rt.model_setattr(obj, "a", 2) or obj.a
        python = lambda: setattr(obj, "a", 2) or obj.a
    """,
}


@pytest.mark.parametrize("case", FIRST_USE)
def test_a_fast_path_reads_the_class_after_its_first_look_at_the_dependency(case):
    # The look-up meets a key whose __eq__ gives the object another class: the call is then that
    # class's, as it is for a call made after it.
    out = run_python(
        "import _rt_test as rt\n"
        + textwrap.dedent(FIRST_USE[case])
        + textwrap.dedent(
            """
        class Key:
            armed = False
            def __hash__(self):
                return hash(name)
            def __eq__(self, other):
                if Key.armed:
                    Key.armed = False
                    object.__setattr__(obj, "__class__", Loud)
                return False

        d = vars(module)
        value = d.pop(name)
        d[Key()] = 0
        d[name] = value
        Key.armed = True
        print(repr(native()))
        print(repr(python()))
        """
        ),
        path=RT_PATH,
    )
    got, expected = out.stdout.splitlines()
    assert got == expected


# ---- contextlib's generator manager -------------------------------------------------------------------


def test_a_generator_manager_that_does_not_stop_closes_the_generator_it_has_then():
    def run(enter_and_exit):
        log = []

        def replacement():
            try:
                yield
            finally:
                log.append("replacement closed")

        @contextlib.contextmanager
        def swapping(holder):
            try:
                yield "v"
                holder[0].gen = holder[1]  # the manager's generator, replaced while it runs
                yield "again"
            finally:
                log.append("own closed")

        other = replacement()
        next(other)
        holder = []
        cm = swapping(holder)
        holder += [cm, other, cm.gen]  # the first generator is kept: only a close() ends it
        result = outcome(enter_and_exit, cm)
        return result, log

    def python(cm):
        with cm as v:
            return v

    expected = run(python)
    assert expected == ((RuntimeError, "generator didn't stop"), ["replacement closed"])
    assert run(lambda cm: rt.with_sync(cm, lambda v: v)[0]) == expected


# ---- asyncio.Lock ---------------------------------------------------------------------------------------

LOCK_SCRIPT = """
import asyncio
import _rt_test as rt

class Key:
    armed = False
    def __hash__(self):
        return hash(NAME)
    def __eq__(self, other):
        if self.armed:
            self.armed = False
            ACTION(self.lock)
        return False

def swap_dict(lock):
    copy = dict(lock.__dict__)
    copy["_locked"] = False
    lock.__dict__ = copy

def python(lock, body):
    async def run():
        async with lock:
            return await body()
    return run()

async def native(lock, body):
    entered_now, result = await rt.with_lock(lock, body)
    return result

async def main(with_lock):
    lock = asyncio.Lock()
    key = Key()
    key.lock = lock
    lock.__dict__ = {key: 0, **lock.__dict__}
    key.armed = WHEN == "acquire"
    seen = []

    async def body():
        seen.append(lock.__dict__["_locked"])
        key.armed = WHEN == "release"
        return "done"

    result = await with_lock(lock, body)
    return result, seen, lock.__dict__["_locked"]

print(asyncio.run(main(python)))
print(asyncio.run(main(native)))
"""


@pytest.mark.parametrize(
    "when, name, action, expected",
    [
        # Acquiring: reading _waiters gives the lock another dict; `self._locked = True` goes to that one.
        pytest.param("acquire", "_waiters", "swap_dict", ("done", [True], False), id="acquire: dict replaced"),
        # Releasing: `self._locked = False` comes before _waiters is read, whose look-up sets it again.
        pytest.param(
            "release", "_waiters", "lambda lock: setattr(lock, '_locked', 'kept')", ("done", [True], "kept"),
            id="release: state read after the write",
        ),
    ],
)
def test_lock_statement_reads_and_writes_its_state_in_the_methods_order(when, name, action, expected):
    # In a fresh interpreter: code the interpreter has specialised may find an attribute through a hint,
    # without meeting the colliding key, and the methods run here for the first time.
    script = f"WHEN, NAME = {when!r}, {name!r}\n" + LOCK_SCRIPT.replace("ACTION(", f"({action})(")
    out = run_python(script, path=RT_PATH)
    assert out.stdout.splitlines() == [repr(expected)] * 2


# ---- asyncio.gather's gathering future ------------------------------------------------------------------


def test_gathered_results_are_collected_as_a_for_loop_walks_the_children():
    # A child's result() empties the gathering future's list of children: the walk ends there.
    out = run_python(
        """
        import asyncio
        import _rt_test as rt

        class Child(asyncio.Future):
            outer = None

            def result(self):
                if self.outer is not None:
                    self.outer._children.clear()
                    self.outer = None
                return super().result()

        async def run(gather):
            loop = asyncio.get_running_loop()
            children = [Child() for _ in range(3)]
            outer = gather(children)
            for i, child in enumerate(children):
                child.outer = outer
                loop.call_soon(child.set_result, i)
            return await outer

        print(asyncio.run(run(lambda cs: asyncio.gather(*cs))), asyncio.run(run(rt.gather)))
        """,
        path=RT_PATH,
    )
    assert out.stdout.strip() == "[0] [0]"


# ---- first use: what is found must be the dependency's own ------------------------------------------

# (patch made before the first use, the call through the fast path, the plain call)
PATCHED_FIRST = {
    "uuid": (
        "import uuid; uuid.UUID.__str__ = lambda self: 'patched'",
        "rt.uuid4_text(uuid.uuid4)",
        "str(uuid.uuid4())",
    ),
    "json": (
        "import json; json.JSONEncoder.encode = lambda self, o: 'patched'",
        "(lambda w: w[1] if w[0] else json.dumps([1], ensure_ascii=False, indent=2))(rt.json_dumps(json, [1]))",
        "json.dumps([1], ensure_ascii=False, indent=2)",
    ),
    "model": (
        "import pydantic, pydantic.main\n"
        "setattr_ = pydantic.main.BaseModel.__setattr__\n"
        "pydantic.main.BaseModel.__setattr__ = lambda self, n, v: setattr_(self, n, v * 10)\n"
        "class R(pydantic.BaseModel):\n    a: int = 0\n"
        "r = R(); r.a = 1",
        "rt.model_setattr(r, 'a', 2) or r.a",
        "setattr(r, 'a', 2) or r.a",
    ),
    "lock": (
        "import asyncio, asyncio.locks\n"
        "release = asyncio.locks.Lock.release\n"
        "asyncio.locks.Lock.release = lambda self: print('patched release', end=' ') or release(self)\n"
        "async def body():\n    return 'body'\n"
        "async def python(lock, body):\n    async with lock:\n        return await body()",
        "asyncio.run(rt.with_lock(asyncio.Lock(), body))[1]",
        "asyncio.run(python(asyncio.Lock(), body))",
    ),
    "contextlib": (
        "import contextlib\n"
        "exit_ = contextlib._GeneratorContextManager.__exit__\n"
        "contextlib._GeneratorContextManager.__exit__ = lambda self, *a: print('patched exit', end=' ') or exit_(self, *a)\n"
        "@contextlib.contextmanager\ndef cm():\n    yield 'v'\n"
        "def python(m, body):\n    with m as v:\n        return v, body(v)",
        "rt.with_sync(cm(), str.upper)",
        "python(cm(), str.upper)",
    ),
    "tracer": (
        "import opentelemetry.trace as trace\n"
        "trace.ProxyTracer.start_as_current_span = lambda self, name: 'patched ' + name",
        "rt.start_span(trace.ProxyTracer('t'), 's')",
        "trace.ProxyTracer('t').start_as_current_span('s')",
    ),
    "gather": (
        "import asyncio, asyncio.tasks\n"
        "gather = asyncio.gather\n"
        "def patched(*fs, **kw):\n    print('patched gather', end=' ')\n    return gather(*fs, **kw)\n"
        "asyncio.gather = asyncio.tasks.gather = patched\n"
        "async def value():\n    return 1\n"
        "async def run(gather):\n    return await gather([asyncio.ensure_future(value())])",
        "asyncio.run(run(rt.gather))",
        "asyncio.run(run(lambda fs: asyncio.gather(*fs)))",
    ),
}


@pytest.mark.parametrize("case", PATCHED_FIRST)
def test_a_piece_replaced_before_first_use_is_not_taken_for_the_dependencys(case):
    # What a fast path finds on its first use is what it recognises for the rest of the process; a
    # replacement found there is called as any replacement is, now and after.
    setup, native, python = PATCHED_FIRST[case]
    out = run_python(f"import _rt_test as rt\n{setup}\nprint(repr({native}))\nprint(repr({python}))", path=RT_PATH)
    got, expected = out.stdout.splitlines()
    assert got == expected
