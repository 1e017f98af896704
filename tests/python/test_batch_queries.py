"""query and query_radius: many rows at once, with the distances the search
measured, each row searched exactly as the single-row methods would."""

import math
import random

import numpy as np
import pytest

from _nearix import NearestNeighborsGNAT
from recorder import Recorder



def twin_indexes(seed, leaf):
    """Two indexes built by the same calls, with removed points, so that one
    can answer row by row and the other in one batch."""
    rng = random.Random(seed)
    dim = 1 + seed % 3
    # Coordinates without ties: equal distances may come back in either order.
    points = [[rng.uniform(0, 8) for _ in range(dim)] for _ in range(150)]
    extra = [[rng.uniform(0, 8) for _ in range(dim)] for _ in range(40)]
    gone = rng.sample(range(len(extra)), 25)
    queries = [[rng.uniform(-1, 9) for _ in range(dim)] for _ in range(30)]
    twins = []
    for _ in range(2):
        metric = Recorder()
        index = NearestNeighborsGNAT(degree=3, min_degree=2, max_degree=5, max_num_pts_per_leaf=leaf,
                                     removed_cache_size=100)
        index.set_seed(seed)
        index.set_distance_function(metric)
        index.add_list(points)
        handles = [index.add(p) for p in extra]
        for i in gone:
            assert index.remove(handles[i])
        metric.calls.clear()
        twins.append((index, metric))
    return twins, queries


@pytest.mark.parametrize("seed, leaf", [(1, 4), (2, 10), (3, 50), (4, 2)])
@pytest.mark.parametrize("as_array", [False, True])
def test_rows_run_as_the_single_row_methods_with_the_same_calls(seed, leaf, as_array):
    (single, single_calls), (batch, batch_calls) = twin_indexes(seed, leaf)[0]
    _, queries = twin_indexes(seed, leaf)
    X = np.array(queries) if as_array else queries
    k = 7
    rng = random.Random(seed)
    radii = [rng.choice([0.0, 0.5, 1.5, 3.0]) for _ in queries]

    per_row = [single.nearest_k(q, k) for q in queries]
    distances, numbers = batch.query(X, k=k)
    assert batch_calls.calls == single_calls.calls
    assert numbers.tolist() == [nums for nums, _ in per_row]
    for q, (_, coords), row in zip(queries, per_row, distances):
        assert row.tolist() == [math.dist(q, c) for c in coords]

    single_calls.calls.clear()
    batch_calls.calls.clear()
    per_row = [single.nearest_r(q, r) for q, r in zip(queries, radii)]
    found, found_distances = batch.query_radius(X, radii, return_distance=True)
    assert batch_calls.calls == single_calls.calls
    assert [row.tolist() for row in found] == [nums for nums, _ in per_row]
    for q, (_, coords), row in zip(queries, per_row, found_distances):
        assert row.tolist() == [math.dist(q, c) for c in coords]


@pytest.fixture
def small():
    index = NearestNeighborsGNAT()
    index.set_distance_function(math.dist)
    index.add_list([[0.0, 0.0], [1.0, 0.0], [0.0, 2.0], [3.0, 3.0]])
    return index


def test_query_shapes_and_dtypes(small):
    distances, numbers = small.query(np.array([[0.0, 0.0], [3.0, 2.0], [1.0, 1.0]]), k=2)
    assert distances.shape == numbers.shape == (3, 2)
    assert distances.dtype == np.float64 and numbers.dtype == np.int64
    assert numbers.tolist()[:2] == [[0, 1], [3, 1]] and numbers[2, 0] == 1  # then 0 or 2, tied
    assert distances[:2].tolist() == [[0.0, 1.0], [1.0, math.sqrt(8)]]

    only = small.query([[0.0, 0.1]], k=4, return_distance=False)
    assert only.dtype == np.int64 and only.tolist() == [[0, 1, 2, 3]]

    for k in (0, 1):
        distances, numbers = small.query(np.empty((0, 2)), k=k)
        assert distances.shape == numbers.shape == (0, k)
    distances, numbers = small.query([[5.0, 5.0]], k=0)
    assert distances.shape == numbers.shape == (1, 0)


def test_query_radius_shapes_and_dtypes(small):
    numbers = small.query_radius([[0.0, 0.0], [9.0, 9.0]], 1.0)
    assert numbers.dtype == object and numbers.shape == (2,)
    assert [row.dtype for row in numbers] == [np.int64, np.int64]
    assert [row.tolist() for row in numbers] == [[0, 1], []]

    numbers, distances = small.query_radius(np.array([[0.0, 0.0], [3.0, 3.0]]), [2.0, 0.0],
                                            return_distance=True, sort_results=True)
    assert [row.tolist() for row in numbers] == [[0, 1, 2], [3]]
    assert [row.tolist() for row in distances] == [[0.0, 1.0, 2.0], [0.0]]
    assert distances.dtype == object and distances[0].dtype == np.float64

    numbers, distances = small.query_radius([], 1.0, return_distance=True)
    assert numbers.shape == distances.shape == (0,)


