"""The native function type seen from Python: signature, binding, method behaviour, attributes."""

import functools
import importlib.util
import inspect
import logging
import pathlib
import sys
import types
import typing
import warnings

import pytest

import _rt_test as rt
from _subprocess import run_python

EMPTY = inspect.Parameter.empty


def native_twin(py, **options):
    """A native function declared with the same parameters, qualname and doc as `py`; it returns
    its bound arguments."""
    sig = inspect.signature(py)
    params = [(p.name, p.kind.value, p.default, p.annotation) for p in sig.parameters.values()]
    options.setdefault("returns", sig.return_annotation)
    options.setdefault("doc", py.__doc__)
    return rt.make_function(py.__qualname__, params, **options)


def bound(native, sig, *args, **kwargs):
    """Calls `native` and names its bound arguments like a Python function's locals()."""
    return dict(zip(sig.parameters, native(*args, **kwargs)))


# Python twins: each returns its bound arguments.
def nothing():
    return dict(locals())


def plain(a, b, c):
    return dict(locals())


def defaults(a, b=2, c=3):
    return dict(locals())


def kwonly(a, *, b, c=3):
    return dict(locals())


def posonly(a, b, /, c):
    return dict(locals())


def posonly_kw(a, /, b, **kwargs):
    return dict(locals())


def star(a, *args, b=2, **kwargs):
    return dict(locals())


def full(a, /, b, c=3, *args, d, e=5, **kwargs):
    """Every kind of parameter."""
    return dict(locals())


def many(a, b, c, d, e, f, g, h, i, j, k, l, m, n=14):  # noqa: E741 - more parameters than fit the stack frame
    return dict(locals())


class Item:
    pass


def annotated(a: int, b: "Item" = None, *args: str, c: "list[int]", d: float = 1.0, **kw: bytes) -> "Item":
    return dict(locals())


def no_return(a: "int", /) -> None:
    return dict(locals())


CALLS = [
    # fine calls, including *args / **kwargs collection
    (plain, (1, 2, 3), {}),
    (plain, (1,), {"c": 3, "b": 2}),
    (defaults, (1,), {}),
    (defaults, (1,), {"c": 30}),
    (kwonly, (1,), {"b": 2}),
    (posonly, (1, 2), {"c": 3}),
    (posonly_kw, (1, 2), {"a": 3}),
    (star, (1, 2, 3), {"b": 4, "z": 5}),
    (star, (1,), {"args": 2}),
    (full, (1, 2, 3, 4, 5), {"d": 6, "z": 7}),
    (full, (1,), {"b": 2, "d": 3, "e": 4, "a": 5}),
    (nothing, (), {}),
    # missing one, two, three
    (plain, (1, 2), {}),
    (plain, (1,), {}),
    (plain, (), {}),
    (plain, (), {"b": 2}),
    (full, (), {}),
    # unexpected keyword
    (plain, (1, 2, 3), {"d": 4}),
    (defaults, (1,), {"z": 1}),
    (nothing, (), {"x": 1}),
    # too many positional: without and with defaults, with keyword-only given
    (plain, (1, 2, 3, 4), {}),
    (nothing, (1,), {}),
    (defaults, (1, 2, 3, 4), {}),
    (kwonly, (1, 2), {"b": 3}),
    (kwonly, (1, 2), {"b": 3, "c": 4}),
    (kwonly, (1, 2), {}),
    # keyword-only missing
    (kwonly, (1,), {}),
    (full, (1, 2), {}),
    # multiple values
    (plain, (1, 2, 3), {"a": 1}),
    (defaults, (1,), {"a": 2}),
    (plain, (1, 2, 3, 4), {"a": 1}),
    # positional-only passed as keyword
    (posonly, (), {"a": 1, "b": 2, "c": 3}),
    (posonly, (1,), {"b": 2, "c": 3}),
    (posonly, (1, 2), {"z": 1, "a": 2}),
    (posonly, (1, 2), {"c": 3, "b": 1}),
    (full, (), {"a": 1, "b": 2, "d": 3}),
    # more parameters than the binding keeps on the stack
    (many, tuple(range(14)), {}),
    (many, tuple(range(12)), {"m": 13}),
    (many, tuple(range(11)), {}),
    (many, tuple(range(15)), {}),
]


