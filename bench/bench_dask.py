"""nearix.dask on local clusters of worker processes (one thread each):

1. Throughput: one batch of k-nearest queries against one index in this
   process, one worker holding the whole index, S = 1 shard with R = 2
   replicas, and S = 2 shards with R = 1, under a Python metric
   (math.dist), on two workers. Every configuration's answers are checked
   against the local index's.
2. Failover: S = 2, R = 2 on three workers; a worker is killed (SIGKILL)
   while a query batch runs. The batch still answers exactly; its extra time
   over the same batch undisturbed is the cost of the failover (noticing
   the loss, re-running the lost slices, rebuilding the lost replicas from
   the survivors' state on the spare worker).
3. A long batch: 1,000,000 rows under a compiled metric on two workers with
   Dask's default heartbeat settings; no worker may be lost or restarted.
4. Scale-out: S = 1, R = 2 on two workers against one local index, with a
   Python metric (math.dist), on batches of 2,000 and 20,000 rows; beside
   them two forked processes that each answer half the batch from a copy of
   the local index (what two processes of this machine give at all), and
   where the time goes: the distance calls per row of the local index and
   of the shards, and the CPU seconds of the client and of each worker.
   The rounds alternate between configurations, so that a slow spell of
   the machine falls on all of them alike; the best round counts.
5. Compiled: S = 1, R = 2 under metrics.euclidean, each shard's search on
   one thread and on two (``workers``), against one index with workers=1
   and 2 (N = 100,000, 20,000 rows).

    .venv/bin/python bench/bench_dask.py            # N = 100,000, 2,000 queries; 1,000,000 rows
    .venv/bin/python bench/bench_dask.py --quick    # N = 10,000, 200 queries; 100,000 rows
    .venv/bin/python bench/bench_dask.py --only scale-out   # N = 10,000; 2,000 and 20,000 rows
"""

import argparse
import logging
import math
import multiprocessing
import os
import resource
import signal
import statistics
import threading
import time

import numpy as np
from distributed import Client, LocalCluster

from bench_timing import best_of
from nearix import NearestNeighborsGNAT, metrics
from nearix.dask import DistributedIndex

D = 8
K = 10
SEED = 20240601
CONFIGS = [(1, 1, "1 worker, whole index"), (1, 2, "S=1, R=2"), (2, 1, "S=2, R=1")]


def cluster(workers):
    return LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                        dashboard_address=None, silence_logs=logging.CRITICAL)


def throughput(points, queries, repeats):
    index = NearestNeighborsGNAT()
    index.set_distance_function(math.dist)
    index.add_list(points)
    local, (reference, _) = best_of(lambda: index.query(queries, k=K), rounds=1)
    figures = []
    with cluster(2) as local_cluster, Client(local_cluster) as client:
        for shards, replicas, label in CONFIGS:
            index = DistributedIndex(client, math.dist, shards=shards, replicas=replicas, seed=SEED)
            build, _ = best_of(lambda index=index: index.add_list(points), rounds=1)
            batch, (distances, _) = best_of(lambda index=index: index.query(queries, k=K), rounds=repeats)
            assert np.array_equal(distances, reference), f"{label}: other distances than one index"
            # One row per batch: what a batch costs beyond its rows' searches
            # (sending it to every actor, waiting, merging), plus one search.
            one_row = statistics.median(best_of(lambda index=index: index.query(queries[:1], k=K), rounds=1)[0] for _ in range(30))
            figures.append((label, build, batch, one_row))
            index.close()

    rows = len(queries)
    base = figures[0][2]
    print()
    print("| configuration | build s | batch s | queries/s | × one local index | × 1 worker | 1-row batch ms |")
    print("|---|---:|---:|---:|---:|---:|---:|")
    print(f"| one index in this process, no Dask | — | {local:.2f} | {rows / local:,.0f} | 1.00 | {base / local:.2f} | — |")
    for label, build, batch, one_row in figures:
        print(f"| {label} | {build:.2f} | {batch:.2f} | {rows / batch:,.0f} | {local / batch:.2f} | "
              f"{base / batch:.2f} | {one_row * 1e3:.1f} |")
    local_row = local / rows
    print()
    print(f"One row's search in this process: {local_row * 1e3:.2f} ms; the 1-row batch's excess over it is the "
          "fan-out's overhead per batch (a round trip to every actor and the merge).")
    for label, _, _, one_row in figures:
        print(f"  {label}: {max(one_row - local_row, 0) * 1e3:.1f} ms per batch")


