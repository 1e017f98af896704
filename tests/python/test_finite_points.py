"""Under a ready-made metric of coordinates, NaN and infinite coordinates are
refused where points are given, naming the place, before anything is stored;
other metrics see what they are given."""

import math

import numpy as np
import pytest

from _nearix import NearestNeighborsGNAT, metrics

GOOD = np.arange(12.0).reshape(4, 3)


def index_under(metric):
    index = NearestNeighborsGNAT(max_num_pts_per_leaf=2)
    index.set_distance_function(metric)
    index.add_list(GOOD)
    return index


BAD_CALLS = [
    ("add", lambda ix, v: ix.add([0.0, v, 1.0]), "data[1]"),
    ("add array", lambda ix, v: ix.add(np.array([v, 0.0, 1.0])), "data[0]"),
    ("add_list", lambda ix, v: ix.add_list([[0.0, 0.0, 0.0], [1.0, 1.0, v]]), "data_list[1][2]"),
    ("add_list array", lambda ix, v: ix.add_list(np.array([[0.0, 0.0, 0.0], [v, 1.0, 1.0]])), "data_list[1][0]"),
    ("query", lambda ix, v: ix.query([[0.0, 0.0, 0.0], [0.0, v, 0.0]], k=1), "X[1][1]"),
    ("query_radius", lambda ix, v: ix.query_radius(np.array([[v, 0.0, 0.0]]), 1.0), "X[0][0]"),
]


@pytest.mark.parametrize("metric", ["euclidean", "manhattan", "chebyshev"])
@pytest.mark.parametrize("value, shown", [(math.nan, "nan"), (math.inf, "inf"), (-math.inf, "-inf")])
@pytest.mark.parametrize("name, call, where", BAD_CALLS, ids=[c[0] for c in BAD_CALLS])
def test_refused_naming_the_coordinate_and_storing_nothing(metric, value, shown, name, call, where):
    index = index_under(getattr(metrics, metric))
    calls = index.distance_calls
    with pytest.raises(ValueError) as caught:
        call(index, value)
    assert str(caught.value) == f"{where} is {shown}: the ready-made metrics of coordinates take finite ones only."
    assert len(index) == 4 and index.distance_calls == calls and 4 not in index


def test_haversine_refuses_them_too():
    index = NearestNeighborsGNAT()
    index.set_distance_function(metrics.haversine)
    with pytest.raises(ValueError, match=r"data_list\[0\]\[1\] is nan"):
        index.add_list([[0.1, math.nan]])


@pytest.mark.parametrize(
    "metric",
    [math.dist, metrics.levenshtein, metrics.hamming],
    ids=["python", "levenshtein", "hamming"],
)
def test_other_metrics_see_what_they_are_given(metric):
    # Python metrics decide for themselves; under the metrics of sequences a
    # value is a symbol, compared for equality only.
    index = index_under(metric)
    index.add([0.0, math.inf, 1.0])
    index.add_list([[math.nan, 1.0, 2.0]])
    assert len(index) == 6
    index.query([[math.inf, 0.0, 0.0]], k=2)
