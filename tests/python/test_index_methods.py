"""Adding, removing, listing and querying through the Python surface."""

import gc
import math
import random
import sys
import threading
import time

import numpy as np
import pytest

from _nearix import NearestNeighborsGNAT, Vector
from recorder import Recorder


@pytest.fixture
def metric():
    return Recorder()


def brute_force(points, q):
    return sorted(math.dist(q, p) for p in points)


def test_results_have_their_documented_shapes(metric):
    index = NearestNeighborsGNAT()
    index.set_distance_function(metric)
    handles = index.add_list([[float(i), 0.0] for i in range(100)])
    assert len(handles) == 100 and all(type(h) is Vector for h in handles)
    assert len({id(h) for h in handles}) == 100

    number, coords = index.nearest([10.2, 0.0])
    assert type(number) is int and number == 10
    assert isinstance(coords, np.ndarray) and coords.dtype == np.float64 and coords.shape == (2,)
    assert coords.flags.owndata and coords.flags.writeable

    numbers, arrays = index.nearest_k(np.array([50.4, 0.0]), 3)
    assert numbers == [50, 51, 49]
    assert [a.tolist() for a in arrays] == [[50.0, 0.0], [51.0, 0.0], [49.0, 0.0]]

    numbers, arrays = index.nearest_r([20.0, 0.0], 1.5)
    assert numbers == [20, 19, 21] or numbers == [20, 21, 19]
    assert all(type(n) is int for n in numbers)
    arrays[0][0] = 99.0  # results are copies
    assert index.nearest([20.0, 0.0])[1].tolist() == [20.0, 0.0]


def test_queries_with_nothing_to_find(metric):
    index = NearestNeighborsGNAT()
    index.set_distance_function(metric)
    with pytest.raises(RuntimeError, match=r"^No nearest neighbor found\.$"):
        index.nearest([1.0])
    assert index.nearest_k([1.0], 4) == ([], [])
    assert index.nearest_r([1.0], 4.0) == ([], [])
    assert metric.calls == []
    index.add_list([[1.0], [2.0]])
    assert index.nearest_k([1.0], 0) == ([], [])
    assert metric.calls == []
    assert index.nearest_r([10.0], 1.0) == ([], [])
    assert index.nearest_k([0.0], 10)[0] == [0, 1]
    assert metric.calls[2:] == [([0.0], [1.0]), ([0.0], [2.0])]


@pytest.mark.parametrize("call", [
    lambda ix: ix.nearest_k([1.0], -1),
    lambda ix: ix.nearest_k([1.0], 1.5),
    lambda ix: ix.nearest_k([1.0], 2 ** 64),
    lambda ix: ix.nearest_r([1.0], "x"),
    lambda ix: ix.remove([1.0]),
    lambda ix: ix.remove(np.array([1.0])),
    lambda ix: ix.set_seed(-1),
    lambda ix: ix.set_seed(1.5),
    lambda ix: ix.set_seed(seed=1),
    lambda ix: ix.set_distance_function(3),
])
def test_unconvertible_arguments_raise_type_error(call):
    index = NearestNeighborsGNAT()
    with pytest.raises(TypeError):
        call(index)


def test_first_argument_is_the_query_or_the_new_point(metric):
    index = NearestNeighborsGNAT(max_num_pts_per_leaf=3, degree=2)
    index.set_distance_function(metric)
    index.add_list([[0.0], [1.0], [2.0], [3.0], [4.0]])
    metric.calls.clear()
    index.add([7.0])
    assert metric.calls and all(a == [7.0] for a, _ in metric.calls)
    metric.calls.clear()
    index.nearest_k([2.5], 2)
    assert metric.calls and all(a == [2.5] for a, _ in metric.calls)
    stored = {tuple(p) for p in index.list()}
    assert all(tuple(b) in stored for _, b in metric.calls)


