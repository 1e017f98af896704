"""Batch queries: _nearix's query over 200 rows at once, against the per-row
nearest_k loop over the same rows and against scikit-learn's BallTree.query,
on the same data (uniform points in [0,1]^8) and the same counting Python
callable (math.dist).

    python bench/bench_batch.py            # N = 10,000 and 100,000
    python bench/bench_batch.py --quick    # N = 10,000 only

Prints a table and writes it to bench/results/batch.md (quick runs to
bench/results/batch-quick.md). Every system's distances are checked against
each other; a mismatch exits with status 1.
"""

from __future__ import annotations

import argparse
import math
import sys
from pathlib import Path

import numpy as np
from sklearn.neighbors import BallTree

from bench_timing import best_of
from nearix import NearestNeighborsGNAT

RESULTS = Path(__file__).resolve().parent / "results"
SEED = 20240601
DIM = 8
K = 10
NUM_QUERIES = 200
ROUNDS = 3


class CountingDistance:
    """math.dist on two lists, counting its calls."""

    def __init__(self) -> None:
        self.calls = 0

    def __call__(self, a, b):
        self.calls += 1
        return math.dist(a, b)

    def take(self) -> int:
        n, self.calls = self.calls, 0
        return n


def measure(n: int) -> list[tuple[str, float, float]]:
    rng = np.random.default_rng([SEED, DIM, n])
    X = rng.random((n, DIM))
    Q = rng.random((NUM_QUERIES, DIM))
    qlists = Q.tolist()
    metric = CountingDistance()

    index = NearestNeighborsGNAT()
    index.set_distance_function(metric)
    index.add_list(X)
    tolist = np.ndarray.tolist
    tree = BallTree(X, metric=lambda a, b: metric(tolist(a), tolist(b)))

    def loop():
        return np.array([[math.dist(q, c) for c in index.nearest_k(q, K)[1]] for q in qlists])

    def batch():
        return index.query(Q, k=K)[0]

    def ball_tree():
        return tree.query(Q, k=K)[0]

    rows = []
    answers = []
    for name, run in [("query (batch)", batch), ("nearest_k loop", loop), ("BallTree.query", ball_tree)]:
        metric.take()
        seconds, answer = best_of(run)
        calls = metric.take() / ROUNDS / NUM_QUERIES
        rows.append((name, calls, seconds / NUM_QUERIES * 1e6))
        answers.append(answer)
    for (name, _, _), answer in zip(rows[1:], answers[1:]):
        if not np.allclose(answer, answers[0], rtol=1e-12, atol=0):
            print(f"MISMATCH: {name} gives other distances than query at N = {n}", file=sys.stderr)
            sys.exit(1)
    return rows


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="N = 10,000 only")
    args = parser.parse_args()
    sizes = [10_000] if args.quick else [10_000, 100_000]

    lines = [
        f"Uniform points in [0,1]^{DIM}, {NUM_QUERIES} queries, k = {K}, the counting math.dist callable for "
        f"every system, best of {ROUNDS} runs; ratios are the batch query's time over the row's "
        "(below 1: the batch is faster).",
        "",
        "| N | system | calls per query | µs per query | query (batch) × this |",
        "|---:|---|---:|---:|---:|",
    ]
    for n in sizes:
        rows = measure(n)
        batch_us = rows[0][2]
        for name, calls, us in rows:
            lines.append(f"| {n:,} | {name} | {calls:,.0f} | {us:,.0f} | {batch_us / us:.3f} |")
    table = "\n".join(lines)
    print(table)
    RESULTS.mkdir(exist_ok=True)
    out = RESULTS / ("batch-quick.md" if args.quick else "batch.md")
    out.write_text("## Batch queries\n\n" + table + "\n")
    print(f"written to {out}")


if __name__ == "__main__":
    main()