@pytest.mark.parametrize(
    "py, args, kwargs", CALLS, ids=[f"{c[0].__name__}{c[1]}{c[2]}" for c in CALLS]
)
def test_binding_and_errors_match_python(py, args, kwargs):
    native = native_twin(py)
    try:
        expected = py(*args, **kwargs)
    except TypeError as e:
        with pytest.raises(TypeError) as got:
            native(*args, **kwargs)
        assert str(got.value) == str(e)
    else:
        assert bound(native, inspect.signature(py), *args, **kwargs) == expected


def test_argument_errors_of_a_bound_method_name_the_method():
    class Holder:
        def m(self, x, *, y):
            pass

    Holder.n = native_twin(Holder.m)
    for args, kwargs in [((), {"y": 1}), ((1, 2), {"y": 1}), ((1,), {}), ((1,), {"y": 1, "self": 2})]:
        with pytest.raises(TypeError) as e:
            Holder().m(*args, **kwargs)
        with pytest.raises(TypeError) as got:
            Holder().n(*args, **kwargs)
        assert str(got.value) == str(e.value)


@pytest.mark.parametrize("py", [full, annotated, no_return, nothing, star, posonly_kw])
def test_signature_matches_python(py):
    native = native_twin(py)
    assert inspect.signature(native) == inspect.signature(py)
    assert str(inspect.signature(native)) == str(inspect.signature(py))
    assert native.__defaults__ == py.__defaults__
    assert native.__kwdefaults__ == py.__kwdefaults__
    assert native.__annotations__ == py.__annotations__


def test_text_annotations_stay_text_and_get_type_hints_resolves_them():
    ns = {"Item": Item}
    native = rt.make_function(
        "annotated",
        [(n, p.kind.value, p.default, p.annotation) for n, p in inspect.signature(annotated).parameters.items()],
        returns="Item",
        module="tests.hints",
        globals=ns,
    )
    assert native.__globals__ is ns
    assert native.__module__ == "tests.hints"
    assert inspect.signature(native).parameters["b"].annotation == "Item"
    assert typing.get_type_hints(native) == typing.get_type_hints(annotated)
    assert typing.get_type_hints(native)["c"] == list[int]
    assert inspect.signature(native, eval_str=True) == inspect.signature(annotated, eval_str=True)
    # a bound method reads hints through its function
    holder = type("Holder", (), {"m": native})()
    assert typing.get_type_hints(holder.m) == typing.get_type_hints(annotated)


def test_method_binding_is_a_real_method():
    m = native_twin(plain)
    Holder = type("Holder", (), {"m": m})
    h = Holder()
    assert Holder.m is m
    assert isinstance(h.m, types.MethodType)
    assert h.m.__self__ is h and h.m.__func__ is m
    assert h.m(2, 3) == (h, 2, 3)
    assert h.m(2, c=3) == (h, 2, 3)
    assert m.__get__(None, Holder) is m
    assert list(inspect.signature(h.m).parameters) == ["b", "c"]
    assert h.m == types.MethodType(m, h)


def test_classmethod_staticmethod_property():
    m = native_twin(plain)
    getter = rt.make_function("Holder.value", [("self", 1, EMPTY, EMPTY)], doc="The value.")
    Holder = type(
        "Holder",
        (),
        {"c": classmethod(m), "s": staticmethod(m), "value": property(getter)},
    )
    h = Holder()
    assert Holder.c(1, 2) == (Holder, 1, 2)
    assert h.c(1, c=2) == (Holder, 1, 2)
    assert Holder.s(1, 2, 3) == h.s(1, 2, 3) == (1, 2, 3)
    assert h.value == (h,)
    assert Holder.value.__doc__ == "The value."
    # the wrappers copy the function's metadata, as for a Python function
    assert Holder.__dict__["s"].__name__ == "plain"
    assert Holder.__dict__["c"].__wrapped__ is m
    assert list(inspect.signature(Holder.c).parameters) == ["b", "c"]


def test_lru_cache():
    log = []
    native = native_twin(defaults, log=log)
    cached = functools.lru_cache(maxsize=None)(native)
    assert cached(1) == cached(1) == (1, 2, 3)
    assert cached(1, c=4) == (1, 2, 4)
    assert len(log) == 2
    assert cached.cache_info().hits == 1
    assert cached.__wrapped__ is native and cached.__name__ == "defaults"
    assert inspect.signature(cached) == inspect.signature(defaults)
    cached.cache_clear()
    cached(1)
    assert len(log) == 3
    # as a method
    Holder = type("Holder", (), {"m": functools.lru_cache(native)})
    h = Holder()
    assert h.m(5) == (h, 5, 3)


