"""The distributed index on a real cluster of three worker processes (one
thread each): answers as one index over the same live points would, keeps
its numbering through save and load, and survives a worker killed in the
middle of a query batch, an add_list, a save or a load. The rules themselves
are tested without a cluster in test_sharded.py."""

import logging
import inspect
import math
import os
import signal
import subprocess
import sys
import threading

import numpy as np
import pytest

pytest.importorskip("distributed")
import cloudpickle  # noqa: E402
import dask  # noqa: E402
from distributed import Client, LocalCluster  # noqa: E402

from nearix._sharded import ShardedIndex  # noqa: E402
from nearix.dask import DaskEngine, DistributedIndex, ShardUnavailable  # noqa: E402

PARAMS = {"max_num_pts_per_leaf": 8, "degree": 4}
WORKERS = 3


@pytest.fixture(scope="module")
def cluster_client():
    # A killed worker's restart may take longer than the 15 s after which a
    # LocalCluster gives up on it, on a loaded machine.
    with dask.config.set({"distributed.deploy.lost-worker-timeout": "300s"}), LocalCluster(
        n_workers=WORKERS, threads_per_worker=1, processes=True, dashboard_address=None, silence_logs=logging.CRITICAL
    ) as cluster, Client(cluster) as client:
        yield client


@pytest.fixture
def client(cluster_client):
    # A test that killed a worker leaves its restart to the nanny; the tests
    # that need the third worker wait for it.
    cluster_client.wait_for_workers(2, timeout=300)
    return cluster_client


def scan(points, live, queries, k):
    """Brute force: the k smallest distances to the live points, per row."""
    live = np.array(sorted(live))
    distances = np.sqrt(((queries[:, None, :] - points[live][None, :, :]) ** 2).sum(axis=2))
    return np.sort(distances, axis=1)[:, :k]


@pytest.mark.parametrize("shards, replicas", [(2, 1), (1, 2)])
def test_answers_equal_one_index_over_the_live_points(client, shards, replicas):
    rng = np.random.default_rng(7)
    points = rng.random((700, 3))
    index = DistributedIndex(client, math.dist, shards=shards, replicas=replicas, seed=3, **PARAMS)
    numbers = np.concatenate([index.add_list(points[:333]), index.add_list(list(points[333:500]))])
    assert list(numbers) == list(range(500))
    doomed = rng.choice(500, 120, replace=False)
    removed = index.remove(np.concatenate([doomed, doomed[:5], [10_000, -1]]))
    assert list(removed) == [True] * 120 + [False] * 7
    assert list(index.add_list(points[500:])) == list(range(500, 700))
    live = set(range(700)) - set(doomed.tolist())
    assert index.size() == len(live)
    queries = np.concatenate([rng.random((40, 3)), points[:5]])
    distances, found = index.query(queries, k=7)
    assert np.allclose(distances, scan(points, live, queries, 7), rtol=0, atol=1e-12)
    assert all(math.isclose(math.dist(q, points[n]), d) for q, row, ds in zip(queries, found, distances)
               for n, d in zip(row, ds))
    within = index.query_radius(queries, 0.2)
    for q, row in zip(queries, within):
        assert sorted(row.tolist()) == sorted(n for n in live if math.dist(q, points[n]) <= 0.2)
    index.close()


def test_save_and_load_keep_numbers_and_answers(client, tmp_path):
    # Whole coordinates under the L1 distance: every coordinate and bound is a
    # whole number, which a saved file holds exactly.
    def manhattan(a, b):
        return sum(abs(x - y) for x, y in zip(a, b))

    rng = np.random.default_rng(11)
    points = np.floor(rng.random((301, 4)) * 1000)
    index = DistributedIndex(client, manhattan, shards=2, **PARAMS)
    index.add_list(points)
    index.remove([0, 1, 2, 150])
    index.save(tmp_path / "saved")

    loaded = DistributedIndex(client, lambda a, b: manhattan(a, b), shards=1, replicas=2)
    loaded.load(tmp_path / "saved")
    assert (loaded.shards, loaded.replicas, loaded.size()) == (2, 2, 297)
    queries = np.floor(rng.random((25, 4)) * 1000)
    assert np.array_equal(loaded.query(queries, k=5)[0], index.query(queries, k=5)[0])
    assert list(loaded.add_list(points[:3])) == [301, 302, 303]
    assert loaded.remove(301) is True and loaded.remove(150) is False
    assert loaded.remove(3) is True  # a loaded point
    index.close()
    loaded.close()