def test_remove_goes_by_identity(metric):
    index = NearestNeighborsGNAT()
    h = index.add([1.0, 2.0])
    twin = index.add([1.0, 2.0])
    index.set_distance_function(metric)
    metric.calls.clear()
    assert index.remove(None) is False
    assert metric.calls == []
    lookalike = Vector()
    lookalike.push_back(1.0)
    lookalike.push_back(2.0)
    assert index.remove(lookalike) is False
    other = NearestNeighborsGNAT()
    assert index.remove(other.add([1.0, 2.0])) is False
    assert index.remove(h) is True
    assert index.remove(h) is False
    assert index.size() == 1
    assert index.nearest([1.0, 2.0])[0] == 1
    assert repr(h) == "1 2 "  # the handle outlives the removal
    assert index.remove(twin) is True
    assert index.size() == 0 and index.list() == []


def test_remove_none_and_empty_index_measure_nothing(metric):
    index = NearestNeighborsGNAT()
    index.set_distance_function(metric)
    assert index.remove(Vector()) is False
    index.add_list([[float(i)] for i in range(60)])
    metric.calls.clear()
    assert index.remove(None) is False
    assert metric.calls == []


def test_numbers_survive_rebuilds_and_clear(metric):
    index = NearestNeighborsGNAT(degree=2, min_degree=1, max_degree=3, max_num_pts_per_leaf=2,
                                 removed_cache_size=2, rebalancing=True)
    index.set_distance_function(metric)
    handles = [index.add([float(i)]) for i in range(40)]
    for h in handles[::3]:
        assert index.remove(h)
    index.set_distance_function(Recorder())  # one more rebuild
    for i in range(40):
        if i % 3:
            assert index.nearest([float(i)])[0] == i
    index.clear()
    assert index.size() == 0 and index.list() == []
    assert repr(handles[5]) == "5 "
    index.add([0.5])
    assert index.nearest([0.0])[0] == 40


def test_set_seed_uses_the_low_32_bits(metric):
    def shape(seed):
        index = NearestNeighborsGNAT(degree=3, min_degree=2, max_degree=5, max_num_pts_per_leaf=3)
        index.set_seed(seed)
        rec = Recorder()
        index.set_distance_function(rec)
        index.add_list([[math.sin(i), math.cos(3 * i)] for i in range(80)])
        index.nearest_k([0.1, 0.2], 5)
        return [(tuple(a), tuple(b)) for a, b in rec.calls]

    assert shape(1) == shape(2 ** 32 + 1)
    assert shape(1) != shape(2)
    assert shape(5489) == shape(2 ** 64 - 2 ** 32 + 5489)


@pytest.mark.parametrize("seed", range(6))
def test_random_operations_agree_with_brute_force(seed):
    rng = random.Random(seed)
    index = NearestNeighborsGNAT(degree=rng.randint(1, 6), min_degree=rng.randint(0, 3),
                                 max_degree=rng.randint(2, 9), max_num_pts_per_leaf=rng.randint(1, 8),
                                 removed_cache_size=rng.randint(0, 10), rebalancing=rng.random() < 0.5)
    index.set_seed(seed)
    index.set_distance_function(math.dist)
    live = {}
    for _ in range(300):
        op = rng.random()
        if op < 0.4:
            p = [rng.randint(0, 9) / 2, rng.randint(0, 9) / 2]
            h = index.add(p)
            live[id(h)] = (h, p)
        elif op < 0.45:
            rows = np.array([[rng.random(), rng.random()] for _ in range(rng.randint(0, 12))]).reshape(-1, 2)
            for h, p in zip(index.add_list(rows), rows.tolist()):
                live[id(h)] = (h, p)
        elif op < 0.65 and live:
            key = rng.choice(list(live))
            assert index.remove(live.pop(key)[0]) is True
        else:
            q = [rng.random() * 5, rng.random() * 5]
            k = rng.randint(0, 8)
            want = brute_force([p for _, p in live.values()], q)
            got = [math.dist(q, a) for a in index.nearest_k(q, k)[1]]
            assert got == want[:k]
            r = rng.random() * 2
            got = [math.dist(q, a) for a in index.nearest_r(q, r)[1]]
            assert got == [d for d in want if d <= r]
        assert index.size() == len(live)