def test_partial_signature():
    p = functools.partial(native_twin(full), 1, d=4)
    assert str(inspect.signature(p)) == str(inspect.signature(functools.partial(full, 1, d=4)))
    assert p(2) == (1, 2, 3, (), 4, 5, {})


def test_native_wrapper_reports_the_wrapped_signature():
    def target(x: int, *, flag: bool = False) -> str:
        """Target doc."""

    def py_wrapper(*args, **kwargs):
        return target(*args, **kwargs)

    native = rt.make_function("wrapper", [("args", 2, EMPTY, EMPTY), ("kwargs", 4, EMPTY, EMPTY)])
    own = inspect.signature(native)
    assert str(own) == "(*args, **kwargs)"
    for wrapper in (native, py_wrapper):
        assert functools.wraps(target)(wrapper) is wrapper
    for attr in ("__name__", "__qualname__", "__doc__", "__module__", "__wrapped__", "__annotations__"):
        assert getattr(native, attr) == getattr(py_wrapper, attr)
    assert inspect.signature(native) == inspect.signature(py_wrapper) == inspect.signature(target)
    assert inspect.signature(native, follow_wrapped=False) == inspect.signature(py_wrapper, follow_wrapped=False)
    assert str(inspect.signature(native, follow_wrapped=False)) == "(*args, **kwargs) -> str"
    assert native(1, flag=True) == ((1,), {"flag": True})
    # and a Python wrapper of a native function reports the native one's signature
    inner = native_twin(full)

    @functools.wraps(inner)
    def outer(*args, **kwargs):
        return inner(*args, **kwargs)

    assert inspect.signature(outer) == inspect.signature(full)
    assert outer.__doc__ == full.__doc__


def test_attributes():
    native = native_twin(full)
    assert native.__name__ == "full" and native.__qualname__ == "full"
    assert native.__module__ == "_rt_test"
    assert native.__globals__ is vars(rt)
    assert native.__doc__ == "Every kind of parameter."
    assert native.__type_params__ == ()
    assert repr(native).startswith("<function full at 0x")
    assert type(native).__name__ == "function"

    dotted = rt.make_function("Outer.Inner.method", [("self", 1, EMPTY, EMPTY)])
    assert dotted.__name__ == "method" and dotted.__qualname__ == "Outer.Inner.method"
    assert dotted.__doc__ is None

    native.__doc__ = "changed"
    assert native.__doc__ == "changed"
    del native.__doc__
    assert native.__doc__ is None
    native.__name__ = "renamed"
    native.__qualname__ = "Some.renamed"
    native.__module__ = "elsewhere"
    assert (native.__name__, native.__qualname__, native.__module__) == ("renamed", "Some.renamed", "elsewhere")
    with pytest.raises(TypeError) as e:
        native.__name__ = 3
    with pytest.raises(TypeError) as py_e:
        full.__name__ = 3
    assert str(e.value) == str(py_e.value)

    native.tag = "x"
    assert native.__dict__ == {"tag": "x"}
    native.__dict__ = {"other": 1}
    assert native.other == 1 and not hasattr(native, "tag")
    with pytest.raises(TypeError) as e:
        native.__dict__ = 3
    with pytest.raises(TypeError) as py_e:
        full.__dict__ = 3
    assert str(e.value) == str(py_e.value)

    native.__annotations__ = {"a": str}
    assert native.__annotations__ == {"a": str}
    assert inspect.signature(native).parameters["a"].annotation is str
    del native.__annotations__
    assert native.__annotations__ == {}
    assert inspect.signature(native).parameters["a"].annotation is EMPTY
    with pytest.raises(TypeError, match="__annotations__ must be set to a dict object"):
        native.__annotations__ = 3


def test_copy_and_pickle_by_reference(monkeypatch):
    import copy
    import pickle

    native = rt.make_function("shared", [("a", 1, EMPTY, EMPTY)])
    monkeypatch.setattr(rt, "shared", native, raising=False)
    assert copy.copy(native) is native
    assert copy.deepcopy({"f": native})["f"] is native
    assert pickle.loads(pickle.dumps(native)) is native


def test_async_mark():
    native = rt.make_function("fetch", [("self", 1, EMPTY, EMPTY)], is_async=True)
    assert inspect.iscoroutinefunction(native)
    assert inspect.iscoroutinefunction(type("H", (), {"fetch": native})().fetch)
    assert not inspect.iscoroutinefunction(native_twin(plain))


