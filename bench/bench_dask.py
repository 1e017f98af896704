"""Throughput of nearix.dask on a local cluster of two worker processes (one
thread each): one batch of k-nearest queries against one index held by one
worker, against S = 1 shard with R = 2 replicas and S = 2 shards with R = 1,
under a Python metric (math.dist). Every configuration's answers are checked
against the first one's.

    .venv/bin/python bench/bench_dask.py            # N = 100,000, 2,000 queries
    .venv/bin/python bench/bench_dask.py --quick    # N = 10,000, 200 queries
"""

import argparse
import logging
import math
import statistics
import time

import numpy as np
from distributed import Client, LocalCluster

from nearix import NearestNeighborsGNAT
from nearix.dask import DistributedIndex

D = 8
K = 10
SEED = 20240601
CONFIGS = [(1, 1, "1 worker, whole index"), (1, 2, "S=1, R=2"), (2, 1, "S=2, R=1")]


def best_of(repeats, run):
    times, result = [], None
    for _ in range(repeats):
        start = time.perf_counter()
        result = run()
        times.append(time.perf_counter() - start)
    return min(times), result


def in_process_seconds(points, queries):
    """The same queries on one index in this process, without Dask."""
    index = NearestNeighborsGNAT()
    index.set_distance_function(math.dist)
    index.add_list(points)
    if hasattr(index, "query"):
        return best_of(1, lambda: index.query(queries, k=K))[0]
    return best_of(1, lambda: [index.nearest_k(q, K) for q in queries])[0]


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help="N = 10,000 and 200 queries")
    parser.add_argument("--repeats", type=int, default=2, help="batches timed per configuration (best counts)")
    args = parser.parse_args()
    n, rows = (10_000, 200) if args.quick else (100_000, 2_000)

    rng = np.random.default_rng(SEED)
    points = rng.random((n, D))
    queries = rng.random((rows, D))
    print(f"# nearix.dask: {rows:,} query rows, k={K}, N={n:,}, d={D}, math.dist; "
          f"a local cluster of 2 worker processes, 1 thread each")

    local = in_process_seconds(points, queries)
    figures = []
    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                      dashboard_address=None, silence_logs=logging.ERROR) as cluster, Client(cluster) as client:
        reference = None
        for shards, replicas, label in CONFIGS:
            index = DistributedIndex(client, math.dist, shards=shards, replicas=replicas, seed=SEED)
            build, _ = best_of(1, lambda index=index: index.add_list(points))
            batch, (distances, _) = best_of(args.repeats, lambda index=index: index.query(queries, k=K))
            if reference is None:
                reference = distances
            assert np.array_equal(distances, reference), f"{label}: other distances than one index"
            # One row per batch: what a batch costs beyond its rows' searches
            # (sending it to every actor, waiting, merging), plus one search.
            one_row = statistics.median(best_of(1, lambda index=index: index.query(queries[:1], k=K))[0] for _ in range(30))
            figures.append((label, build, batch, one_row))
            del index

    base = figures[0][2]
    print()
    print("| configuration | build s | batch s | queries/s | × throughput of 1 worker | 1-row batch ms |")
    print("|---|---:|---:|---:|---:|---:|")
    print(f"| one index in this process, no Dask | — | {local:.2f} | {rows / local:,.0f} | {base / local:.2f} | — |")
    for label, build, batch, one_row in figures:
        print(f"| {label} | {build:.2f} | {batch:.2f} | {rows / batch:,.0f} | {base / batch:.2f} | {one_row * 1e3:.1f} |")
    local_row = local / rows
    print()
    print(f"One row's search in this process: {local_row * 1e3:.2f} ms; the 1-row batch's excess over it is the "
          "fan-out's overhead per batch (a round trip to every actor and the merge).")
    for label, _, _, one_row in figures:
        print(f"  {label}: {max(one_row - local_row, 0) * 1e3:.1f} ms per batch")


if __name__ == "__main__":
    main()
