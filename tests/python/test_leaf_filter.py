"""The opt-in leaf filter (pivot_distances): exact answers for fewer calls."""

import copy
import math
import pickle
import random
import re

import numpy as np
import pytest

from _nearix import NearestNeighborsGNAT
from text_state import text_state


class Counted:
    """math.dist that counts its calls."""

    def __init__(self):
        self.calls = 0

    def __call__(self, a, b):
        self.calls += 1
        return math.dist(a, b)


def uniform(rng, n, dim=3):
    return [[rng.random() for _ in range(dim)] for _ in range(n)]


@pytest.mark.parametrize("incremental", [False, True])
@pytest.mark.parametrize("kept", [1, 2, 4])
@pytest.mark.parametrize("seed", range(2))
def test_random_scripts_agree_with_brute_force(incremental, kept, seed, tmp_path):
    """Adds, removals, every kind of query, clear, save/load and copies with the
    filter on; every answer (numbers included) checked against brute force."""
    rng = random.Random(seed * 10 + kept)
    index = NearestNeighborsGNAT(degree=rng.randint(2, 5), min_degree=2, max_degree=6,
                                 max_num_pts_per_leaf=rng.randint(3, 8), removed_cache_size=rng.randint(1, 30),
                                 rebalancing=rng.random() < 0.3, incremental_removal=incremental,
                                 pivot_distances=kept)
    index.set_distance_function(math.dist)
    live = {}  # number -> (handle or None after a load, coordinates)
    next_number = 0
    for _ in range(300):
        op = rng.random()
        if op < 0.3:
            # Copies of live points too, so that equal points are common.
            p = rng.choice(list(live.values()))[1] if live and op < 0.06 else uniform(rng, 1)[0]
            live[next_number] = (index.add(p), p)
            next_number += 1
        elif op < 0.35:
            rows = uniform(rng, rng.randint(1, 20))
            for h, p in zip(index.add_list(rows), rows):
                live[next_number] = (h, p)
                next_number += 1
        elif op < 0.6:
            removable = [n for n, (h, _) in live.items() if h is not None]
            if removable:
                h = live.pop(rng.choice(removable))[0]
                assert index.remove(h) is True
                assert index.remove(h) is False
        elif op < 0.9:
            q = rng.choice(list(live.values()))[1] if live and op < 0.65 else uniform(rng, 1)[0]
            want = sorted(math.dist(q, p) for _, p in live.values())
            k = rng.randint(1, 6)
            numbers, arrays = index.nearest_k(q, k)
            assert [math.dist(q, a.tolist()) for a in arrays] == want[:k]
            assert all(live[n][1] == a.tolist() for n, a in zip(numbers, arrays))
            r = rng.choice([0.0, 0.1, 0.3])
            numbers, arrays = index.nearest_r(q, r)
            assert sorted(math.dist(q, a.tolist()) for a in arrays) == [d for d in want if d <= r]
            assert all(live[n][1] == a.tolist() for n, a in zip(numbers, arrays))
            if live:
                n, a = index.nearest(q)
                assert math.dist(q, a.tolist()) == want[0] and live[n][1] == a.tolist()
                queries = np.array([q, uniform(rng, 1)[0]])
                kk = min(k, len(live))
                dist, ind = index.query(queries, k=kk)
                for row, got in zip(queries, dist):
                    assert list(got) == sorted(math.dist(row, p) for _, p in live.values())[:kk]
                counts = [len(i) for i in index.query_radius(queries, r)]
                assert counts == [sum(math.dist(row, p) <= r for _, p in live.values()) for row in queries]
        elif op < 0.92:
            index.clear()
            live.clear()
        elif op < 0.96:
            path = tmp_path / "index.txt"
            index.save(str(path))
            index.load(str(path))
            live = {n: (None, p) for n, (_, p) in live.items()}
        else:
            index = pickle.loads(pickle.dumps(index))
            live = {n: (None, p) for n, (_, p) in live.items()}
        assert len(index) == len(live)


def build(kept, points, incremental=False):
    metric = Counted()
    index = NearestNeighborsGNAT(incremental_removal=incremental, pivot_distances=kept)
    index.set_seed(3)
    index.set_distance_function(metric)
    handles = index.add_list(points[:1500])
    handles += [index.add(p) for p in points[1500:]]
    return index, metric, handles


def test_filter_costs_no_call_to_build_keeps_the_file_and_saves_calls_to_search(tmp_path):
    rng = random.Random(1)
    points = uniform(rng, 2000, 4)
    queries = uniform(rng, 30, 4)
    results = {}
    for kept in (0, 4):
        index, metric, handles = build(kept, points)
        build_calls = metric.calls
        index.remove(handles[5])
        index.save(str(tmp_path / f"{kept}.idx"))
        metric.calls = 0
        answers = [index.nearest_k(q, 10)[0] + index.nearest_r(q, 0.25)[0] for q in queries]
        answers.append(index.query(np.array(queries), k=3)[1].tolist())
        results[kept] = build_calls, metric.calls, answers
    assert results[0][0] == results[4][0]
    assert results[0][2] == results[4][2]
    assert results[4][1] < 0.8 * results[0][1]
    # Child tokens are node addresses, which differ between any two runs.
    texts = [re.sub(r"0x[0-9a-f]+", "0x", (tmp_path / f"{kept}.idx").read_text()) for kept in (0, 4)]
    assert texts[0] == texts[1]