def test_overloads_are_listed():
    def make(lineno, params):
        return rt.make_function("area", params, firstlineno=lineno, impl="none")

    one = make(10, [("r", 1, EMPTY, float)])
    two = make(12, [("w", 1, EMPTY, float), ("h", 1, EMPTY, float)])
    impl = make(14, [("a", 1, EMPTY, EMPTY), ("b", 1, None, EMPTY)])
    try:
        assert typing.overload(one) is not one
        typing.overload(two)
        assert typing.get_overloads(impl) == [one, two]
        assert one.__code__.co_firstlineno == 10 and one.__code__.co_name == "area"
    finally:
        typing.clear_overloads()


def test_globals_are_read_at_call_time():
    ns = {"limit": 1}
    lookup = rt.make_function("lookup", [("name", 1, EMPTY, EMPTY)], impl="global", module="m", globals=ns)
    assert lookup("limit") == 1
    ns["limit"] = 2
    assert lookup("limit") == 2
    assert lookup("len") is len
    with pytest.raises(NameError, match="^name 'nope' is not defined$"):
        lookup("nope")


def test_nested_function_shares_the_module_and_globals_of_the_running_one():
    token = object()
    inner = rt.make_inner(token)
    assert inner() is token
    assert inner.__qualname__ == "make_inner.<locals>.inner" and inner.__name__ == "inner"
    assert inner.__module__ == rt.make_inner.__module__
    assert inner.__globals__ is rt.make_inner.__globals__


def _warn_from_helper():
    rt.warn_here("from the helper", 3)


def test_warning_lands_on_the_python_caller_line():
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        line = inspect.currentframe().f_lineno + 1
        rt.warn_here("old api", 2)
        rt.warn_here("default level")
        helper_line = inspect.currentframe().f_lineno + 1
        _warn_from_helper()
    assert [w.category for w in caught] == [DeprecationWarning] * 3
    assert [(w.filename, w.lineno) for w in caught] == [(__file__, line), (__file__, line + 1), (__file__, helper_line)]
    assert str(caught[0].message) == "old api"


def test_warning_from_code_run_by_the_import_system_lands_on_the_import_line(monkeypatch):
    class Loader:
        def create_module(self, spec):
            return None

        exec_module = staticmethod(rt.warn_here)  # called by importlib's frames with the module

    class Finder:
        def find_spec(self, name, path=None, target=None):
            if name == "_native_warns_on_import":
                return importlib.util.spec_from_loader(name, Loader())
            return None

    monkeypatch.setattr(sys, "meta_path", [Finder(), *sys.meta_path])
    monkeypatch.delitem(sys.modules, "_native_warns_on_import", raising=False)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        line = inspect.currentframe().f_lineno + 1
        import _native_warns_on_import  # noqa: F401
    assert [(w.filename, w.lineno) for w in caught] == [(__file__, line)]


def test_warning_turned_into_an_error_propagates():
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(DeprecationWarning, match="^old api$"):
            rt.warn_here("old api")


def test_log_stacklevel_lands_on_the_python_caller_line():
    records = []
    logger = logging.getLogger("tests.runtime.stacklevel")
    handler = logging.Handler()
    handler.emit = records.append
    logger.addHandler(handler)
    try:
        line = inspect.currentframe().f_lineno + 1
        rt.log_here(logger, "hello")
    finally:
        logger.removeHandler(handler)
    assert (records[0].pathname, records[0].lineno) == (__file__, line)


def test_deprecation_warning_shows_when_attributed_to_main():
    out = run_python(
        """
        import _rt_test
        _rt_test.warn_here("going away", 2)
        """,
        path=[pathlib.Path(rt.__file__).parent],
    )
    assert "<string>:3: DeprecationWarning: going away" in out.stderr


# ---- hostile callers and attribute values ------------------------------------------------------------


class EqualsAll(str):
    def __eq__(self, other):
        return True

    __hash__ = str.__hash__


class NoHash(str):
    __eq__ = str.__eq__

    def __hash__(self):
        raise RuntimeError("no hash")


class NoStr(str):
    def __str__(self):
        raise RuntimeError("no str")