def test_a_failed_add_keeps_exactly_the_numbers_it_reports(client):
    def picky(a, b):
        if a[0] < 0 or b[0] < 0:
            raise KeyError("negative")
        return math.dist(a, b)

    points = np.random.default_rng(5).random((260, 2))
    index = DistributedIndex(client, picky, shards=2, replicas=2, **PARAMS)
    index.add_list(points[:50])
    bad = points[50:].copy()
    bad[106] = [-1.0, 0.0]  # number 156, on shard 0
    with pytest.raises(KeyError, match="negative") as caught:
        index.add_list(bad)
    stored = set(caught.value.stored.tolist())
    assert "add_list stored" in caught.value.__notes__[-1]
    assert stored <= set(range(50, 260))
    assert index.size() == 50 + len(stored)
    clean = [n for n in range(50, 260) if n != 156]
    distances, found = index.query(points[clean], k=1)
    for n, d, f in zip(clean, distances[:, 0], found[:, 0]):
        assert (d == 0 and f == n) if n in stored else f != n
    assert list(index.add_list(points[:1])) == [260]
    index.close()


class KillingEngine(DaskEngine):
    """Once armed, kills the process of the worker that receives the
    ``count``-th call of ``method``, right after sending it."""

    def __init__(self, client):
        super().__init__(client)
        self.client, self.method, self.count = client, None, 0
        self.killed = None

    def arm(self, method, count):
        self.pids = self.client.run(os.getpid)
        self.method, self.count = method, count

    def call(self, actor, method, *args):
        future = super().call(actor, method, *args)
        if method == self.method and self.killed is None:
            self.count -= 1
            if self.count == 0:
                self.killed = actor.worker
                os.kill(self.pids[actor.worker], signal.SIGKILL)
        return future


def run_operation(operation, index, points, tmp_path):
    if operation == "query":
        index.query(points[:300], k=3)
    elif operation == "add_list":
        index.add_list(points[600:])
    elif operation == "save":
        index.save(tmp_path / "saved")
    elif operation == "load":
        index.load(tmp_path / "before")


@pytest.mark.parametrize("replicas", [2, 1])
@pytest.mark.parametrize("operation", ["query", "add_list", "save", "load"])
def test_a_worker_killed_mid_operation(client, tmp_path, replicas, operation):
    if replicas == 2:
        client.wait_for_workers(WORKERS, timeout=300)  # a spare for the rebuilds
    points = np.random.default_rng(3).random((800, 3))
    engine = KillingEngine(client)
    index = ShardedIndex(engine, math.dist, shards=2, replicas=replicas, call_seconds=0.02, **PARAMS)
    index.add_list(points[:600])
    index.save(tmp_path / "before")
    engine.arm({"add_list": "add", "query": "query", "save": "save", "load": "load"}[operation], 2)
    live = set(range(800 if operation == "add_list" else 600))
    queries = points[-40:] + 0.01
    if replicas == 1 and operation != "load":
        # The shard of the killed worker is gone: named, and not counted.
        with pytest.raises(ShardUnavailable, match="lost every replica") as caught:
            run_operation(operation, index, points, tmp_path)
        assert engine.killed is not None
        (lost,) = caught.value.shards
        assert index.lost_shards == [lost]
        unavailable = set(index.unavailable_numbers().tolist())
        assert {n for n in live if n % 2 == lost} <= unavailable <= {n for n in live if n % 2 == lost}
        assert index.size() == len(live) - len(unavailable)
        with pytest.raises(ShardUnavailable):
            index.query(queries, k=1)
        index.load(tmp_path / "before")  # a save brings the points back
        live = set(range(600))
    else:
        # Nothing is lost and no call fails: a load starts the lost actor
        # again elsewhere, other calls go to the surviving replica.
        run_operation(operation, index, points, tmp_path)
        assert engine.killed is not None
        if operation == "save":
            index.load(tmp_path / "saved")
    assert index.lost_shards == [] and index.size() == len(live)
    distances, found = index.query(queries, k=5)
    assert np.allclose(distances, scan(points, live, queries, 5), rtol=0, atol=1e-12)
    assert set(found.reshape(-1).tolist()) <= live
    # Back to full strength, on distinct live workers.
    for workers in index.placement:
        assert len(workers) == replicas == len(set(workers))
        assert set(workers) <= set(engine.workers())
    index.close()


def test_argument_errors(client):
    with pytest.raises(ValueError, match="replicas=4"):
        DistributedIndex(client, math.dist, replicas=4)
    with pytest.raises(ValueError, match="shards"):
        DistributedIndex(client, math.dist, shards=0)


class TwoArgs(Exception):
    """An error that pickles but cannot be made again from its pickle."""

    def __init__(self, what, where):
        super().__init__(f"{what} at {where}")


CLIENT = os.getpid()  # travels by value, as the client's


def _rebuilt_on_a_worker_only(text):
    if os.getpid() == CLIENT:
        raise ValueError("not in the client")
    return WorkerOnly(text)


class WorkerOnly(Exception):
    """An error that unpickles on a worker and not in the client."""

    def __reduce__(self):
        return _rebuilt_on_a_worker_only, (str(self),)


def failing_metric(error, *args):
    def metric(a, b):
        if a[0] < 0 or b[0] < 0:
            raise error(*args)
        return math.dist(a, b)

    return metric


# The workers may not import this module: its classes travel by value.
cloudpickle.register_pickle_by_value(sys.modules[__name__])


UNPICKLABLE_ROW = [0.5, threading.Lock()]


