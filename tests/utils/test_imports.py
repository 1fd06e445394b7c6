import sys
import types
import typing
import warnings

import pytest

from _subprocess import run_python

import tavo_core.utils.imports as imports
from tavo_core.utils.imports import check_optional_packages, deprecated

DEFAULT_HINT = ("Please update your environment with 'uv sync' or install the required extras with "
                "'uv sync --extra <extras>'")
MISSING = "tavo_missing_pkg_foo"
OTHER = "tavo_missing_pkg_bar"


def test_module_contents():
    assert [k for k in vars(imports) if not k.startswith("__")] == [
        "functools", "importlib", "inspect", "Any", "Callable", "TypeVar", "overload", "_deprecated",
        "check_optional_packages", "_T", "_C", "_DEPRECATED_MARKER_ATTR", "deprecated",
    ]
    assert imports.__doc__.startswith("Utilities for handling package imports.")
    assert imports._DEPRECATED_MARKER_ATTR == "__tavo_deprecated_wrapped__"
    assert imports._T.__name__ == "_T" and imports._C.__bound__ is None
    assert imports._T.__bound__ == typing.Callable[..., typing.Any]
    import deprecation

    assert imports._deprecated is deprecation.deprecated
    assert "return" not in deprecated.__annotations__


def test_deprecated_has_two_overloads_for_type_checkers():
    # The overload registry is process-wide and other tests clear it: read it in a fresh process.
    out = run_python(
        """
        import typing
        from tavo_core.utils.imports import deprecated
        for o in typing.get_overloads(deprecated):
            print(o.__annotations__["return"], list(o.__annotations__))
        """
    ).stdout.splitlines()
    params = "['deprecated_in', 'removed_in', 'current_version', 'details', 'return']"
    assert out == [f"typing.Callable[[~_C], ~_C] {params}", f"typing.Callable[[~_T], ~_T] {params}"]


@pytest.mark.parametrize(
    "kwargs, first, second",
    [
        (dict(packages=[MISSING, OTHER]), f"The following packages are missing: '{MISSING}', '{OTHER}'", DEFAULT_HINT),
        (dict(packages=MISSING, extras="rag"), f"The following packages are missing: '{MISSING}'",
         "Please install the required extras with 'uv sync --extra rag'"),
        (dict(packages=[MISSING], error_message="Need foo", extras=["a", "b"]), "Need foo",
         "Please install the required extras with 'uv sync --extra a --extra b'"),
        (dict(packages=[MISSING], error_message="", extras=[]), f"The following packages are missing: '{MISSING}'",
         DEFAULT_HINT),
        (dict(packages=[MISSING], install_instructions="", extras=["a"]),
         f"The following packages are missing: '{MISSING}'", ""),
        (dict(packages=[MISSING, MISSING], install_instructions="pip install foo"),
         f"The following packages are missing: '{MISSING}', '{MISSING}'", "pip install foo"),
        (dict(packages=["json", MISSING], error_message=42, install_instructions=3.5), "42", "3.5"),
    ],
)
def test_error_texts(kwargs, first, second):
    with pytest.raises(ImportError) as info:
        check_optional_packages(**kwargs)
    err = info.value
    assert type(err) is ImportError
    assert err.args == (f"{first}.\n{second}",)
    assert err.__cause__ is None and err.name is None and err.path is None


@pytest.mark.parametrize("packages", [[], ["json", "os.path"], "pytest", ("json",)])
def test_found_packages_return_none(packages):
    assert check_optional_packages(packages) is None


def test_missing_parent_and_broken_lookups_count_as_missing(monkeypatch):
    spec_less = types.ModuleType("tavo_spec_less")
    spec_less.__spec__ = None
    monkeypatch.setitem(sys.modules, "tavo_spec_less", spec_less)
    with pytest.raises(ImportError) as info:
        check_optional_packages([f"{MISSING}.child", "tavo_spec_less", "json"])
    assert type(info.value) is ImportError
    assert str(info.value).splitlines()[0] == (
        f"The following packages are missing: '{MISSING}.child', 'tavo_spec_less'.")


def test_other_lookup_errors_propagate():
    with pytest.raises(AttributeError):
        check_optional_packages([1])
    with pytest.raises(ImportError, match="no package specified"):
        check_optional_packages([".relative"])


