"""The opt-in incremental removal mode, and that both modes stay exact."""

import math
import random
import re
import subprocess
import sys
import textwrap
from collections import deque

import numpy as np
import pytest

import _nearix
from _nearix import NearestNeighborsGNAT
from text_state import text_state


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

    state = list(text_state(index))
    state[5] = False
    with pytest.raises(ValueError):
        NearestNeighborsGNAT.__new__(NearestNeighborsGNAT).__setstate__(tuple(state))


# --- Routing roots, caches of hundreds, drains ----------------------------------

def breadth_first_pivots(text):
    """The pivot numbers of a saved tree, root first, then level by level (the
    file lists the nodes in pre-order, each with its children's addresses)."""
    lines = text.split("\n")
    records = [(int(lines[i + 6][2:]), len(lines[i + 8][2:].split())) for i, line in enumerate(lines) if line == "N: "]
    children = [[] for _ in records]
    open_parents = []  # [node, children still to come]
    for i, (_, count) in enumerate(records):
        if open_parents:
            parent = open_parents[-1]
            children[parent[0]].append(i)
            parent[1] -= 1
            if parent[1] == 0:
                open_parents.pop()
        if count:
            open_parents.append([i, count])
    order, queue = [], deque([0] if records else [])
    while queue:
        node = queue.popleft()
        order.append(node)
        queue.extend(children[node])
    return [records[node][0] for node in order], children[0] if records else []


def routing_state(index):
    """(live pivot numbers breadth first, whether the root is routing, whether
    its children are all routing too), read from the index's own file text."""
    text = text_state(index)[1].decode()
    pivots, root_children = breadth_first_pivots(text)
    _, removed = dataset_numbers_of(text)
    root_routing = bool(pivots) and pivots[0] in removed
    children_routing = root_routing and bool(root_children) and all(pivots[k] in removed for k in range(1, 1 + len(root_children)))
    return [n for n in pivots if n not in removed], root_routing, children_routing


def dataset_numbers_of(text):
    lines = text.split("\n")
    dataset = lines[lines.index("Dataset:") + 1:lines.index("Removed:") - 1]
    removed = lines[lines.index("Removed:") + 1:lines.index("Tree:") - 1]
    return {int(n) for n in dataset[0::2]}, {int(n) for n in removed}


def check_against_brute_force(index, live, rng):
    """Every kind of query from a random point, and a radius with a live point
    on its boundary, against a scan of the live points."""
    numbers = np.array(sorted(live), dtype=np.int64)
    coords = np.array([live[n][1] for n in numbers]).reshape(-1, 2)
    q = rng.random(2)
    d = np.sqrt(((coords - q) ** 2).sum(axis=1))
    order = np.argsort(d, kind="stable")
    assert index.size() == len(live)
    if not live:
        with pytest.raises(RuntimeError, match="No nearest neighbor found."):
            index.nearest(q)
        assert index.nearest_k(q, 3) == ([], [])
        return
    number, _ = index.nearest(q)
    assert d[np.searchsorted(numbers, number)] == d[order[0]]
    k = int(rng.integers(1, 9))
    got, _ = index.nearest_k(q, k)
    assert [d[np.searchsorted(numbers, n)] for n in got] == list(d[order[:k]])
    kk = min(k, len(live))
    distances, _ = index.query(np.vstack([q, rng.random(2)]), k=kk)
    assert list(distances[0]) == list(d[order[:kk]])
    r = d[int(rng.integers(len(d)))]
    got, _ = index.nearest_r(q, r)
    assert sorted(got) == sorted(numbers[d <= r].tolist())
    number, _ = index.nearest(live[int(numbers[int(rng.integers(len(numbers)))])][1])
    assert number in live


WORKLOADS = {
    # Add one, remove the oldest: pivots age out like any point.
    "sliding_window": (dict(degree=2, min_degree=1, max_degree=3, max_num_pts_per_leaf=4), 150, 500, "oldest"),
    # The root's pivot, then its children's, read from the tree as it stands.
    "pivots_first": (dict(degree=3, min_degree=2, max_degree=5, max_num_pts_per_leaf=3), 200, 200, "pivot"),
    # Pivots first down to empty, refill, then oldest first down to empty.
    "drain_and_refill": (dict(degree=2, min_degree=1, max_degree=3, max_num_pts_per_leaf=4), 60, 300, "drain"),
}


