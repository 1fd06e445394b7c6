import inspect
import threading
import warnings
from typing import Any, Callable

import deprecation
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import _merger_reference as ref
import tavo_core.utils.mergers as mergers
from _leaks import assert_flat
from tavo_core.utils.mergers import (
    _build_merge_overlapping_strings,
    _concatenate,
    _find_overlap,
    _get_common_prefix,
    _pick_first,
    _pick_last,
    concatenate,
    merge_overlapping_strings,
    pick_first,
    pick_last,
)

PUBLIC = ["pick_first", "pick_last", "concatenate", "merge_overlapping_strings"]


def test_module_contents():
    assert [k for k in vars(mergers) if not k.startswith("__")] == [
        "Any", "Callable", "deprecated", "_pick_first", "_pick_last", "_concatenate",
        "_build_merge_overlapping_strings", "_get_common_prefix", "_find_overlap", *PUBLIC,
    ]
    assert mergers.__doc__.startswith("Defines a collection of merger functions.")
    assert "tavo_retrieval.chunk_processor.mergers" in mergers.__doc__
    assert mergers.Any is Any and mergers.Callable is Callable


def test_signatures():
    merger_sig = "(delimiter: str = '\\n', min_overlap: int = 1, max_window: int = 200) -> Callable[[list[str]], str]"
    assert str(inspect.signature(_pick_first)) == "(values: list[typing.Any]) -> Any"
    assert str(inspect.signature(_concatenate)) == "(delimiter: str = '-') -> Callable[[list[Any]], str]"
    assert str(inspect.signature(_build_merge_overlapping_strings)) == merger_sig
    assert str(inspect.signature(merge_overlapping_strings)) == merger_sig
    assert str(inspect.signature(_find_overlap)) == (
        "(first_string: str, second_string: str, min_overlap: int = 1, max_window: int = 200) -> str"
    )
    join = _concatenate()
    merge = _build_merge_overlapping_strings()
    assert (join.__name__, join.__qualname__) == ("_concat_with_delimiter", "_concatenate.<locals>._concat_with_delimiter")
    assert merge.__qualname__ == "_build_merge_overlapping_strings.<locals>._merge_overlapping_strings"
    assert str(inspect.signature(join)) == "(values: list[typing.Any]) -> str"
    assert str(inspect.signature(merge)) == "(values: list[str]) -> str"
    assert join.__module__ == merge.__module__ == "tavo_core.utils.mergers"


@pytest.mark.parametrize(
    "values, first, last",
    [([], None, None), (None, None, None), ([None, 1], None, 1), ([1, 2, 3], 1, 3), ((0, ""), 0, ""), ("ab", "a", "b")],
)
def test_pick(values, first, last):
    assert _pick_first(values) is first if first is None else _pick_first(values) == first
    assert _pick_last(values) == last


def test_pick_of_a_truthy_non_sequence_fails_as_indexing_does():
    with pytest.raises(TypeError):
        _pick_first(5)


@pytest.mark.parametrize(
    "delimiter, values, expected",
    [("-", [1, None, "a"], "1-None-a"), (", ", [], ""), ("", ["", "x", ""], "x"), ("|", ["", ""], "|")],
)
def test_concatenate(delimiter, values, expected):
    assert _concatenate(delimiter)(values) == expected


@pytest.mark.parametrize("delimiter, error", [(5, AttributeError), (b"-", TypeError)])
def test_a_delimiter_that_is_not_a_text_fails_when_merging(delimiter, error):
    join = _concatenate(delimiter)
    merge = _build_merge_overlapping_strings(delimiter)
    with pytest.raises(error):
        join(["a", "b"])
    with pytest.raises(error):
        merge(["a", "b"])


@pytest.mark.parametrize(
    "values, expected",
    [
        (["Title\nThe quick brown fox", "Title\nbrown fox jumps over"], "Title\nThe quick\nbrown fox jumps over"),
        (["Hello world", "world peace"], "Hello\nworld peace"),
        (["one two three", "three four", "four five"], "one two\nthree\nfour five"),
        (["the cat sat", "t is here"], "the cat sa\nt is here"),
        (["abc", "abc"], "abc"),
        (["a\nb", "a\nb"], "a\nb"),
        (["Header\n", "Header\nbody"], "Header\nbody"),
        (["x\r\ny", "x\r\nz"], "x\ny\nz"),
        (["x\ry", "x\rz"], "x\ry\nx\rz"),
        ([1, 2, 3], "1\n2\n3"),
        ([], ""),
        (["", ""], ""),
        (["  solo  "], "solo"),
        # code points, not bytes: a wide character in one part, overlaps and prefixes of mixed widths
        (["h\u00e9\n\U0001f600 ab", "h\u00e9\nab c"], "h\u00e9\n\U0001f600\nab c"),
        (["\u2028x\u2028", "\u2028x\u2028y"], "x\u2028y"),
    ],
)
def test_overlapping_merge(values, expected):
    assert _build_merge_overlapping_strings()(values) == expected


