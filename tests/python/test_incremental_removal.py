"""The opt-in incremental removal mode, and that both modes stay exact."""

import math
import random
import re

import pytest

from _nearix import NearestNeighborsGNAT


def dataset_numbers(path):
    """The point numbers a saved file lists in its Dataset section, and its Removed numbers."""
    lines = path.read_text().split("\n")
    dataset = lines[lines.index("Dataset:") + 1:lines.index("Removed:") - 1]
    removed = lines[lines.index("Removed:") + 1:lines.index("Tree:") - 1]
    return {int(n) for n in dataset[0::2]}, {int(n) for n in removed}


def pivot_numbers(path):
    """The numbers of the pivots of a saved tree (line 7 of every node record)."""
    lines = path.read_text().split("\n")
    return {int(lines[i + 6][2:]) for i, line in enumerate(lines) if line == "N: "}


@pytest.mark.parametrize("incremental", [False, True])
@pytest.mark.parametrize("seed", range(4))
def test_random_scripts_agree_with_brute_force(incremental, seed, tmp_path):
    """Adds, removals, queries, clear, save/load and metric changes; every answer
    (numbers included) checked against brute force over the live points."""
    rng = random.Random(seed)
    index = NearestNeighborsGNAT(degree=rng.randint(2, 5), min_degree=2, max_degree=6,
                                 max_num_pts_per_leaf=rng.randint(2, 8), removed_cache_size=rng.randint(1, 30),
                                 rebalancing=rng.random() < 0.3, incremental_removal=incremental)
    metrics = [math.dist, lambda a, b: sum(abs(x - y) for x, y in zip(a, b))]
    metric = metrics[0]
    index.set_distance_function(metric)
    live = {}  # number -> (handle or None after a load, coordinates)
    next_number = 0
    for _ in range(400):
        op = rng.random()
        if op < 0.35:
            p = [float(rng.randint(0, 12)), float(rng.randint(0, 12))]
            live[next_number] = (index.add(p), p)
            next_number += 1
        elif op < 0.4:
            rows = [[float(rng.randint(0, 12)), float(rng.randint(0, 12))] for _ in range(rng.randint(1, 15))]
            for h, p in zip(index.add_list(rows), rows):
                live[next_number] = (h, p)
                next_number += 1
        elif op < 0.65:
            removable = [n for n, (h, _) in live.items() if h is not None]
            if removable:
                n = rng.choice(removable)
                h = live.pop(n)[0]
                assert index.remove(h) is True
                assert index.remove(h) is False
        elif op < 0.9:
            q = [rng.random() * 12, rng.random() * 12]
            want = sorted(metric(q, p) for _, p in live.values())
            k = rng.randint(0, 6)
            numbers, arrays = index.nearest_k(q, k)
            assert [metric(q, a.tolist()) for a in arrays] == want[:k]
            assert all(live[n][1] == a.tolist() for n, a in zip(numbers, arrays))
            r = rng.randint(0, 4)
            numbers, arrays = index.nearest_r(q, r)
            assert sorted(metric(q, a.tolist()) for a in arrays) == [d for d in want if d <= r]
            assert all(live[n][1] == a.tolist() for n, a in zip(numbers, arrays))
        elif op < 0.92:
            index.clear()
            live.clear()
        elif op < 0.97:
            path = tmp_path / "index.txt"
            index.save(str(path))
            index.load(str(path))
            # Loaded points are new objects that no handle names.
            live = {n: (None, p) for n, (_, p) in live.items()}
            if incremental:
                stored, _ = dataset_numbers(path)
                assert set(live) <= stored and len(stored) <= 2 * len(live) + 1
        else:
            metric = metrics[1] if metric is metrics[0] else metrics[0]
            index.set_distance_function(metric)
        assert index.size() == len(live)
        assert sorted(map(tuple, (a.tolist() for a in index.list()))) == sorted(tuple(p) for _, p in live.values())


def grown(incremental, n=2000):
    """An index of n points on a line, with a call counter."""
    calls = [0]

    def dist(a, b):
        calls[0] += 1
        return math.dist(a, b)

    index = NearestNeighborsGNAT(incremental_removal=incremental)
    index.set_distance_function(dist)
    handles = index.add_list([[float(i * 7919 % n), float(i % 13)] for i in range(n)])
    return index, handles, calls