def test_radius_finds_a_point_at_exactly_the_radius_on_every_call():
    """Rounding breaks the triangle inequality here by an ulp: the pruning
    bounds put (2, -3) just out of reach along some of the paths the rotating
    start takes, and identical calls used to alternate."""
    from _nearix import metrics

    index = NearestNeighborsGNAT(degree=2, min_degree=2, max_degree=4, max_num_pts_per_leaf=1)
    index.set_seed(8688)
    index.set_distance_function(metrics.euclidean)
    index.add_list([[0.0, -6.0], [-4.0, 6.0], [-1.0, -6.0], [2.0, -3.0]])
    assert [index.nearest_r([0.0, 0.0], math.sqrt(13))[0] for _ in range(8)] == [[3]] * 8


# ---- the distance function ----

def test_metric_result_conversion():
    index = NearestNeighborsGNAT()
    index.add_list([[0.0], [1.0]])
    index.set_distance_function(lambda a, b: 0)
    assert sorted(index.nearest_k([5.0], 5)[0]) == [0, 1]  # ties: storage order

    class Half:
        def __float__(self):
            return 0.5

    index.set_distance_function(lambda a, b: Half())
    assert sorted(index.nearest_r([5.0], 0.5)[0]) == [0, 1]
    index.set_distance_function(lambda a, b: np.float32(2.0))
    assert index.nearest_r([5.0], 0.5) == ([], [])
    index.set_distance_function(lambda a, b: "far")
    with pytest.raises(RuntimeError):
        index.nearest([5.0])


def test_points_without_coordinates_reach_the_metric_as_empty_lists(metric):
    index = NearestNeighborsGNAT()
    index.set_distance_function(metric)
    index.add([])
    assert index.nearest([])[1].shape == (0,)
    assert metric.calls == [([], [])]


class Boom(ValueError):
    pass


@pytest.mark.parametrize("operation", ["add", "remove", "nearest", "nearest_k", "nearest_r",
                                       "set_distance_function"])
def test_metric_exceptions_reach_the_caller_unchanged(operation):
    armed = False

    def metric(a, b):
        if armed:
            raise Boom("from the metric")
        return math.dist(a, b)

    index = NearestNeighborsGNAT(max_num_pts_per_leaf=4, degree=2)
    index.set_distance_function(metric)
    handles = index.add_list([[float(i)] for i in range(20)])
    calls = {
        "add": lambda: index.add([3.3]),
        "remove": lambda: index.remove(handles[7]),
        "nearest": lambda: index.nearest([3.3]),
        "nearest_k": lambda: index.nearest_k([3.3], 2),
        "nearest_r": lambda: index.nearest_r([3.3], 2.0),
        "set_distance_function": lambda: index.set_distance_function(metric),
    }
    armed = True
    with pytest.raises(Boom, match="from the metric"):
        calls[operation]()
    armed = False
    live = index.list()
    assert index.size() == len(live)
    q = [3.3]
    assert [math.dist(q, a) for a in index.nearest_k(q, 5)[1]] == brute_force(live, q)[:5]


def test_without_a_metric_only_the_first_split_fails():
    index = NearestNeighborsGNAT()
    assert index.nearest_k([1.0], 3) == ([], [])
    assert index.remove(Vector()) is False
    for i in range(51):
        index.add([float(i)])
    with pytest.raises(RuntimeError):
        index.add([51.0])
    assert index.size() == 52
    with pytest.raises(RuntimeError):
        index.nearest([1.0])
    index.set_distance_function(math.dist)  # the rebuild splits at last
    assert index.nearest([51.2])[0] == 51


def test_callable_references_are_released():
    def metric(a, b):
        return math.dist(a, b)

    before = sys.getrefcount(metric)
    index = NearestNeighborsGNAT()
    index.set_distance_function(metric)
    assert sys.getrefcount(metric) == before + 1
    index.add_list([[float(i)] for i in range(100)])
    for _ in range(50):
        index.nearest_k([3.0], 4)
    assert sys.getrefcount(metric) == before + 1
    index.set_distance_function(math.dist)
    assert sys.getrefcount(metric) == before
    index.set_distance_function(metric)
    del index
    gc.collect()
    assert sys.getrefcount(metric) == before


# ---- overlapping calls ----

