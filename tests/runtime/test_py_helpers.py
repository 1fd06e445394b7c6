"""Small C API helpers: unpacking and the cut of text previews, checked against the interpreter's own."""

import pytest

import _rt_test as rt


def assign(item, n):
    """What the assignment statement with `n` targets gives: the values or the error text."""
    try:
        if n == 2:
            a, b = item
            return a, b
        (a,) = item
        return (a,)
    except ValueError as e:
        return str(e)


def native(item, n):
    try:
        return rt.unpack(item, n)
    except ValueError as e:
        return str(e)


@pytest.mark.parametrize("values", [(1, 2), (1, 2, 3), (1,), (), "ab", {"k": 1}])
@pytest.mark.parametrize("n", [1, 2])
@pytest.mark.parametrize("shape", [tuple, list, iter])
def test_unpack_matches_assignment(values, n, shape):
    assert native(shape(values), n) == assign(shape(values), n)


def test_unpack_passes_iteration_errors_on():
    with pytest.raises(TypeError):
        rt.unpack(5, 2)

    def broken():
        yield 1
        raise KeyError("mid-way")

    with pytest.raises(KeyError):
        rt.unpack(broken(), 2)


class Text(str):
    pass


@pytest.mark.parametrize(
    "text, limit",
    [("abc", 3), ("abcd", 3), ("", 0), ("\U0001f600" * 4, 2), ("abc", 0), ("abc", -1), ("abcdef", 10**30),
     (Text("abcdef"), 2), (["a", "b", "c"], 2), (b"bytes", 3)],
)
def test_cut_text_matches_slicing(text, limit):
    expected = text[:limit] + "..." if len(text) > limit and isinstance(text, str) else text[:limit]
    if isinstance(text, (list, bytes)):
        suffix = ["..."] if isinstance(text, list) else b"..."
        expected = text[:limit] + suffix if len(text) > limit else text[:limit]
        assert rt.cut_text(text, limit, suffix) == expected
    else:
        assert rt.cut_text(text, limit, "...") == expected


class Shout(str):
    def __str__(self):
        return "LOUD"


@pytest.mark.parametrize(
    "pieces, expected",
    [
        ((), ""),
        (("a", b"-", "b"), "a-b"),
        (("ab\u00e9", ("x\U0001f600yz", 1, 3), b"!"), "ab\u00e9\U0001f600y!"),
        ((("\u00e9abc", 1, 4), "d"), "abcd"),
        ((("abc", 2, 2), Shout("s")), "s"),
    ],
)
def test_text_builder_writes_canonical_text(pieces, expected):
    text = rt.build_text(*pieces)
    assert type(text) is str and text == expected
    # equal texts of different storage widths would compare unequal
    assert hash(text) == hash(expected) and {text: 1}.get(expected) == 1
