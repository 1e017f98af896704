"""A bulk build cut short by a metric error or an interrupt keeps its points
in one unsplit leaf; the next add, add_list or rebuild() splits it. Counted
in distance calls per query."""

import copy
import math
import pickle

import numpy as np
import pytest

from _nearix import NearestNeighborsGNAT

N = 2000


class Counting:
    """Euclidean distance that counts its calls and raises `error` at call
    number `fail_at`, as a failing metric or a Ctrl-C would. `total` counts
    the calls of every instance, pickled copies included."""

    total = 0

    def __init__(self):
        self.calls = 0
        self.fail_at = None
        self.error = ValueError

    def __call__(self, a, b):
        Counting.total += 1
        self.calls += 1
        if self.calls == self.fail_at:
            raise self.error("metric down")
        return math.dist(a, b)


POINTS = np.random.default_rng(4).random((N, 3))
QUERIES = np.random.default_rng(5).random((5, 3))


def calls_per_query(index):
    """Mean calls of nearest_k(q, 5); every answer checked against a scan."""
    live = index.list()
    before = Counting.total
    for q in QUERIES:
        _, found = index.nearest_k(q, 5)
        assert [math.dist(q, p) for p in found] == sorted(math.dist(q, p) for p in live)[:5]
    return (Counting.total - before) / len(QUERIES)


def built(fail_at=None, error=ValueError):
    metric = Counting()
    index = NearestNeighborsGNAT()
    index.set_seed(1)
    index.set_distance_function(metric)
    metric.fail_at, metric.error = fail_at, error
    try:
        index.add_list(POINTS)
    except error:
        assert fail_at is not None
    metric.fail_at = None
    return index, metric


@pytest.fixture(scope="module")
def clean():
    index, metric = built()
    return metric.calls, calls_per_query(index)


REPAIRS = {
    "add": lambda index: index.add([0.5, 0.5, 0.5]),
    "add_list": lambda index: index.add_list([[0.5, 0.5, 0.5], [0.1, 0.2, 0.3]]),
    "rebuild": lambda index: index.rebuild(),
}


@pytest.mark.parametrize("error", [ValueError, KeyboardInterrupt])
@pytest.mark.parametrize("repair", sorted(REPAIRS))
def test_a_cut_short_build_scans_everything_until_the_next_insertion_or_rebuild(clean, error, repair):
    _, clean_query = clean
    index, metric = built(fail_at=1000, error=error)  # in the first split, of the whole batch
    assert len(index) == N
    # One leaf: every query measures every point.
    assert calls_per_query(index) == N
    assert calls_per_query(index) == N  # queries do not repair
    REPAIRS[repair](index)
    assert calls_per_query(index) < 2 * clean_query
    assert index.nearest(POINTS[17])[0] == 17


def test_a_split_cut_short_further_down_is_finished_too(clean):
    build_calls, clean_query = clean
    index, metric = built(fail_at=build_calls // 2)  # in a child's split
    assert calls_per_query(index) > 3 * clean_query
    index.add([0.5, 0.5, 0.5])
    assert calls_per_query(index) < 2 * clean_query


def test_the_repair_is_the_split_the_build_owed(clean):
    """The leaf is split as the build would have split it: about a build's calls."""
    build_calls, _ = clean
    index, metric = built(fail_at=1000)
    metric.calls = 0
    index.rebuild()
    assert 0.5 * build_calls < metric.calls < 1.5 * build_calls


@pytest.mark.parametrize("carry", ["save/load", "pickle", "copy"])
def test_the_owed_split_travels_with_the_index(clean, tmp_path, carry):
    _, clean_query = clean
    index, metric = built(fail_at=1000)
    if carry == "save/load":
        index.save(tmp_path / "owed.idx")
        carried = NearestNeighborsGNAT()
        carried.set_distance_function(metric)
        carried.load(tmp_path / "owed.idx")
    elif carry == "pickle":
        carried = pickle.loads(pickle.dumps(index))
    else:
        carried = copy.copy(index)
    assert calls_per_query(carried) == N
    carried.add([0.5, 0.5, 0.5])
    assert calls_per_query(carried) < 2 * clean_query
    assert calls_per_query(index) == N  # the original still owes its split


def test_a_failed_rebuild_keeps_every_point_and_says_what_finishes_it(clean):
    build_calls, clean_query = clean
    index, metric = built()
    metric.fail_at = metric.calls + 100
    with pytest.raises(ValueError, match="metric down") as info:
        index.rebuild()
    assert info.value.__notes__[-1] == (
        "Every point stays stored and numbered, but the tree is left partly split, so queries measure more "
        "points than they need to: the next add, add_list or rebuild() finishes it."
    )
    metric.fail_at = None
    assert len(index) == N
    assert calls_per_query(index) == N
    index.rebuild()
    assert calls_per_query(index) < 2 * clean_query
    assert index.nearest(POINTS[8])[0] == 8


@pytest.mark.parametrize("incremental_removal", [False, True])
def test_rebuild_keeps_the_live_points_and_their_numbers(incremental_removal):
    index = NearestNeighborsGNAT(max_num_pts_per_leaf=4, degree=3, incremental_removal=incremental_removal)
    metric = Counting()
    index.set_distance_function(metric)
    index.rebuild()  # empty: nothing to do
    assert metric.calls == 0
    handles = index.add_list(POINTS[:200])
    for n in range(0, 200, 3):
        assert index.remove(handles[n])
    before = sorted(map(tuple, index.list()))
    index.rebuild()
    assert sorted(map(tuple, index.list())) == before
    for n in range(200):
        if n % 3:
            assert index.nearest(POINTS[n])[0] == n