def failover(points, queries):
    with cluster(3) as local_cluster, Client(local_cluster) as client:
        index = DistributedIndex(client, math.dist, shards=2, replicas=2, seed=SEED)
        index.add_list(points)
        clean, (reference, _) = best_of(lambda: index.query(queries, k=K), rounds=1)
        victim = index.placement[0][0]
        pid = client.run(os.getpid, workers=[victim])[victim]
        # Kill the worker a third of the way into the batch (by the clean
        # batch's time), while its slices are running.
        timer = threading.Timer(clean / 3, os.kill, (pid, signal.SIGKILL))
        start = time.perf_counter()
        timer.start()
        distances, _ = index.query(queries, k=K)
        hit = time.perf_counter() - start
        timer.join()
        assert np.array_equal(distances, reference), "answers changed with the failover"
        assert victim not in index._engine.workers(), "the worker was not lost"
        whole = all(len(workers) == 2 and victim not in workers for workers in index.placement)
        again, _ = best_of(lambda: index.query(queries, k=K), rounds=1)
        index.close()
    print()
    print(f"Failover: S=2, R=2 on 3 workers, N={len(points):,}, {len(queries):,} rows, math.dist; a worker killed "
          f"{clean / 3:.2f} s into the batch")
    print("| batch | s |")
    print("|---|---:|")
    print(f"| undisturbed | {clean:.2f} |")
    print(f"| a worker killed during it (answers unchanged) | {hit:.2f} |")
    print(f"| the next batch | {again:.2f} |")
    print(f"Failover cost: {hit - clean:.2f} s (replicas whole again by the batch's end: {whole})")


def long_batch(rows):
    rng = np.random.default_rng(SEED)
    points = rng.random((10_000, D))
    queries = rng.random((rows, D))
    with cluster(2) as local_cluster, Client(local_cluster) as client:
        before = sorted(client.scheduler_info()["workers"])
        index = DistributedIndex(client, metrics.euclidean, shards=1, replicas=2, seed=SEED)
        index.add_list(points)
        batch, (distances, _) = best_of(lambda: index.query(queries, k=K), rounds=1)
        after = sorted(client.scheduler_info()["workers"])
        check = NearestNeighborsGNAT()
        check.set_distance_function(metrics.euclidean)
        check.add_list(points)
        assert np.array_equal(check.query(queries[:1000], k=K)[0], distances[:1000])
        index.close()
    print()
    print(f"A long batch: {rows:,} rows, k={K}, N=10,000, d={D}, metrics.euclidean, S=1, R=2 on 2 workers, "
          f"default heartbeat settings: {batch:.1f} s ({rows / batch:,.0f} rows/s); "
          f"workers lost or restarted: {len(set(before) - set(after))}")


_FORKED = {}


def _forked_half(rows):
    index, queries = _FORKED["index"], _FORKED["queries"]
    return index.query(queries[rows[0]:rows[1]], k=K)[0]


