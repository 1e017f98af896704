"""One index over the workers of a Dask cluster: two shards, queried in one
batch, with removals, checked against a scan of every live point.

    python examples/dask_cluster.py                       # a local cluster of two worker processes
    python examples/dask_cluster.py tcp://scheduler:8786  # the cluster of an existing scheduler
"""

# distributed's Client and LocalCluster have no annotations.
# mypy: disable-error-code="no-untyped-call"

import contextlib
import logging
import math
import sys

import numpy as np
from distributed import Client, LocalCluster

from nearix.dask import DistributedIndex


def connect(stack: contextlib.ExitStack[bool | None]) -> Client:
    client: Client
    if len(sys.argv) > 1:
        # Its workers need nearix installed, and save/load a directory they share.
        client = stack.enter_context(Client(sys.argv[1]))
    else:
        cluster = stack.enter_context(
            LocalCluster(n_workers=2, threads_per_worker=1, dashboard_address=None, silence_logs=logging.ERROR)
        )
        client = stack.enter_context(Client(cluster))
    return client


def main() -> None:
    rng = np.random.default_rng(1)
    points = rng.random((5_000, 4))
    with contextlib.ExitStack() as stack:
        client = connect(stack)
        # The metric travels to the workers by pickle: a named function or a lambda.
        index = DistributedIndex(client, math.dist, shards=2, replicas=1, seed=7)
        numbers = index.add_list(points)                  # global numbers 0 .. 4999
        index.remove(numbers[:1_000])                     # by global number
        print(f"{index.size()} points on {index.shards} shards")

        queries = rng.random((100, 4))
        distances, found = index.query(queries, k=5)      # (100, 5) arrays, nearest first
        print("nearest to the first query:", found[0].tolist())

        live = points[1_000:]
        scan = np.sort(np.array([[math.dist(q, p) for p in live] for q in queries]), axis=1)[:, :5]
        assert np.allclose(distances, scan), "the cluster's answers differ from a scan"
        print("the cluster's answers agree with a scan of every live point")
        index.close()


if __name__ == "__main__":
    main()