def test_variable_length_points_and_empty_index():
    index = NearestNeighborsGNAT()
    index.set_distance_function(lambda a, b: abs(len(a) - len(b)) + abs(sum(a) - sum(b)))
    assert index.query([[1.0]], k=0)[1].shape == (1, 0)
    assert [row.tolist() for row in index.query_radius([[1.0], [2.0, 3.0]], 5.0)] == [[], []]
    with pytest.raises(ValueError, match=r"k = 1 .* index, 0\."):
        index.query([[1.0]])

    index.add_list([[1.0], [1.0, 1.0], [5.0, 1.0, 1.0]])
    distances, numbers = index.query([[1.0], [2.0, 0.0]], k=2)
    assert numbers.tolist() == [[0, 1], [1, 0]]
    assert distances.tolist() == [[0.0, 2.0], [0.0, 2.0]]

    # rows of no coordinates are points of length 0, from an array as from lists
    index.add_list(np.empty((2, 0)))
    for X in (np.empty((3, 0)), [[]] * 3):
        distances, numbers = index.query(X, k=2)
        assert distances.tolist() == [[0.0, 0.0]] * 3
        assert [sorted(row) for row in numbers.tolist()] == [[3, 4]] * 3
        assert [sorted(row.tolist()) for row in index.query_radius(X, 0.5)] == [[3, 4]] * 3


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda i: i.query([[0.0, 0.0]], k=5), ValueError,
         r"^k = 5 is greater than the number of points in the index, 4\.$"),
        (lambda i: i.query((0.0, 0.0)), ValueError, "query expects a 2D NumPy array"),
        (lambda i: i.query(np.zeros(2)), ValueError, "query expects a 2D NumPy array"),
        (lambda i: i.query([[0.0], "x"]), ValueError, "Data point must be"),
        (lambda i: i.query_radius([[0.0, 0.0]], 1.0, sort_results=True), ValueError,
         "return_distance must be True if sort_results is True"),
        (lambda i: i.query_radius([[0.0, 0.0]] * 3, [1.0, 2.0]), ValueError,
         r"one radius per row of X \(3\)"),
        (lambda i: i.query_radius([[0.0, 0.0]], [[1.0]]), ValueError, "one radius per row"),
        (lambda i: i.query_radius(np.zeros((2, 2, 2)), 1.0), ValueError, "query_radius expects"),
    ],
)
def test_errors(small, call, error, message):
    with pytest.raises(error, match=message):
        call(small)


# Wrong values of the added methods' parameters: a short error naming the
# parameter, not the binding library's list of every argument given.
@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda i: i.query([[0.0, 0.0]], k=-1), ValueError, "k must be at least 0, got -1"),
        (lambda i: i.query([[0.0, 0.0]], -1, False), ValueError, "k must be at least 0, got -1"),
        (lambda i: i.query([[0.0, 0.0]], k=2**64), ValueError,
         "k must be less than 2**64, got 18446744073709551616"),
        (lambda i: i.query([[0.0, 0.0]], k=3.0), TypeError, "k must be an integer, got float"),
        (lambda i: i.query([[0.0, 0.0]], k="3"), TypeError, "k must be an integer, got str"),
        (lambda i: i.query([[0.0, 0.0]], k=None), TypeError, "k must be an integer, got NoneType"),
        (lambda i: i.query([[0.0, 0.0]], return_distance="no"), TypeError,
         "return_distance must be a bool, got str"),
        (lambda i: i.query_radius([[0.0, 0.0]], 1.0, return_distance=np.array([True, False])), TypeError,
         "return_distance must be a bool, got numpy.ndarray"),
        (lambda i: i.query_radius([[0.0, 0.0]], 1.0, True, "yes"), TypeError,
         "sort_results must be a bool, got str"),
        (lambda i: i.query_radius([[0.0, 0.0]], None), TypeError,
         "r must be a number or a sequence of numbers, got NoneType"),
        (lambda i: i.query_radius([[0.0, 0.0]], "far"), TypeError,
         "r must be a number or a sequence of numbers, got str"),
        (lambda i: i.query_radius([[0.0, 0.0]], [1.0, object()]), TypeError,
         "r must be a number or a sequence of numbers, got list"),
    ],
)
def test_wrong_parameter_values_name_the_parameter(small, call, error, message):
    with pytest.raises(error) as info:
        call(small)
    assert type(info.value) is error and str(info.value) == message


@pytest.mark.parametrize(
    "kwargs, columns",
    [
        ({"k": 0}, 0),
        ({"k": np.int64(2)}, 2),
        ({"k": True}, 1),
        ({"k": 2, "return_distance": np.bool_(True)}, 2),
        ({"k": 2, "return_distance": 1}, 2),
    ],
    ids=repr,
)
def test_parameter_values_the_plain_conversion_takes_are_still_taken(small, kwargs, columns):
    distances, numbers = small.query([[0.0, 0.0]], **kwargs)
    assert numbers.shape == distances.shape == (1, columns)
    assert small.query([[0.0, 0.0]], 1, None).shape == (1, 1)  # None converts to False
    assert small.query_radius([[0.0, 0.0]], "1.5").shape == (1,)  # NumPy reads the string
