import inspect
import math

import numpy as np
import pytest
import scipy.spatial.distance

import tavo_core.utils.similarity as similarity
from _leaks import assert_flat
from tavo_core.utils.similarity import cosine


def test_module_contents():
    assert [k for k in vars(similarity) if not k.startswith("__")] == ["np", "cdist", "cosine"]
    assert similarity.np is np and similarity.cdist is scipy.spatial.distance.cdist
    assert similarity.__doc__ == "Utility function to calculate cosine similarity between a vector and a matrix."
    assert str(inspect.signature(cosine)) == "(vector: list[float], matrix: list[list[float]]) -> list[float]"


@pytest.mark.parametrize(
    "vector, matrix, expected",
    [
        ([1, 0], [[1, 0], [0, 1], [-1, 0]], [1.0, 0.0, -1.0]),
        ([1.0, 2.0, 3.0], [[2.0, 4.0, 6.0]], [1.0]),
        ([3, 4], [[4, 3]], [24 / 25]),
    ],
)
def test_cosine(vector, matrix, expected):
    result = cosine(vector, matrix)
    assert type(result) is list and all(type(x) is float for x in result)
    assert result == pytest.approx(expected, abs=1e-12)


def test_arrays_in_are_left_unchanged_and_match_scipy():
    rng = np.random.default_rng(7)
    vector, matrix = rng.normal(size=16), rng.normal(size=(5, 16))
    before = matrix.copy()
    expected = [1 - scipy.spatial.distance.cosine(row, vector) for row in matrix]
    assert cosine(vector, matrix) == pytest.approx(expected, abs=1e-12)
    assert (matrix == before).all()


def test_a_zero_vector_gives_nan_as_scipy_does():
    with np.errstate(all="ignore"):
        assert all(math.isnan(x) for x in cosine([0, 0], [[1, 0], [0, 1]]))


@pytest.mark.parametrize("vector, matrix", [([1, 0], [1, 0]), ([1, 0], [[1, 0, 0]]), ([1, 0], [[[1, 0]]])])
def test_shapes_the_distance_routine_refuses(vector, matrix):
    with pytest.raises(ValueError):
        cosine(vector, matrix)


def test_cosine_keeps_nothing():
    vector, matrix = [1.0, 2.0], [[1.0, 0.0], [0.0, 1.0]]
    assert_flat(lambda: cosine(vector, matrix), [vector, matrix], rounds=1000)