def test_huge_and_hostile_argument_lists():
    f = native_twin(posonly_kw)
    sig = inspect.signature(posonly_kw)
    got = bound(f, sig, *range(2), **{f"k{i}": i for i in range(50_000)})
    assert len(got["kwargs"]) == 50_000
    with pytest.raises(TypeError, match=r"takes 2 positional arguments but 100000 were given"):
        f(*range(100_000))
    with pytest.raises(TypeError, match="keywords must be strings"):
        f(1, 2, **{1: 2})
    # Keyword names are matched as the interpreter matches them: a str subclass's own __eq__ decides.
    with pytest.raises(TypeError) as expected:
        posonly_kw(1, **{EqualsAll("b"): 2, EqualsAll("zz"): 3})
    with pytest.raises(TypeError) as got:
        f(1, **{EqualsAll("b"): 2, EqualsAll("zz"): 3})
    assert str(got.value) == str(expected.value) == "posonly_kw() got multiple values for argument 'zz'"
    with pytest.raises(RuntimeError, match="no hash"):
        f(1, 2, **{NoHash("zz"): 3})
    p = native_twin(plain)
    with pytest.raises(RuntimeError, match="no str"):
        p(1, 2, 3, **{NoStr("zz"): 4})
    with pytest.raises(RuntimeError, match="no str"):
        p(1, 2, 3, **{NoStr("a"): 4})


def test_name_and_qualname_of_str_subclasses_are_collected_with_the_function():
    import gc
    import weakref

    class Name(str):
        pass

    for attr in ("__name__", "__qualname__"):
        f = native_twin(plain)
        name = Name("plain")
        name.owner = f  # a cycle through the attribute
        setattr(f, attr, name)
        ref = weakref.ref(f)
        del f, name
        gc.collect()
        assert ref() is None, attr


def test_code_of_names_and_files_without_utf8_form():
    f = native_twin(plain)
    f.__name__ = "\ud800"
    assert f.__code__.co_name == "\ud800"
    g = rt.make_function("g", [("a", 1, EMPTY, EMPTY)], module="m", globals={"__file__": "/x/\udcff.py"})
    assert g.__code__.co_filename == "/x/\udcff.py"
    assert str(inspect.signature(g)) == "(a)"


def test_code_is_built_once_when_building_it_asks_for_it_again():
    # Building __code__ looks __file__ up in the globals, where a key's __eq__ runs Python code.
    state = {}

    class Key:
        def __hash__(self):
            return hash("__file__")

        def __eq__(self, other):
            if not state:
                state["busy"] = True
                state["inner"] = f.__code__
            return False

    f = rt.make_function("f", [("a", 1, EMPTY, EMPTY)], module="m", globals={Key(): 1})
    outer = f.__code__
    assert outer is state["inner"] is f.__code__
    assert sys.getrefcount(outer) == 4  # f, state, the local and the call's argument


def test_async_mark_follows_a_reloaded_inspect():
    out = run_python(
        """
        import importlib, inspect
        import _rt_test as rt
        importlib.reload(inspect)
        print(inspect.iscoroutinefunction(rt.make_function("f", [], is_async=True)))
        """,
        path=[pathlib.Path(rt.__file__).parent],
    )
    assert out.stdout.split() == ["True"]


@pytest.mark.parametrize("value", [None, {}, {"a": object(), 1: 2, "return": "No such"}])
def test_odd_annotations_are_kept_as_given(value):
    f = native_twin(plain)
    f.__annotations__ = value
    assert f.__annotations__ == ({} if value is None else value)
    assert str(inspect.signature(f)).startswith("(a")
    with pytest.raises(TypeError, match="must be set to a dict"):
        f.__annotations__ = [("a", int)]
    del f.__annotations__
    assert f.__annotations__ == {}


# ---- Python code run in the middle of a call or an attribute read --------------------------------------


def outcome(fn, args=(), kwargs=None):
    """What `fn(*args, **kwargs)` gives: its result, or the type and text of what it raised."""
    try:
        return fn(*args, **(kwargs or {}))
    except Exception as e:  # noqa: BLE001 - compared with the twin's
        return type(e), str(e)


class Keyword(str):
    """A keyword name whose own __eq__ says which parameter names it equals, after running `then`."""

    def __new__(cls, text, equals=(), then=None):
        self = super().__new__(cls, text)
        self.equals, self.then = equals, then
        return self

    def __eq__(self, other):
        if self.then:
            self.then()
        return other in self.equals

    __hash__ = str.__hash__


def _rename(fn):
    fn.__qualname__ = "renamed"


def _fail():
    raise LookupError("compared")