def test_calls_back_into_the_same_index_are_refused():
    index = NearestNeighborsGNAT(max_num_pts_per_leaf=3, degree=2)
    other = NearestNeighborsGNAT()
    other.set_distance_function(math.dist)
    other.add([0.0])
    seen = []

    def metric(a, b):
        for call in (index.size, index.list, lambda: index.add([1.0]), index.clear,
                     lambda: index.nearest([1.0]), lambda: index.set_distance_function(math.dist)):
            try:
                call()
            except RuntimeError as e:
                seen.append(str(e))
        other.nearest([1.0])  # another index is free
        return math.dist(a, b)

    index.set_distance_function(metric)
    index.add_list([[float(i)] for i in range(10)])
    assert seen and set(seen) == {"The index is busy with an operation in progress."}
    assert index.size() == 10
    assert index.nearest_k([4.1], 2)[0] == [4, 5]


def test_another_thread_waits_for_the_running_operation():
    index = NearestNeighborsGNAT(max_num_pts_per_leaf=3, degree=2)
    order = []

    def slow(a, b):
        time.sleep(0.002)
        return math.dist(a, b)

    index.set_distance_function(slow)
    index.add_list([[float(i)] for i in range(12)])

    def worker():
        for i in range(20):
            index.add([100.0 + i])
            order.append(index.size())

    threads = [threading.Thread(target=worker) for _ in range(3)]
    for t in threads:
        t.start()
    for _ in range(20):
        index.nearest_k([5.0], 3)
    for t in threads:
        t.join()
    assert index.size() == 72
    assert len(order) == 60
    live = index.list()
    assert [math.dist([50.0], a) for a in index.nearest_k([50.0], 72)[1]] == brute_force(live, [50.0])


def test_changing_stored_points_from_the_metric_is_memory_safe():
    index = NearestNeighborsGNAT(max_num_pts_per_leaf=3, degree=2)
    handles = []
    rng = random.Random(1)

    def meddling(a, b):
        h = rng.choice(handles) if handles else Vector()
        if rng.random() < 0.5:
            h.clear()
        else:
            for _ in range(rng.randint(0, 40)):
                h.push_back(1.0)
        return abs(len(a) - len(b)) + rng.random()

    index.set_distance_function(meddling)
    handles.extend(index.add_list([[float(i)] for i in range(8)]))
    for i in range(30):
        handles.append(index.add([float(i)]))
        index.nearest_k([1.0, 2.0], 3)
        index.nearest_r([1.0], 5.0)
    assert index.size() == 38


def test_metric_always_sees_the_current_coordinates():
    seen = []

    def metric(a, b):
        seen.append((a, b))
        return math.dist(a, b)

    index = NearestNeighborsGNAT()
    index.set_distance_function(metric)
    zero, negative_zero, one = index.add_list([[0.0], [-0.0], [1.0]])
    index.nearest_k([-0.0], 3)
    signs = {math.copysign(1.0, b[0]) for _, b in seen if b[0] == 0.0}
    assert signs == {1.0, -1.0}
    assert all(math.copysign(1.0, a[0]) == -1.0 for a, _ in seen)
    one.clear()
    one.push_back(7.0)
    seen.clear()
    index.nearest_k([0.0], 3)
    assert sorted(b[0] for _, b in seen) == [-0.0, 0.0, 7.0]
    seen[0][0].append(99.0)  # the lists are the callable's own
    seen.clear()
    index.nearest_k([0.0], 3)
    assert all(a == [0.0] for a, _ in seen)


def test_arguments_the_metric_keeps_never_change():
    kept = []
    calls = [0]

    def metric(a, b):
        calls[0] += 1
        if calls[0] % 3 == 0:
            kept.append((b, list(map(repr, b))))  # the whole list
        elif calls[0] % 3 == 1:
            kept.append(([a[-1]], [repr(a[-1])]))  # a single float of it
        return math.dist(a, b)

    index = NearestNeighborsGNAT(max_num_pts_per_leaf=5, degree=3)
    index.set_distance_function(metric)
    rng = random.Random(4)
    index.add_list([[rng.random(), rng.random()] for _ in range(300)])
    for _ in range(20):
        index.nearest_k([rng.random(), rng.random()], 4)
    assert len(kept) > 1000
    assert all(list(map(repr, values)) == text for values, text in kept)
