"""The distributed index answers as one index over the same live points would,
whatever the number of shards and replicas, on a cluster of two worker
processes with one thread each."""

import logging
import math

import numpy as np
import pytest

pytest.importorskip("distributed")
from distributed import Client, LocalCluster  # noqa: E402

from _nearix import NearestNeighborsGNAT  # noqa: E402
from nearix.dask import DistributedIndex  # noqa: E402

PARAMS = {"max_num_pts_per_leaf": 8, "degree": 4}


@pytest.fixture(scope="module")
def client():
    with LocalCluster(
        n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None, silence_logs=logging.ERROR
    ) as cluster, Client(cluster) as client:
        yield client


def single_index(points):
    index = NearestNeighborsGNAT(**PARAMS)
    index.set_distance_function(math.dist)
    return index, index.add_list(points)


def assert_same_neighbours(got_distances, got_numbers, want):
    """Rows nearest first with the same distances; the same numbers wherever
    a distance is neither repeated in its row nor the row's last (where a
    point left out may tie with it)."""
    for row, (distances, numbers) in enumerate(zip(got_distances, got_numbers)):
        want_numbers = [n for n, _ in want[row]]
        want_distances = [d for _, d in want[row]]
        assert list(distances) == want_distances, row
        values, counts = np.unique(distances, return_counts=True)
        unique = set(values[counts == 1]) - {distances[-1]}
        for i, d in enumerate(distances):
            if d in unique:
                assert numbers[i] == want_numbers[i], row


def brute_force(points, live, query, k=None, radius=None):
    found = sorted((math.dist(list(query), list(points[n])), n) for n in live)
    if radius is not None:
        found = [(d, n) for d, n in found if d <= radius]
    return [(n, d) for d, n in found[:k]]


@pytest.mark.parametrize("shards, replicas", [(2, 1), (1, 2)])
def test_answers_equal_one_index_over_the_live_points(client, shards, replicas):
    rng = np.random.default_rng(7)
    points = rng.random((700, 3))
    points[650:] = points[:50]  # duplicates, so that distances tie
    index = DistributedIndex(client, math.dist, shards=shards, replicas=replicas, seed=3, **PARAMS)
    # Batches whose sizes are not multiples of the shard count.
    numbers = np.concatenate([index.add_list(points[:333]), index.add_list(list(points[333:500]))])
    assert list(numbers) == list(range(500))
    doomed = rng.choice(500, 120, replace=False)
    removed = index.remove(np.concatenate([doomed, doomed[:5], [10_000, -1]]))
    assert list(removed) == [True] * 120 + [False] * 7
    assert list(index.add_list(points[500:])) == list(range(500, 700))
    assert index.remove(int(doomed[0])) is False and index.remove(600) is True

    live = sorted(set(range(700)) - set(doomed.tolist()) - {600})
    assert index.size() == len(index) == len(live)
    queries = np.concatenate([rng.random((40, 3)), points[:5], points[600:601]])

    distances, found = index.query(queries, k=7)
    assert distances.shape == found.shape == (len(queries), 7)
    assert found.dtype == np.int64 and distances.dtype == np.float64
    assert_same_neighbours(distances, found, [brute_force(points, live, q, k=7) for q in queries])
    assert np.array_equal(index.query(queries, k=7, return_distance=False), found)

    radii = np.linspace(0.05, 0.3, len(queries))
    numbers_r, distances_r = index.query_radius(queries, radii, return_distance=True, sort_results=True)
    for q, r, got_n, got_d in zip(queries, radii, numbers_r, distances_r):
        want = brute_force(points, live, q, radius=r)
        assert sorted(got_n.tolist()) == sorted(n for n, _ in want)
        assert got_d.tolist() == [d for _, d in want]
        assert got_n.dtype == np.int64
    unsorted = index.query_radius(queries, 0.2)
    assert [sorted(row.tolist()) for row in unsorted] == [
        sorted(n for n, _ in brute_force(points, live, q, radius=0.2)) for q in queries
    ]

    # The same answers as one index holding the same points and removals.
    one, handles = single_index(points)
    for n in doomed.tolist() + [600]:
        one.remove(handles[n])
    for q, row in zip(queries[:10], distances[:10]):
        _, coords = one.nearest_k(q, 7)
        assert sorted(math.dist(list(q), list(c)) for c in coords) == list(row)


def test_save_and_load_keep_numbers_and_answers(client, tmp_path):
    # Whole coordinates under the L1 distance: every coordinate and bound is a
    # whole number, which a saved file holds exactly.
    def manhattan(a, b):
        return sum(abs(x - y) for x, y in zip(a, b))

    rng = np.random.default_rng(11)
    points = rng.random((301, 4)) * 1000
    index = DistributedIndex(client, manhattan, shards=2, **PARAMS)
    index.add_list(points)
    index.remove([0, 1, 2, 150])
    index.save(tmp_path / "saved")

    loaded = DistributedIndex(client, lambda a, b: manhattan(a, b), shards=1, replicas=2)
    loaded.load(tmp_path / "saved")
    assert (loaded.shards, loaded.replicas, loaded.size()) == (2, 2, 297)
    queries = rng.random((25, 4)) * 1000
    want_distances, want_numbers = index.query(queries, k=5)
    assert_same_neighbours(*loaded.query(queries, k=5), [list(zip(*row)) for row in zip(want_numbers, want_distances)])
    assert list(loaded.add_list(points[:3])) == [301, 302, 303]
    assert loaded.remove(301) is True and loaded.remove(150) is False
    assert loaded.remove(3) is True  # a loaded point, reached through its handle


def test_metric_error_keeps_numbers_in_step(client):
    def picky(a, b):
        if a[0] < 0 or b[0] < 0:
            raise KeyError("negative")
        return math.dist(a, b)

    points = np.random.default_rng(5).random((60, 2))
    index = DistributedIndex(client, picky, shards=2, **PARAMS)
    index.add_list(points[:50])
    bad = points[50:].copy()
    bad[6] = [-1.0, 0.0]
    with pytest.raises(KeyError, match="negative"):
        index.add_list(bad)
    # Shard 1 (odd numbers) stored its whole part; shard 0 stopped at
    # number 56, the bad row, and kept the rows before it.
    assert index.size() == 58
    distances, numbers = index.query(np.concatenate([points[50:56], points[57:60]]), k=1)
    assert list(numbers[:, 0]) == [50, 51, 52, 53, 54, 55, 57, numbers[7, 0], 59]
    assert numbers[7, 0] != 58 and list(distances[:, 0] == 0) == [True] * 7 + [False, True]
    assert list(index.add_list(points[:1])) == [60]


def test_empty_index_and_argument_errors(client):
    index = DistributedIndex(client, math.dist, shards=2)
    distances, numbers = index.query(np.zeros((3, 2)), k=0)
    assert distances.shape == numbers.shape == (3, 0)
    assert [len(row) for row in index.query_radius(np.zeros((2, 2)), 1.0)] == [0, 0]
    with pytest.raises(ValueError, match="k=1"):
        index.query(np.zeros((1, 2)), k=1)
    with pytest.raises(ValueError, match="sort_results"):
        index.query_radius(np.zeros((1, 2)), 1.0, sort_results=True)
    with pytest.raises(ValueError, match="replicas=3"):
        DistributedIndex(client, math.dist, replicas=3)
    with pytest.raises(ValueError, match="shards"):
        DistributedIndex(client, math.dist, shards=0)