def forked(index, queries):
    """Two forked processes, each answering half the rows from its copy of
    ``index``: what two processes give on this machine at all. Returns the
    seconds, the answers and the children's CPU seconds."""
    _FORKED.update(index=index, queries=queries)
    half = len(queries) // 2
    children = resource.getrusage(resource.RUSAGE_CHILDREN)
    with multiprocessing.get_context("fork").Pool(2) as pool:
        start = time.perf_counter()
        parts = pool.map(_forked_half, [(0, half), (half, len(queries))])
        seconds = time.perf_counter() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    return seconds, np.concatenate(parts), after.ru_utime + after.ru_stime - children.ru_utime - children.ru_stime


def _shard_calls(index, queries):
    """Distance calls per row of one replica's index, counted on its worker."""
    replica = index._replicas[0][0]

    def count(dask_worker, key=replica.actor.future.key):
        shard = dask_worker.state.actors[key]
        before = shard._index.distance_calls
        shard._index.query(queries, k=K)
        return shard._index.distance_calls - before

    return index._engine._client.run(count, workers=[replica.worker])[replica.worker] / len(queries)


def scale_out(n, batches, rounds):
    rng = np.random.default_rng(SEED)
    points = rng.random((n, D))
    local = NearestNeighborsGNAT()
    local.set_distance_function(math.dist)
    local.set_seed(SEED)
    local.add_list(points)
    print()
    print(f"Scale-out: N={n:,}, d={D}, k={K}, math.dist; S=1, R=2 on a local cluster of 2 worker processes "
          f"(1 thread each); best of {rounds} rounds, each running every configuration in turn")
    print("| batch rows | configuration | batch s | × one local index | × two forked processes | "
          "distance calls per row | CPU ms per row | client CPU s |")
    print("|---:|---|---:|---:|---:|---:|---:|---:|")
    with cluster(2) as local_cluster, Client(local_cluster) as client:
        index = DistributedIndex(client, math.dist, shards=1, replicas=2, seed=SEED)
        build, _ = best_of(lambda: index.add_list(points), rounds=1)
        # As the index was before a shard filled from empty had its tree
        # rebuilt: each slice after the first inserted into the tree of the
        # slices before it.
        sliced = DistributedIndex(client, math.dist, shards=1, replicas=2, seed=SEED)
        sliced._build_filled = lambda shards: None
        sliced_build, _ = best_of(lambda: sliced.add_list(points), rounds=1)

        def workers_cpu():
            return sum(client.run(time.process_time).values())

        for rows in batches:
            queries = rng.random((rows, D))
            reference = local.query(queries[:100], k=K)[0]
            best = {}

            def keep(name, seconds, cpu, client_cpu=None):
                if seconds < best.get(name, (math.inf,))[0]:
                    best[name] = (seconds, cpu, client_cpu)

            for _ in range(rounds):
                start_cpu = time.process_time()
                seconds, (distances, _) = best_of(lambda: local.query(queries, k=K), rounds=1)
                keep("local", seconds, time.process_time() - start_cpu)
                assert np.array_equal(distances[:100], reference)
                seconds, distances, cpu = forked(local, queries)
                assert np.array_equal(distances[:100], reference), "forked processes: other distances"
                keep("forked", seconds, cpu)
                for name, distributed in (("R=2", index), ("sliced", sliced)):
                    before, start_cpu = workers_cpu(), time.process_time()
                    seconds, (distances, _) = best_of(lambda: distributed.query(queries, k=K), rounds=1)
                    keep(name, seconds, workers_cpu() - before, time.process_time() - start_cpu)
                    assert np.array_equal(distances[:100], reference), f"{name}: other distances than one index"
            local_calls = local.distance_calls
            local.query(queries[:200], k=K)
            local_calls = (local.distance_calls - local_calls) / 200
            labels = {
                "local": "one index in this process",
                "forked": "two forked processes, half the rows each",
                "R=2": "S=1, R=2",
                "sliced": "S=1, R=2, the tree as its slices built it",
            }
            calls = {"local": local_calls, "forked": local_calls,
                     "R=2": _shard_calls(index, queries[:200]), "sliced": _shard_calls(sliced, queries[:200])}
            for name, label in labels.items():
                seconds, cpu, client_cpu = best[name]
                print(f"| {rows:,} | {label} | {seconds:.2f} | {best['local'][0] / seconds:.2f} | "
                      f"{best['forked'][0] / seconds:.2f} | {calls[name]:,.0f} | {cpu / rows * 1e3:.2f} | "
                      + ("—" if client_cpu is None else f"{client_cpu:.2f}") + " |")
        index.close()
        sliced.close()
    print(f"Build of S=1, R=2: {build:.2f} s (sliced add_list, then each replica's tree rebuilt from all its points); "
          f"{sliced_build:.2f} s without the rebuild.")
    print("CPU ms per row: of this process for one index, of the children for the forked processes, of both "
          "workers for S=1, R=2; the same per-row CPU at a lower ratio means the machine, not the fan-out, holds it.")