# ---- deprecated ---------------------------------------------------------------------------------

def make(details="Use something else."):
    return deprecated(deprecated_in="0.3", removed_in="0.5", details=details)


def messages(caught):
    return [str(w.message) for w in caught]


def test_function_warns_on_every_call_from_the_caller():
    def old(x, *, y=1):
        """Old function."""
        return x + y

    wrapped = make()(old)
    assert wrapped is not old and wrapped.__wrapped__ is old
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        assert wrapped(1, y=2) == 3
        assert wrapped(1) == 2
    assert messages(caught) == ["old is deprecated as of 0.3 and will be removed in 0.5. Use something else."] * 2
    assert all(issubclass(w.category, DeprecationWarning) and w.filename == __file__ for w in caught)


def test_native_function_can_be_decorated():
    native = make()  # the decorator itself is a native function
    assert native.__qualname__ == "deprecated.<locals>.decorator"
    wrapped = make("Gone.")(native)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        inner = wrapped(lambda: 5)
    assert messages(caught) == ["decorator is deprecated as of 0.3 and will be removed in 0.5. Gone."]
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        assert inner() == 5
    assert len(caught) == 1


def test_factory_errors_leave_the_call_of_deprecated():
    with pytest.raises(Exception):
        deprecated(deprecated_in="0.3", removed_in="0.5", current_version="not a version at all ~")


def test_class_warns_per_instance_and_stays_the_same_object():
    class Old:
        """Old class."""

        def __init__(self, a, b=2):
            self.args = (a, b)

    decorated = make()(Old)
    assert decorated is Old
    assert Old.__dict__["__tavo_deprecated_wrapped__"] is True
    new = Old.__dict__["__new__"]
    assert isinstance(new, staticmethod)
    assert new.__func__.__qualname__ == "deprecated.<locals>.decorator.<locals>.wrapped_new"
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        assert Old(1, b=3).args == (1, 3)
        bare = Old.__new__(Old)
        assert type(bare) is Old and not hasattr(bare, "args")
    assert messages(caught) == ["Old is deprecated as of 0.3 and will be removed in 0.5. Use something else."] * 2
    assert all(w.filename == __file__ for w in caught)


def test_own_new_receives_every_argument_after_the_warning():
    events = []

    class WithNew:
        def __new__(cls, *args, **kwargs):
            events.append(("new", args, kwargs))
            return super().__new__(cls)

        def __init__(self, *args, **kwargs):
            events.append(("init", args, kwargs))

    make()(WithNew)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(DeprecationWarning):
            WithNew(1)
    assert events == []  # the warning comes first
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        WithNew(1, k=2)
    assert events == [("new", (1,), {"k": 2}), ("init", (1,), {"k": 2})]


def test_second_decoration_changes_nothing():
    class Once:
        pass

    make("First.")(Once)
    new = Once.__dict__["__new__"]
    assert make("Second.")(Once) is Once
    assert Once.__dict__["__new__"] is new
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        Once()
    assert messages(caught) == ["Once is deprecated as of 0.3 and will be removed in 0.5. First."]


def test_subclasses():
    class Base:
        pass

    make("Base gone.")(Base)

    class Plain(Base):
        def __init__(self, x):
            self.x = x

    class Marked(Base):
        pass

    make("Marked gone.")(Marked)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        assert type(Plain(1)) is Plain
        assert type(Marked()) is Marked
    assert [m.split(" is ")[0] for m in messages(caught)] == ["Base", "Marked", "Base"]
    assert "__tavo_deprecated_wrapped__" not in Plain.__dict__


def test_class_refusing_attributes_fails_the_decoration():
    with pytest.raises(TypeError):
        make()(int)


def test_class_warning_is_shown_in_main_by_default_filters():
    proc = run_python(
        """
        from tavo_core.utils.imports import deprecated

        @deprecated(deprecated_in="1.0", removed_in="2.0")
        class Legacy:
            pass

        Legacy()
        """
    )
    assert "DeprecatedWarning: Legacy is deprecated as of 1.0 and will be removed in 2.0." in proc.stderr
    assert "<string>:" in proc.stderr
