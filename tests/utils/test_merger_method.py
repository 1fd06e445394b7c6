import inspect
import warnings

import deprecation
import pytest

import tavo_core.utils.merger_method as merger_method
import tavo_core.utils.mergers as mergers
from tavo_core.utils.merger_method import MergerMethod

METHODS = ["concatenate", "pick_first", "pick_last", "merge_overlapping_strings"]


def test_module_contents():
    assert [k for k in vars(merger_method) if not k.startswith("__")] == [
        "Any", "Callable", "deprecated", "_build_merge_overlapping_strings", "_concatenate", "_pick_first",
        "_pick_last", "MergerMethod",
    ]
    assert merger_method._pick_first is mergers._pick_first
    assert merger_method.__doc__ == "Defines a collection of merger methods."
    assert MergerMethod.__doc__ == "Deprecated. Use functions from tavo_core.utils.mergers directly."
    assert MergerMethod.__bases__ == (object,) and "__init__" not in vars(MergerMethod)
    assert [k for k in vars(MergerMethod) if not k.startswith("__")] == METHODS
    for name in METHODS:
        assert isinstance(vars(MergerMethod)[name], staticmethod)
        method = getattr(MergerMethod, name)
        assert method.__doc__.startswith(f"Deprecated. Use tavo_core.utils.mergers.{name} instead.")
        assert method.__qualname__ == f"MergerMethod.{name}"
    assert str(inspect.signature(MergerMethod.merge_overlapping_strings)) == (
        "(delimiter: str = '\\n') -> Callable[[list[str]], str]"
    )


def call(fn, *args):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        result = fn(*args)
    return result, [(w.category, str(w.message), w.filename) for w in caught]


def warning_of(name):
    return (deprecation.DeprecatedWarning,
            f"{name} is deprecated as of 0.5.0 and will be removed in 0.6.0. "
            f"Use tavo_core.utils.mergers.{name} instead.", __file__)


@pytest.mark.parametrize("holder", ["class", "instance"])
@pytest.mark.parametrize(
    "name, args, check",
    [
        ("pick_first", ([],), lambda r: r is None),
        ("pick_last", ([1, 2],), lambda r: r == 2),
        ("concatenate", (), lambda r: r([1, None, "a"]) == "1-None-a"),
        ("merge_overlapping_strings", (), lambda r: r(["Hello world", "world peace"]) == "Hello\nworld peace"),
    ],
)
def test_each_call_warns_once_and_forwards(holder, name, args, check):
    made, warned = call(MergerMethod) if holder == "instance" else (MergerMethod, [])
    assert warned == []
    result, caught = call(getattr(made, name), *args)
    assert caught == [warning_of(name)]
    merged, none = call(check, result)
    assert merged and none == []


def test_merger_has_the_default_bounds():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        merge = MergerMethod.merge_overlapping_strings(" ")
    long_first, long_second = "x" * 300 + "y" * 250, "y" * 250 + "z"
    assert merge([long_first, long_second]) == mergers._build_merge_overlapping_strings(" ", 1, 200)(
        [long_first, long_second]
    )
    assert merge(["ab", "b"]) == "a b"