def test_load_measures_the_kept_distances_and_copies_measure_nothing(tmp_path):
    rng = random.Random(2)
    points = uniform(rng, 1600, 3)
    index, metric, _ = build(2, points, incremental=True)
    index.save(str(tmp_path / "a.idx"))
    loaded = NearestNeighborsGNAT(pivot_distances=2)
    loaded.set_distance_function(metric)
    metric.calls = 0
    loaded.load(str(tmp_path / "a.idx"))
    # At most two calls a point (the root's pivot is never among them).
    assert 0 < metric.calls <= 2 * len(points)
    metric.calls = 0
    twins = [pickle.loads(pickle.dumps(index)), copy.copy(index), copy.deepcopy(index)]
    assert metric.calls == 0
    q = uniform(rng, 1)[0]
    want = index.nearest_k(q, 5)
    calls_then = metric.calls
    # Copies share the metric object (a pickle carries a copy of it): they
    # make the original's calls, filter and all.
    for twin in twins:
        assert "pivot_distances=2" in repr(twin) and "incremental_removal=True" in repr(twin)
        metric.calls = 0
        assert twin.nearest_k(q, 5)[0] == want[0]
        assert twin is twins[0] or metric.calls == calls_then
    assert loaded.nearest_k(q, 5)[0] == want[0]


def test_state_without_the_filter_fields_restores_with_the_filter_off():
    index = NearestNeighborsGNAT(pivot_distances=3)
    index.set_distance_function(math.dist)
    index.add_list(uniform(random.Random(3), 200))
    state = text_state(index)
    assert state[6] == 3 and len(state[7]) % 4 == 0 and len(state) == 8
    old = NearestNeighborsGNAT.__new__(NearestNeighborsGNAT)
    old.__setstate__(state[:6])
    assert "pivot_distances=0" in repr(old)
    assert old.nearest([0.5, 0.5, 0.5])[0] == index.nearest([0.5, 0.5, 0.5])[0]
    for bad in (state[:7], state[:6] + (3, "text"), state[:6] + (3, state[7][:-1]), state[:6] + (0, state[7])):
        with pytest.raises(ValueError):
            NearestNeighborsGNAT.__new__(NearestNeighborsGNAT).__setstate__(bad)


KEPT_EDITS = {
    "zeros": lambda kept: np.where(np.isnan(kept), kept, 0.0),
    "negated": lambda kept: -kept,
    "known past the depth": lambda kept: np.where(np.isnan(kept), 1.0, kept),
    "outside the bounds": lambda kept: kept * 1.5,
    "infinite": lambda kept: np.where(np.isnan(kept), kept, np.inf),
}


@pytest.mark.parametrize("edit", KEPT_EDITS.values(), ids=KEPT_EDITS.keys())
def test_kept_distances_no_index_could_keep_are_refused(edit):
    index = NearestNeighborsGNAT(pivot_distances=3, max_num_pts_per_leaf=8)
    index.set_distance_function(math.dist)
    index.add_list(uniform(random.Random(3), 300))
    state = text_state(index)
    kept = np.frombuffer(state[7], dtype="<f4")
    assert np.isnan(kept).any() and not np.isnan(kept).all()
    edited = state[:7] + (edit(kept).astype("<f4").tobytes(),)
    with pytest.raises(ValueError, match="leaf filter distances no index could keep"):
        NearestNeighborsGNAT.__new__(NearestNeighborsGNAT).__setstate__(edited)
    # Unknown distances are always possible: they rule nothing out.
    unknown = NearestNeighborsGNAT.__new__(NearestNeighborsGNAT)
    unknown.__setstate__(state[:7] + (np.full_like(kept, np.nan).tobytes(),))
    q = [0.5, 0.5, 0.5]
    assert unknown.nearest_k(q, 5)[0] == index.nearest_k(q, 5)[0]


def test_pivot_distances_are_at_most_64_in_the_constructor_and_in_states():
    assert "pivot_distances=64" in repr(NearestNeighborsGNAT(pivot_distances=64))
    with pytest.raises(ValueError, match=r"^pivot_distances must be at most 64, got 65\.$"):
        NearestNeighborsGNAT(pivot_distances=65)
    index = NearestNeighborsGNAT(pivot_distances=2)
    index.set_distance_function(math.dist)
    index.add_list(uniform(random.Random(3), 200))
    state = text_state(index)
    for L in (65, 2**31):
        # The leaf filter's distances read as L a point; none are kept here.
        for kept in (b"", state[7]):
            with pytest.raises(ValueError, match="pivot_distances"):
                NearestNeighborsGNAT.__new__(NearestNeighborsGNAT).__setstate__(state[:6] + (L, kept))


def test_repr_shows_the_parameter():
    assert repr(NearestNeighborsGNAT(pivot_distances=4)).endswith("incremental_removal=False, pivot_distances=4>")