KEYWORD_CASES = [
    ("names another parameter", plain, (1, 2), lambda fn: {Keyword("x", equals=("c",)): 3}),
    ("names a positional-only one", posonly, (1, 2), lambda fn: {Keyword("q", equals=("a",)): 3}),
    ("raises", plain, (1, 2), lambda fn: {Keyword("x", then=_fail): 3}),
    ("renames the function", plain, (1, 2, 3), lambda fn: {Keyword("x", then=lambda: _rename(fn)): 4}),
]


@pytest.mark.parametrize("py, args, keywords", [c[1:] for c in KEYWORD_CASES], ids=[c[0] for c in KEYWORD_CASES])
def test_a_keyword_names_own_eq_decides_as_for_a_python_function(py, args, keywords):
    native = native_twin(py)
    twin = types.FunctionType(py.__code__, py.__globals__, py.__name__)  # renamed without touching `py`
    expected = outcome(twin, args, keywords(twin))
    got = outcome(native, args, keywords(native))
    if isinstance(expected, dict):
        got = dict(zip(inspect.signature(py).parameters, got))
    assert got == expected


def test_a_function_dropped_while_it_runs_lives_until_it_returns():
    # A property's getter, dropped by its own call (the property re-initialised): a Python function's
    # frame keeps it, its defaults and closure alive until it returns.
    out = run_python(
        """
        import _rt_test as rt

        E = rt.EMPTY

        class Marker:
            def __init__(self, tag):
                self.tag = tag

        def python(hook, marker):
            def getter(self, hook=hook, marker=marker):
                hook(self)
                return (self, hook, marker)
            return getter

        def native(hook, marker):
            params = [("self", 1, E, E), ("hook", 1, hook, E), ("marker", 1, marker, E)]
            return rt.make_function("getter", params, impl="hook_then_echo")

        def run(make):
            class C:
                pass
            reused = []
            def hook(obj):
                vars(C)["p"].__init__(lambda self: None)  # drops the getter's only reference
                reused.extend(Marker("reused") for _ in range(100))
            C.p = property(make(hook, Marker("kept")))
            return C().p[2].tag

        print(run(python), run(native))
        """,
        path=[pathlib.Path(rt.__file__).parent],
    )
    assert out.stdout.split() == ["kept", "kept"]


def test_code_keeps_the_qualname_it_was_built_for_when_building_renames_the_function():
    # code.replace() reports to audit hooks, which run Python code while it is being built.
    out = run_python(
        """
        import sys
        import _rt_test as rt

        native = rt.make_function("a_qualified_name", [("a", 1, rt.EMPTY, rt.EMPTY)])
        def a_qualified_name(a):
            pass
        python = a_qualified_name
        armed, reused = [True], []

        def hook(event, args):
            if event == "code.__new__" and armed:
                armed.clear()
                for fn in (native, python):
                    fn.__qualname__ = "renamed"
                reused.extend("%016d" % i for i in range(100))  # texts the size of the one dropped

        sys.addaudithook(hook)
        print(native.__code__.co_qualname, python.__code__.co_qualname)
        """,
        path=[pathlib.Path(rt.__file__).parent],
    )
    assert out.stdout.split() == ["a_qualified_name", "a_qualified_name"]


class DictSwapper:
    """A key met when "__type_params__" is looked up in a __dict__: its __eq__ replaces that dict."""

    def __init__(self, owner, log):
        self.owner, self.log = owner, log

    def __hash__(self):
        return hash("__type_params__")

    def __eq__(self, other):
        self.log.append("compared")
        self.owner.__dict__ = {}
        return False


def _type_params_read(fn, log):
    fn.__dict__ = {DictSwapper(fn, log): 0}
    return fn.__type_params__, len(vars(fn))


def _type_params_set(fn, log):
    fn.__type_params__ = (int,)
    return fn.__type_params__, "__type_params__" in vars(fn)


def _type_params_set_list(fn, log):
    fn.__type_params__ = [int]


def _type_params_del(fn, log):
    del fn.__type_params__


@pytest.mark.parametrize("op", [_type_params_read, _type_params_set, _type_params_set_list, _type_params_del])
def test_type_params_are_kept_apart_from_the_dict_as_a_python_functions_are(op):
    got_log, expected_log = [], []
    twin = types.FunctionType(plain.__code__, {})
    assert outcome(op, (native_twin(plain), got_log)) == outcome(op, (twin, expected_log))
    assert got_log == expected_log