@pytest.mark.parametrize("incremental", [False, True])
@pytest.mark.parametrize("workload", sorted(WORKLOADS))
@pytest.mark.parametrize("seed", range(2))
def test_removal_workloads_agree_with_brute_force_after_every_step(workload, incremental, seed):
    params, size, steps, victim = WORKLOADS[workload]
    rng = np.random.default_rng(seed)
    index = NearestNeighborsGNAT(**params, removed_cache_size=int(rng.integers(200, 501)), incremental_removal=incremental)
    index.set_seed(seed)
    index.set_distance_function(_nearix.metrics.euclidean)
    live = {}  # number -> (handle, coordinates), oldest first
    next_number = 0

    def add(rows):
        nonlocal next_number
        handles = [index.add(rows[0])] if len(rows) == 1 else index.add_list(rows)
        for h, p in zip(handles, rows):
            live[next_number] = (h, p.tolist())
            next_number += 1

    add(rng.random((size, 2)))
    pivots_first = victim != "oldest"
    drains = reached_root = reached_children = 0
    for step in range(steps):
        if victim == "drain" and not live:
            if drains % 2:
                for row in rng.random((size, 2)):
                    add(row[None])
            else:
                add(rng.random((size, 2)))
            pivots_first = not pivots_first
        else:
            if victim != "drain":
                add(rng.random((1, 2)))
            pivots = routing_state(index)[0] if pivots_first else []
            gone = pivots[0] if pivots else next(iter(live))
            assert index.remove(live.pop(gone)[0]) is True
            drains += not live
        _, root_routing, children_routing = routing_state(index)
        reached_root += root_routing
        reached_children += children_routing
        check_against_brute_force(index, live, rng)
    # The script must keep reaching the states it is here for: routing roots
    # with routing children under incremental removal, none in the default mode.
    if incremental:
        assert reached_root > 0
        if victim != "oldest":
            assert reached_children > 0
    else:
        assert reached_root == 0
    if victim == "drain":
        assert drains >= 2


def run_child(code):
    """Runs code in a fresh interpreter, so that a crash fails the test
    instead of ending the test run."""
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=600)


CHILD_CHECK = """
    import numpy as np, _nearix

    def check(index, live, q):
        coords = np.array(list(live.values()))
        d = np.sqrt(((coords - q) ** 2).sum(axis=1))
        numbers = list(live)
        best = index.nearest(q)[0]
        assert d[numbers.index(best)] == d.min(), (best, d.min())
        got = index.nearest_k(q, 5)[0]
        assert [d[numbers.index(n)] for n in got] == sorted(d)[:5]
        distances, _ = index.query(q[None], k=5)
        assert list(distances[0]) == sorted(d)[:5]
        assert sorted(index.nearest_r(q, 0.1)[0]) == sorted(n for n, x in zip(numbers, d) if x <= 0.1)
"""


def test_sliding_window_whose_root_and_children_become_routing_does_not_crash():
    """Once the root's pivot and its children's have aged out, the first
    pivots every search measures are routing points."""
    result = run_child(CHILD_CHECK + """
    rng = np.random.default_rng(3)
    index = _nearix.NearestNeighborsGNAT(degree=2, incremental_removal=True)
    index.set_distance_function(_nearix.metrics.euclidean)
    index.set_seed(3)
    rows = rng.random((300, 2))
    live = dict(zip(range(300), rows))
    window = list(index.add_list(rows))
    for step in range(3000):
        row = rng.random(2)
        window.append(index.add(row))
        live[300 + step] = row
        index.remove(window.pop(0))
        del live[step]
        if step % 10 == 0:
            check(index, live, rng.random(2))
    print("done")
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout == "done\n"


def test_routing_root_and_children_with_default_parameters_do_not_crash():
    """The root's pivot and its eight children's removed: no answer is held
    when the first prune reads the reach."""
    setup = """
    rng = np.random.default_rng(0)
    index = _nearix.NearestNeighborsGNAT(incremental_removal=True)
    index.set_distance_function(_nearix.metrics.euclidean)
    rows = rng.random((2000, 2))
    handles = index.add_list(rows)
    live = dict(zip(range(2000), rows))
    """
    scope = {}
    exec(textwrap.dedent(CHILD_CHECK + setup), scope)
    victims = breadth_first_pivots(text_state(scope["index"])[1].decode())[0][:9]
    result = run_child(CHILD_CHECK + setup + f"""
    for n in {victims}:
        assert index.remove(handles[n])
        del live[n]
    for _ in range(20):
        check(index, live, rng.random(2))
    print("done")
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout == "done\n"
