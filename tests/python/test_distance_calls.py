"""distance_calls: how many distance calls an index made, exact for Python
and compiled distance functions alike."""

import copy
import math
import pickle

import numpy as np
import pytest

from _nearix import NearestNeighborsGNAT, metrics


class Counting:
    """A Python metric that counts its own calls."""

    def __init__(self):
        self.calls = 0

    def __call__(self, a, b):
        self.calls += 1
        return math.dist(a, b)


def script(index, metric, path):
    """Every kind of operation, each yielded by name once it has run."""
    rng = np.random.default_rng(7)
    handles = index.add_list(rng.random((300, 3)))
    yield "add_list"
    handles += [index.add(p) for p in rng.random((60, 3))]
    yield "add"
    index.nearest(rng.random(3))
    yield "nearest"
    index.nearest_k(rng.random(3), 9)
    yield "nearest_k"
    index.nearest_r(rng.random(3), 0.3)
    yield "nearest_r"
    index.query(rng.random((20, 3)), k=4)
    yield "query"
    index.query_radius(rng.random((20, 3)), 0.25)
    yield "query_radius"
    for h in handles[::7]:
        index.remove(h)
    yield "remove"
    index.save(str(path))
    yield "save"
    index.load(str(path))
    yield "load"
    index.set_distance_function(metric)  # a rebuild of the stored points
    yield "set_distance_function"


def counts(metric, incremental, path):
    """(operation, index's count, metric's own count or None) for each step."""
    index = NearestNeighborsGNAT(max_num_pts_per_leaf=8, removed_cache_size=12, incremental_removal=incremental)
    index.set_seed(3)
    index.set_distance_function(metric)
    assert index.distance_calls == 0
    rows = []
    before, own_before = index.distance_calls, getattr(metric, "calls", None)
    for step in script(index, metric, path):
        after, own = index.distance_calls, getattr(metric, "calls", None)
        rows.append((step, after - before, None if own is None else own - own_before))
        before, own_before = after, own
    return rows


@pytest.mark.parametrize("incremental", [False, True], ids=["default", "incremental"])
def test_counts_are_exact_for_both_kinds_of_metric(tmp_path, incremental):
    python = counts(Counting(), incremental, tmp_path / "python.txt")
    for step, counted, own in python:
        assert counted == own, step
    compiled = counts(metrics.euclidean, incremental, tmp_path / "compiled.txt")
    # Both paths make the very same calls.
    assert [row[:2] for row in compiled] == [row[:2] for row in python]
    assert dict(row[:2] for row in python)["query"] > 0
    assert dict(row[:2] for row in python)["save"] == 0


def test_copies_start_at_zero_and_share_nothing():
    index = NearestNeighborsGNAT()
    index.set_distance_function(metrics.manhattan)
    index.add_list(np.random.default_rng(1).random((100, 2)))
    made = index.distance_calls
    for twin in (copy.copy(index), copy.deepcopy(index), pickle.loads(pickle.dumps(index))):
        assert twin.distance_calls == 0
        twin.nearest([0.5, 0.5])
        assert twin.distance_calls > 0
    assert index.distance_calls == made


def test_counts_calls_that_fail_and_survives_a_new_metric():
    index = NearestNeighborsGNAT()
    index.add([0.0])

    def failing(a, b):
        raise KeyError("no")

    index.set_distance_function(failing)
    with pytest.raises(KeyError):
        index.nearest([1.0])
    assert index.distance_calls == 1
    index.set_distance_function(metrics.euclidean)  # one point: no distance to measure
    index.nearest([1.0])
    assert index.distance_calls == 2
