"""A short tour of _nearix: an index under a Python metric, queried, shrunk,
saved and loaded again, with the number of distance calls it took."""

import math
import os
import random
import tempfile
from collections.abc import Callable

import numpy as np

from nearix import NearestNeighborsGNAT


class CountingMetric:
    """Euclidean distance that counts how often it is called."""

    def __init__(self) -> None:
        self.calls = 0

    def __call__(self, a: list[float], b: list[float]) -> float:
        self.calls += 1
        return math.dist(a, b)


def main() -> None:
    rng = np.random.default_rng(7)
    n, dim = 5_000, 4
    data = rng.random((n, dim))
    metric = CountingMetric()

    index = NearestNeighborsGNAT()
    index.set_seed(7)
    index.set_distance_function(metric)
    handles = index.add_list(data)
    print(f"built an index of {index.size()} points in [0,1]^{dim}: "
          f"{metric.calls} distance calls ({metric.calls / n:.1f} per point)")

    queries = rng.random((100, dim))
    runs: list[tuple[str, Callable[[np.ndarray], object]]] = [
        ("nearest", lambda q: index.nearest(q)),
        ("nearest_k, k=10", lambda q: index.nearest_k(q, 10)),
        ("nearest_r, r=0.1", lambda q: index.nearest_r(q, 0.1)),
    ]
    for name, run in runs:
        metric.calls = 0
        for q in queries:
            run(q)
        print(f"{name:>17}: {metric.calls / len(queries):7.1f} calls per query "
              f"(brute force: {n})")

    q = queries[0]
    numbers, points = index.nearest_k(q, 3)
    print("\nthe 3 nearest to", np.round(q, 3), "are points", numbers)
    for number, point in zip(numbers, points):
        print(f"   #{number}: {np.round(point, 3)}  at {math.dist(q, point):.4f}")

    removed = random.Random(1).sample(range(n), 400)
    for i in removed:
        index.remove(handles[i])
    print(f"\nremoved {len(removed)} points by their handles: size() = {index.size()}")
    print("nearest to the same query now:", index.nearest_k(q, 3)[0])

    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "index.txt")
        index.save(path)
        print(f"\nsaved to a text file of {os.path.getsize(path) / 1e6:.1f} MB")
        loaded = NearestNeighborsGNAT()
        loaded.set_distance_function(CountingMetric())
        loaded.load(path)
        print(f"loaded into a new index: size() = {loaded.size()}, "
              f"same answer: {loaded.nearest_k(q, 3)[0] == index.nearest_k(q, 3)[0]}")


if __name__ == "__main__":
    main()