def test_removal_by_identity_measures_nothing_and_the_file_keeps_only_live_points(tmp_path):
    index, handles, calls = grown(True)
    before = calls[0]
    for h in handles[:200]:
        assert index.remove(h) is True
    assert calls[0] == before  # too few removed pivots for a rebuild
    assert index.size() == 1800
    path = tmp_path / "index.txt"
    index.save(str(path))
    stored, removed = dataset_numbers(path)
    # Only the routing points linger beside the live ones, listed as removed.
    assert stored == set(range(200, 2000)) | removed and 0 < len(removed) and removed <= set(range(200))


def test_default_mode_keeps_every_point_in_the_file(tmp_path):
    index, handles, _ = grown(False, n=200)
    for h in handles[:50]:
        index.remove(h)
    index.clear()
    path = tmp_path / "index.txt"
    index.save(str(path))
    assert dataset_numbers(path)[0] == set(range(200))


@pytest.mark.parametrize("incremental", [False, True])
def test_the_mode_is_in_the_file_and_loading_follows_it(incremental, tmp_path):
    source, handles, _ = grown(True)
    for h in handles[::3]:
        source.remove(h)
    path = tmp_path / "index.txt"
    source.save(str(path))
    assert "\nincrementalRemoval: 1\n" in path.read_text()
    _, removed = dataset_numbers(path)
    assert removed and removed <= pivot_numbers(path)  # removed pivots, kept as routing points

    target, _, calls = grown(incremental, n=10)
    target.load(str(path))
    assert target.size() == source.size()
    q = [500.5, 6.0]
    assert [math.dist(q, a) for a in target.nearest_k(q, 5)[1]] == [math.dist(q, a) for a in source.nearest_k(q, 5)[1]]
    # Either index takes the file's mode and keeps the removed pivots routing.
    assert "incremental_removal=True" in repr(target)
    resaved = tmp_path / "resaved.txt"
    target.save(str(resaved))
    _, still_removed = dataset_numbers(resaved)
    assert still_removed & pivot_numbers(resaved) == removed


def test_the_removal_mode_travels_with_the_file(tmp_path):
    """A file written under incremental removal names the mode, so a default-mode
    index loads its routing points as they were, without a distance call; the
    state of a pickle must agree with its text."""
    calls = []

    def counted(a, b):
        calls.append(1)
        return math.dist(a, b)

    rng = random.Random(5)
    index = NearestNeighborsGNAT(max_num_pts_per_leaf=4, incremental_removal=True)
    index.set_distance_function(counted)
    handles = index.add_list([[rng.random(), rng.random()] for _ in range(300)])
    path = tmp_path / "incremental.idx"
    index.save(str(path))
    before = path.read_text()
    for h in handles[:150]:
        index.remove(h)
    pivots = pivot_numbers(path)
    for n in sorted(pivots)[:5]:
        index.remove(index.handle(n))
    index.save(str(path))
    text = path.read_text().split("\n")
    assert text[10] == "incrementalRemoval: 1" and text[11] == ""
    assert "incrementalRemoval" in before

    loaded = NearestNeighborsGNAT()
    loaded.set_distance_function(counted)
    calls.clear()
    loaded.load(str(path))
    assert calls == []
    assert "incremental_removal=True" in repr(loaded)
    assert len(loaded) == len(index)
    loaded.save(str(tmp_path / "again.idx"))
    # Child tokens are addresses, which differ between saves.
    def masked(text):
        return re.sub(r"0x[0-9a-f]+", "child", text)
    assert masked((tmp_path / "again.idx").read_text()) == masked(path.read_text())

    # A default-mode index writes no mode line, and a default-mode file leaves
    # the loading index's mode as it is.
    plain = NearestNeighborsGNAT()
    plain.set_distance_function(math.dist)
    plain.add_list([[0.0, 0.0], [1.0, 1.0]])
    plain.save(str(tmp_path / "plain.idx"))
    assert "incrementalRemoval" not in (tmp_path / "plain.idx").read_text()
    keeps = NearestNeighborsGNAT(incremental_removal=True)
    keeps.load(str(tmp_path / "plain.idx"))
    assert "incremental_removal=True" in repr(keeps)

    state = list(index.__getstate__())
    state[5] = False
    with pytest.raises(ValueError):
        NearestNeighborsGNAT.__new__(NearestNeighborsGNAT).__setstate__(tuple(state))