@pytest.mark.parametrize("replicas", [1, 2])
@pytest.mark.parametrize(
    "error, row, raised, match",
    [
        ((KeyError, "negative"), [-1.0, 0.0], KeyError, "negative"),
        # As itself where it unpickles after all, else as a RuntimeError.
        ((TwoArgs, "negative", 3), [-1.0, 0.0], Exception, "negative at 3"),
        ((WorkerOnly, "negative"), [-1.0, 0.0], RuntimeError, "cannot be read here"),
        ((KeyError,), UNPICKLABLE_ROW, TypeError, "row 7 cannot be sent"),
    ],
    ids=["plain", "does not unpickle", "unpickles on workers only", "row does not pickle"],
)
@pytest.mark.parametrize("operation", ["query", "add_list"])
def test_a_call_that_fails_loses_no_actor(client, replicas, error, row, raised, match, operation):
    """Only an unreachable worker is lost: a metric's error or a row that
    cannot be sent reaches the caller, and every actor keeps its points."""
    client.wait_for_workers(2, timeout=300)
    points = np.random.default_rng(9).random((200, 2))
    index = DistributedIndex(client, failing_metric(*error), shards=2, replicas=replicas, **PARAMS)
    index.add_list(points)
    placement = index.placement
    rows = [list(p) for p in points[:20]]
    rows[7] = row
    with pytest.raises(raised, match=match) as caught:
        if operation == "query":
            index.query(rows, k=3)
        else:
            index.add_list(rows)
    assert index.placement == placement and index.lost_shards == []
    stored = getattr(caught.value, "stored", np.empty(0, dtype=np.int64))
    assert 207 not in stored and set(stored.tolist()) <= set(range(200, 220))
    assert index.size() == 200 + len(stored)
    distances, found = index.query(points[:10] + 1e-3, k=1)
    assert np.allclose(distances, scan(points, set(range(200)), points[:10] + 1e-3, 1))
    index.close()


def test_the_parts_of_distributed_that_the_engine_rests_on(client):
    """DaskEngine calls actors through pieces of distributed that its
    documentation does not promise: this fails when one of them is gone."""
    from distributed import core

    assert {"comm", "reply", "serializers", "deserializers"} <= set(inspect.signature(core.send_recv).parameters)
    assert {"connect", "reuse", "start", "close"} <= set(dir(core.ConnectionPool))

    def handlers(dask_worker):
        return {
            name: sorted(inspect.signature(dask_worker.handlers[name]).parameters)
            for name in ("actor_execute", "actor_attribute")
            if name in dask_worker.handlers
        }

    for found in client.run(handlers).values():
        assert found == {
            "actor_execute": ["actor", "args", "function", "kwargs"],
            "actor_attribute": ["actor", "attribute"],
        }


STOPPED_WORKER = """
import logging, math, os, signal, sys
import numpy as np
from distributed import Client, LocalCluster
from nearix.dask import DistributedIndex, ShardUnavailable


def main():
    points = np.random.default_rng(4).random((2000, 3))
    queries = points[:300] + 1e-3
    with LocalCluster(n_workers=3, threads_per_worker=1, processes=True, dashboard_address=None,
                      silence_logs=logging.CRITICAL) as cluster, Client(cluster) as client:
        pids = client.run(os.getpid)
        stopped = []

        def stop(worker):
            os.kill(pids[worker], signal.SIGSTOP)
            stopped.append(worker)

        try:
            # Two replicas: the stopped one is dropped, the batch is answered by
            # the other, and the shard is whole again elsewhere.
            index = DistributedIndex(client, math.dist, replicas=2, call_timeout=3, call_seconds=0.02)
            index.add_list(points)
            expected = index.query(queries, k=3)[0]
            victim = index.placement[0][0]
            stop(victim)
            assert np.array_equal(index.query(queries, k=3)[0], expected)
            assert len(index.placement[0]) == 2 and victim not in index.placement[0], index.placement
            os.kill(pids[victim], signal.SIGCONT)
            # One replica: the call fails with the shard named, at once.
            alone = DistributedIndex(client, math.dist, call_timeout=3, call_seconds=0.02)
            alone.add_list(points[:200])
            stop(alone.placement[0][0])
            try:
                alone.query(queries, k=3)
            except ShardUnavailable as error:
                assert "did not answer query within call_timeout=3" in str(error.__cause__), error.__cause__
            else:
                sys.exit("no error")
        finally:
            for worker in stopped:
                os.kill(pids[worker], signal.SIGCONT)
    print("answered")


if __name__ == "__main__":  # the workers' processes import this file
    main()
"""


def test_a_stopped_worker_does_not_hold_calls_past_the_call_timeout(tmp_path):
    """Without call_timeout a stopped worker holds every call for the
    cluster's worker time-out (minutes); the child fails on its time-out."""
    script = tmp_path / "stopped_worker.py"
    script.write_text(STOPPED_WORKER)
    done = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, timeout=240)
    assert done.returncode == 0 and done.stdout.strip().endswith("answered"), done.stderr[-3000:]