def compiled(n, rows, rounds):
    """S=1, R=2 under a compiled metric, with each shard's search on one
    thread and on two (``workers`` goes to the shards), against one index
    with workers=1 and 2."""
    rng = np.random.default_rng(SEED)
    points, queries = rng.random((n, D)), rng.random((rows, D))
    local = NearestNeighborsGNAT()
    local.set_distance_function(metrics.euclidean)
    local.add_list(points)
    reference = local.query(queries, k=K)[0]
    with cluster(2) as local_cluster, Client(local_cluster) as client:
        index = DistributedIndex(client, metrics.euclidean, shards=1, replicas=2, seed=SEED)
        index.add_list(points)
        runs = {
            "one index, workers=1": lambda: local.query(queries, k=K),
            "one index, workers=2": lambda: local.query(queries, k=K, workers=2),
            "S=1, R=2, workers=1": lambda: index.query(queries, k=K),
            "S=1, R=2, workers=2": lambda: index.query(queries, k=K, workers=2),
        }
        best = dict.fromkeys(runs, math.inf)
        for _ in range(rounds):
            for label, run in runs.items():
                seconds, (distances, _) = best_of(run, rounds=1)
                assert np.array_equal(distances, reference), f"{label}: other distances than one index"
                best[label] = min(best[label], seconds)
        index.close()
    print()
    print(f"Compiled: N={n:,}, d={D}, k={K}, {rows:,} rows, metrics.euclidean; 2 worker processes; "
          f"best of {rounds} rounds, each running every configuration in turn")
    print("| configuration | batch s | × one index, workers=1 |")
    print("|---|---:|---:|")
    base = best["one index, workers=1"]
    for label, seconds in best.items():
        print(f"| {label} | {seconds:.2f} | {base / seconds:.2f} |")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help="N = 10,000, 200 queries, a batch of 100,000 rows")
    parser.add_argument("--repeats", type=int, default=2, help="batches timed per configuration (best counts)")
    parser.add_argument("--only", choices=["throughput", "failover", "long", "scale-out", "compiled"], help="run one part")
    args = parser.parse_args()
    n, rows, long_rows = (10_000, 200, 100_000) if args.quick else (100_000, 2_000, 1_000_000)

    rng = np.random.default_rng(SEED)
    points = rng.random((n, D))
    queries = rng.random((rows, D))
    print(f"# nearix.dask: {rows:,} query rows, k={K}, N={n:,}, d={D}; local clusters of worker processes, "
          "1 thread each")
    if args.only in (None, "throughput"):
        throughput(points, queries, args.repeats)
    if args.only in (None, "failover"):
        failover(points, queries)
    if args.only in (None, "long"):
        long_batch(long_rows)
    if args.only in (None, "compiled"):
        compiled(10_000 if args.quick else 100_000, 2_000 if args.quick else 20_000, rounds=3)
    if args.only in (None, "scale-out"):
        scale_out(10_000, [200, 2_000] if args.quick else [2_000, 20_000], rounds=3 if args.quick else 2)


if __name__ == "__main__":
    main()