@pytest.mark.parametrize(
    "strings, expected",
    [
        (["a\nb", "a\nbc"], "a\n"),
        (["a\nb\nc", "a\nb\nc"], "a\nb\nc"),
        (["abc"], ""),
        (["abc\ndef"], "abc\ndef"),
        ([], ""),
        (["abc", "abc"], ""),
        (["a\n", "a\nb"], "a\n"),
        (["a\r\n", "a\r"], ""),
        (["a\r\nb", "a\r\nb"], "a\r\nb"),
        (["a\n\u2029", "a\n\u2029"], "a\n\u2029"),
        (["a\n\u2029", "a\n\u2029b"], "a\n"),
        (["\n\n", "\n\nx", "\n"], "\n"),
    ],
)
def test_common_prefix(strings, expected):
    assert _get_common_prefix(strings) == expected


@pytest.mark.parametrize(
    "args, expected",
    [
        (("abcdef", "defxyz"), "def"),
        (("abcdef", "defxyz", 1, 2), ""),
        (("abcdef", "defxyz", 4), ""),
        (("abab", "abab"), "abab"),
        (("abab", "abab", 1, 0), ""),
        (("abcdef", "defxyz", 0), "def"),
        (("abc", "xyz", 0), ""),
        (("aab", "abx"), "ab"),
        (("x" + "ab" * 50, "ab" * 50 + "y", 1, 10), "ababababab"),
        (("", "abc"), ""),
        # negative bounds count as 0: no minimum, and an empty window
        (("abcdef", "defxyz", -3), "def"),
        (("abcdef", "defxyz", 1, -1), ""),
        (("abc", "abc", 1, 10**30), "abc"),
    ],
)
def test_find_overlap(args, expected):
    assert _find_overlap(*args) == expected


def test_negative_bounds_of_the_merger_are_clamped():
    assert _build_merge_overlapping_strings("\n", -5)(["ab", "bc"]) == "a\nbc"
    assert _build_merge_overlapping_strings("\n", 1, -5)(["ab", "bc"]) == "ab\nbc"


@pytest.mark.parametrize("bounds", [(1.0, 200), (1, "200")])
def test_bounds_that_are_not_integers_fail_when_a_pair_is_merged(bounds):
    merge = _build_merge_overlapping_strings("\n", *bounds)
    assert merge(["only"]) == "only"
    with pytest.raises(TypeError):
        merge(["a", "b"])
    with pytest.raises(TypeError):
        _find_overlap("a", "b", *bounds)


def test_texts_of_values_come_from_str():
    class Shown:
        def __str__(self):
            return "shown\n"

    assert _build_merge_overlapping_strings()([Shown(), Shown()]) == "shown"
    with pytest.raises(TypeError, match="expected str instance, int found"):
        _get_common_prefix(["a", 1])


# ---- equivalence with the reference on generated texts ---------------------------------------------

# Few letters so that prefixes and overlaps are frequent; every line boundary kind; texts of the three
# storage widths.
ALPHABET = st.sampled_from(list("ab \t") + ["\n", "\r", "\r\n", "\x0b", "\x1c", "\x85", "\u2028", "\u00e9", "\U0001f600"])
TEXT = st.lists(ALPHABET, max_size=14).map("".join)
PARTS = st.lists(st.one_of(TEXT, st.lists(st.sampled_from(["ab\n", "ab", "\r\n", "b a"]), max_size=4).map("".join)),
                 max_size=5)
HYPOTHESIS = settings(max_examples=300, deadline=None, database=None, suppress_health_check=[HealthCheck.too_slow])


def with_shared_head(parts, head):
    return [head + p for p in parts]


@HYPOTHESIS
@given(PARTS, TEXT, st.integers(0, 6), st.integers(0, 20), st.sampled_from(["\n", " | ", ""]))
def test_merge_matches_the_reference(parts, head, min_overlap, max_window, delimiter):
    for values in (parts, with_shared_head(parts, head)):
        expected = ref.build_merge_overlapping_strings(delimiter, min_overlap, max_window)(values)
        assert _build_merge_overlapping_strings(delimiter, min_overlap, max_window)(values) == expected


@HYPOTHESIS
@given(PARTS, TEXT)
def test_common_prefix_matches_the_reference(parts, head):
    for strings in (parts, with_shared_head(parts, head)):
        assert _get_common_prefix(strings) == ref.get_common_prefix(strings)


