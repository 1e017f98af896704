"""Compiled work without the interpreter lock, and batch queries on several
threads (`workers`): answers against brute force, reproducibility, errors,
Ctrl-C, and what other threads may do meanwhile."""

import ctypes
import math
import os
import subprocess
import threading
import time

import numpy as np
import pytest

from _nearix import NearestNeighborsGNAT, Vector, metrics
from child_process import run_in_child

WORKERS = [1, 2, -1]
DOUBLES = ctypes.POINTER(ctypes.c_double)
SIGNATURE = ctypes.CFUNCTYPE(ctypes.c_double, DOUBLES, ctypes.c_ssize_t, DOUBLES, ctypes.c_ssize_t)


def grid_index(incremental, metric=metrics.euclidean, n=1500, seed=4):
    """Points on a small integer grid (many ties, exact sums), a third removed."""
    rng = np.random.default_rng(seed)
    X = rng.integers(0, 7, (n, 3)).astype(float)
    index = NearestNeighborsGNAT(max_num_pts_per_leaf=6, incremental_removal=incremental, removed_cache_size=200)
    index.set_seed(seed)
    index.set_distance_function(metric)
    handles = index.add_list(X)
    live = np.ones(n, bool)
    for i in rng.permutation(n)[: n // 3]:
        assert index.remove(handles[i])
        live[i] = False
    return index, X, live


def brute(X, live, q):
    d = np.sqrt(((X - q) ** 2).sum(axis=1))
    d[~live] = np.inf
    return d


def assert_k_answers(X, live, Q, k, distances, numbers):
    for q, dist, num in zip(Q, distances, numbers):
        d = brute(X, live, q)
        expected = np.sort(d)[:k]
        assert np.array_equal(dist, expected)
        assert np.array_equal(d[num], dist)  # each number sits at its distance
        assert len(set(num.tolist())) == k
        # Below the k-th distance the numbers are forced; at it, any of the tied.
        kth = expected[-1]
        assert set(num[dist < kth].tolist()) == set(np.flatnonzero(d < kth).tolist())


def assert_radius_answers(X, live, Q, r, numbers, distances):
    for q, num, dist in zip(Q, numbers, distances):
        d = brute(X, live, q)
        within = np.flatnonzero(d <= r)
        assert sorted(num.tolist()) == sorted(within.tolist())
        assert np.array_equal(dist, d[num])
        assert np.all(np.diff(dist) >= 0)


@pytest.mark.parametrize("incremental", [False, True], ids=["lazy", "incremental"])
@pytest.mark.parametrize("workers", WORKERS)
def test_answers_equal_brute_force(incremental, workers):
    index, X, live = grid_index(incremental)
    Q = np.random.default_rng(9).integers(0, 7, (300, 3)).astype(float)
    distances, numbers = index.query(Q, k=7, workers=workers)
    assert_k_answers(X, live, Q, 7, distances, numbers)
    radius_numbers, radius_distances = index.query_radius(Q, 1.5, return_distance=True, workers=workers)
    assert_radius_answers(X, live, Q, 1.5, radius_numbers, radius_distances)


def test_more_workers_than_one_agree_with_each_other_and_leave_the_same_index(tmp_path):
    # Without ties: among equal distances the order follows where the points
    # sit in memory, which differs from one index to another.
    rng = np.random.default_rng(2)
    X, Q = rng.random((1500, 3)), rng.random((500, 3))
    results, files = [], []
    for workers in (2, 3, 7):
        index = NearestNeighborsGNAT(max_num_pts_per_leaf=6, incremental_removal=True)
        index.set_seed(1)
        index.set_distance_function(metrics.euclidean)
        handles = index.add_list(X)
        for h in handles[::3]:
            index.remove(h)
        results.append(index.query(Q, k=5, workers=workers))
        path = tmp_path / f"w{workers}.txt"
        index.save(path)  # carries the rotating start the batch left
        files.append([line for line in path.read_text().splitlines() if line.startswith("offset: ")])
    for d, n in results[1:]:
        assert np.array_equal(d, results[0][0]) and np.array_equal(n, results[0][1])
    assert files[0] and all(f == files[0] for f in files)


@pytest.mark.parametrize("rows", [3, 6, 40])
def test_rows_run_by_the_caller_or_by_workers_make_the_same_calls(tmp_path, rows):
    """A batch too small for threads runs on the calling thread; a slow metric
    makes the same batch start threads. Each row's calls, the answers and the
    rotating start left behind are the same either way."""
    rng = np.random.default_rng(6)
    X, Q = rng.random((200, 2)), rng.random((rows, 2))
    runs = []
    for pause in (0.0, 0.0005):
        lock, calls, threads = threading.Lock(), {}, set()

        @SIGNATURE
        def metric(a, la, b, lb, calls=calls, threads=threads, lock=lock, pause=pause):
            if pause:
                time.sleep(pause)
            with lock:
                calls.setdefault(tuple(a[:la]), []).append(tuple(b[:lb]))
                threads.add(threading.get_ident())
            return math.dist(a[:la], b[:lb])

        index = NearestNeighborsGNAT(max_num_pts_per_leaf=6)
        index.set_seed(3)
        index.set_distance_function(metric)
        index.add_list(X)
        calls.clear()
        threads.clear()
        answer = index.query(Q, k=3, workers=4)
        index.save(tmp_path / "index.txt")
        offset = [line for line in (tmp_path / "index.txt").read_text().splitlines() if line.startswith("offset: ")]
        runs.append((answer, calls, offset, len(threads)))
    (cheap, cheap_calls, cheap_offset, _), (slow, slow_calls, slow_offset, slow_threads) = runs
    assert slow_threads > 1  # the slow batch did start workers
    assert np.array_equal(cheap[0], slow[0]) and np.array_equal(cheap[1], slow[1])
    assert cheap_calls == slow_calls
    assert cheap_offset == slow_offset


def test_index_stays_exact_after_a_parallel_batch(tmp_path):
    index, X, live = grid_index(False)
    Q = np.random.default_rng(3).integers(0, 7, (200, 3)).astype(float)
    index.query(Q, k=4, workers=2)
    index.save(tmp_path / "after.txt")
    loaded = NearestNeighborsGNAT(max_num_pts_per_leaf=6)
    loaded.set_distance_function(metrics.euclidean)
    loaded.load(tmp_path / "after.txt")
    for i in (index, loaded):
        assert_k_answers(X, live, Q, 4, *i.query(Q, k=4))


def test_python_metric_ignores_workers():
    """Calls need the lock: the rows run one after another, as with workers=1."""
    calls = {1: [], 2: []}
    for workers, log in calls.items():
        def metric(a, b, log=log):
            log.append((tuple(a), tuple(b)))
            return math.dist(a, b)

        index, X, live = grid_index(False, metric=metric, n=300)
        log.clear()
        Q = np.random.default_rng(1).integers(0, 7, (20, 3)).astype(float)
        answer = index.query(Q, k=3, workers=workers)
        assert_k_answers(X, live, Q, 3, *answer)
    assert calls[1] == calls[2]


def test_levenshtein_keeps_scratch_state_per_thread():
    rng = np.random.default_rng(6)
    words = [rng.integers(0, 3, rng.integers(1, 12)).astype(float) for _ in range(800)]
    index = NearestNeighborsGNAT()
    index.set_distance_function(metrics.levenshtein)
    index.add_list(words)
    queries = [rng.integers(0, 3, rng.integers(1, 12)).astype(float) for _ in range(300)]
    serial = index.query(queries, k=5)[0]
    assert np.array_equal(index.query(queries, k=5, workers=4)[0], serial)


@pytest.mark.parametrize("workers", [0, -2, -100])
def test_workers_must_be_minus_one_or_positive(index, workers):
    index.set_distance_function(metrics.euclidean)
    index.add_list([[0.0], [1.0]])
    for call in (lambda: index.query([[0.5]], workers=workers), lambda: index.query_radius([[0.5]], 1.0, workers=workers)):
        with pytest.raises(ValueError, match=f"workers must be -1 .* got {workers}"):
            call()


def test_a_failing_row_raises_on_the_caller_and_leaves_the_index_usable(index):
    index.set_distance_function(metrics.euclidean)
    index.add_list(np.random.default_rng(0).random((2000, 4)))
    rows = [[0.5] * 4] * 300 + [[0.5] * 3] + [[0.5] * 4] * 300
    with pytest.raises(ValueError, match="equal length, got lengths 3 and 4"):
        index.query(rows, k=3, workers=2)
    assert index.query([[0.5] * 4], k=3, workers=2)[0].shape == (1, 3)


# --- other threads meanwhile ------------------------------------------------------

def progress_of_a_counter_during(operation):
    """Iterations a second Python thread makes while `operation` runs here."""
    started, stop = threading.Event(), threading.Event()
    count = [0]

    def count_up():
        started.set()
        while not stop.is_set():
            count[0] += 1

    thread = threading.Thread(target=count_up)
    thread.start()
    started.wait()
    before = count[0]
    operation()
    during = count[0] - before
    stop.set()
    thread.join()
    return during


@pytest.mark.parametrize("what", ["query", "add_list"])
def test_another_thread_runs_during_a_compiled_operation(what):
    rng = np.random.default_rng(8)
    X = rng.random((60_000, 8))
    index = NearestNeighborsGNAT()
    index.set_distance_function(metrics.euclidean)
    if what == "query":
        index.add_list(X)
        operation = lambda: index.query(rng.random((20_000, 8)), k=10)  # noqa: E731
    else:
        operation = lambda: index.add_list(X)  # noqa: E731
    # Holding the lock, the op would leave the counter a handful of steps.
    assert progress_of_a_counter_during(operation) > 10_000


def test_another_thread_runs_during_remove_numbers_under_a_compiled_metric():
    rng = np.random.default_rng(8)
    index = NearestNeighborsGNAT(removed_cache_size=10**6)
    index.set_distance_function(metrics.euclidean)
    index.add_list(rng.random((20_000, 8)))
    numbers = rng.permutation(20_000)[:500]
    # Holding the lock, the batch leaves the counter only the few milliseconds
    # before it takes the lock back (about 10^5 steps); without it, the whole
    # batch (about 10^7).
    assert progress_of_a_counter_during(lambda: index.remove_numbers(numbers)) > 1_000_000


def test_calls_from_other_threads_wait_for_the_running_operation():
    """Another thread's queries wait on the guard, and its changes to a stored
    point wait until no operation reads points: no torn read, no crash."""
    rng = np.random.default_rng(5)
    words = [rng.integers(0, 3, rng.integers(1, 9)).astype(float) for _ in range(3000)]
    index = NearestNeighborsGNAT()
    index.set_distance_function(metrics.levenshtein)  # measures points of any length
    handles = index.add_list(words)
    queries = [rng.integers(0, 3, 8).astype(float) for _ in range(3000)]
    errors = []

    def other():
        try:
            for _ in range(30):
                index.query(queries[:5], k=2)
                h = handles[0]
                h.push_back(2.0)
                h.clear()
                for x in words[0]:
                    h.push_back(x)
        except Exception as e:  # noqa: BLE001
            errors.append(e)

    thread = threading.Thread(target=other)
    thread.start()
    for _ in range(3):
        index.query(queries, k=3, workers=2)
    thread.join()
    assert errors == []
    for q in queries[:10]:
        expected = sorted(metrics.levenshtein(q, w) for w in words)[:3]
        assert index.query([q], k=3)[0][0].tolist() == expected


WRITES_BESIDE_QUERIES_BACK_TO_BACK = """
    import threading
    import numpy as np
    from _nearix import NearestNeighborsGNAT, Vector, metrics

    rng = np.random.default_rng(1)
    X, Q = rng.random((20_000, 8)), rng.random((400, 8))

    def built():
        index = NearestNeighborsGNAT()
        index.set_distance_function(metrics.euclidean)
        return index, index.add_list(X)

    queried = [built()[0] for _ in range(3)]
    _, handles = built()
    stop = threading.Event()
    started = threading.Barrier(4)

    def query_back_to_back(index):
        started.wait()
        while not stop.is_set():
            index.query(Q, k=5)

    def write():
        fresh, stored = Vector(), handles[0]
        for _ in range(20):
            fresh.push_back(1.0)
            fresh.clear()
            stored.push_back(1.0)
            stored.clear()

    threads = [threading.Thread(target=query_back_to_back, args=(index,)) for index in queried]
    for thread in threads:
        thread.start()
    started.wait()
    writer = threading.Thread(target=write)
    writer.start()
    writer.join()
    stop.set()
    for thread in threads:
        thread.join()
    print("done")
"""


def test_vector_writes_get_in_between_lock_free_queries_running_back_to_back():
    """Three threads query three indexes without the interpreter lock, one
    batch after another, so that some operation reads points at every moment:
    a change of a stored point still gets in, and one of a point no index
    holds waits for nothing."""
    assert run_in_child(WRITES_BESIDE_QUERIES_BACK_TO_BACK) == ["done"]


def test_a_compiled_callback_may_change_a_vector_no_index_holds(index):
    outcomes = []
    stored = []

    @SIGNATURE
    def metric(a, la, b, lb):
        if stored and not outcomes:
            fresh = Vector()
            fresh.push_back(1.0)
            outcomes.append(list(fresh))
            try:
                stored[0].push_back(1.0)
            except RuntimeError as e:
                outcomes.append(str(e))
        return math.dist(a[:la], b[:lb])

    index.set_distance_function(metric)
    stored.extend(index.add_list(np.random.default_rng(4).random((300, 2))))
    index.query(np.random.default_rng(5).random((4, 2)), k=2)
    assert outcomes == [[1.0], "The index is busy with an operation in progress."]
    assert len(stored[0]) == 2


def test_a_compiled_callback_into_the_same_index_is_refused_on_every_thread(index):
    """A ctypes callback runs Python from the caller's thread and from workers."""
    refused, allowed = [], []

    @SIGNATURE
    def metric(a, la, b, lb):
        try:
            index.size()
            allowed.append(threading.get_ident())
        except RuntimeError as e:
            assert "busy" in str(e)
            refused.append(threading.get_ident())
        return math.dist(a[:la], b[:lb])

    index.set_distance_function(metric)
    index.add_list(np.random.default_rng(4).random((300, 2)))
    refused.clear()
    index.query(np.random.default_rng(5).random((64, 2)), k=2, workers=3)
    assert allowed == []
    # The caller runs the leading rows itself, until the batch shows it pays
    # for threads; workers take the rest.
    assert set(refused) - {threading.get_ident()}


# --- Ctrl-C -----------------------------------------------------------------------

def test_ctrl_c_stops_a_parallel_batch_and_leaves_the_index_exact():
    if threading.current_thread() is not threading.main_thread():
        pytest.skip("signal handlers run in the main thread only")
    rng = np.random.default_rng(0)
    words = [rng.integers(0, 4, 30).astype(float) for _ in range(2000)]
    index = NearestNeighborsGNAT()
    index.set_distance_function(metrics.levenshtein)
    index.add_list(words)
    queries = [rng.integers(0, 4, 3000).astype(float) for _ in range(400)]
    sender = subprocess.Popen(["sh", "-c", f"sleep 0.3; kill -INT {os.getpid()}"])
    try:
        with pytest.raises(KeyboardInterrupt):
            index.query(queries, k=3, workers=2)
    finally:
        sender.kill()
        sender.wait()
    probe = [np.array(w) for w in words[:50]]
    distances, numbers = index.query(probe, k=1, workers=2)
    assert np.all(distances == 0)
    assert np.array_equal(numbers[:, 0], np.arange(50))