@HYPOTHESIS
@given(TEXT, TEXT, TEXT, st.integers(0, 6), st.integers(0, 30))
def test_overlap_matches_the_reference(first, second, shared, min_overlap, max_window):
    for a, b in ((first, second), (first + shared, shared + second), (shared * 3, shared * 2 + second)):
        assert _find_overlap(a, b, min_overlap, max_window) == ref.find_overlap(a, b, min_overlap, max_window)


def test_repetitive_texts_find_the_longest_overlap():
    # The shape that makes a candidate-by-candidate scan quadratic.
    first, second = "a" * 3000 + "b" + "a" * 1999, "a" * 1999 + "b" + "a" * 3000
    assert _find_overlap(first, second, 1, 2000) == "a" * 1999
    assert _find_overlap(first, second, 1, 10_000) == "a" * 1999 + "b" + "a" * 1999
    parts = ["a" * 2000 + "c", "a" * 2000 + "d"]
    assert _build_merge_overlapping_strings("\n", 1, 2000)(parts) == ref.build_merge_overlapping_strings("\n", 1, 2000)(parts)


# ---- deprecation ---------------------------------------------------------------------------------------


def caught_warnings(fn, *args):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        result = fn(*args)
    return result, caught


@pytest.mark.parametrize(
    "fn, args", [(pick_first, ([1, 2],)), (pick_last, ([1, 2],)), (concatenate, ()), (merge_overlapping_strings, ())]
)
def test_each_public_call_warns_once_before_the_work(fn, args):
    result, caught = caught_warnings(fn, *args)
    [w] = caught
    name = fn.__name__
    assert w.category is deprecation.DeprecatedWarning and issubclass(w.category, DeprecationWarning)
    assert str(w.message) == (
        f"{name} is deprecated as of 0.5.0 and will be removed in 0.6.0. "
        f"Use tavo_retrieval.chunk_processor.mergers.{name} instead."
    )
    assert w.filename == __file__
    if callable(result):
        _, none = caught_warnings(result, ["x", "y"])
        assert none == []
    assert fn.__wrapped__.__name__ == name and ".. deprecated:: 0.5.0" in fn.__doc__


def test_public_names_do_the_work_of_their_private_twins():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        assert pick_first([3, 4]) == 3 and pick_last([3, 4]) == 4 and pick_first([]) is None
        assert concatenate("+")([1, 2]) == "1+2"
        assert merge_overlapping_strings(" ", 2, 3)(["abcd", "bcdx", "cdxy"]) == "a b cdxy"
        assert merge_overlapping_strings(" ", 4, 3)(["abcd", "bcdx", "cdxy"]) == "abcd bcdx cdxy"


def test_warnings_as_errors_stop_the_call():
    with warnings.catch_warnings():
        warnings.simplefilter("error", DeprecationWarning)
        with pytest.raises(deprecation.DeprecatedWarning):
            pick_first([1])


# ---- leaks and signals ------------------------------------------------------------------------------


def test_mergers_keep_nothing():
    parts = ["Title\n" + "x" * 50 + " overlap", "Title\noverlap " + "\u00e9" * 40, "\U0001f600" * 3]
    merge = _build_merge_overlapping_strings()
    join = _concatenate()
    assert_flat(lambda: (merge(parts), join(parts), _get_common_prefix(parts), _build_merge_overlapping_strings()),
                [*parts, merge], rounds=2000)


def test_a_failing_value_leaves_the_merge_without_a_result():
    class Broken:
        def __str__(self):
            raise RuntimeError("no text")

    with pytest.raises(RuntimeError, match="no text"):
        _build_merge_overlapping_strings()(["a", Broken()])
    with pytest.raises(RuntimeError, match="no text"):
        _concatenate()(iter(["a", Broken()]))


def test_the_values_may_be_any_iterable():
    assert _build_merge_overlapping_strings()(iter(["ab", "bc"])) == "a\nbc"
    assert _concatenate()(x for x in "abc") == "a-b-c"


def test_one_merger_serves_threads_at_once():
    parts = ["Head\n" + "word " * 200 + "tail one", "Head\ntail one " + "\u00e9" * 300, "x" * 50]
    merge = _build_merge_overlapping_strings("\n", 1, 500)
    expected = ref.build_merge_overlapping_strings("\n", 1, 500)(parts)
    results, start = [], threading.Barrier(4)

    def work():
        start.wait()
        results.append({merge(parts) for _ in range(200)})

    threads = [threading.Thread(target=work) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=60)
    assert results == [{expected}] * 4
