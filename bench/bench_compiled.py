"""Compiled metrics against the Python callable and scikit-learn's trees with
their built-in Euclidean metric: uniform points in [0,1]^8, _nearix with its
defaults, nearest_k with k = 10, one query per call. Same data and queries
for every system; every answer is checked against an exact scan."""

from __future__ import annotations

import math
import time

import numpy as np

from bench_data import K, SEED, make_data

import _nearix
from _nearix import NearestNeighborsGNAT


def numba_euclidean():
    """A numba cfunc Euclidean, or None when numba is missing."""
    try:
        import numba
        from numba import types
    except ImportError:
        return None
    coordinates = types.CPointer(types.float64)

    @numba.cfunc(types.float64(coordinates, types.intp, coordinates, types.intp, types.voidptr))
    def euclidean(a, len_a, b, len_b, user_data):
        total = 0.0
        for i in range(len_a):
            d = a[i] - b[i]
            total += d * d
        return math.sqrt(total)

    return euclidean


def best_per_query(run, queries, rounds: int) -> tuple[float, list]:
    """Microseconds per query of the best round, and the answers."""
    best = math.inf
    answers = []
    for _ in range(rounds):
        t0 = time.perf_counter()
        answers = [run(q) for q in queries]
        best = min(best, (time.perf_counter() - t0) / len(queries))
    return best * 1e6, answers


def compiled_rows(sizes: list[int], num_queries: int, log, quick: bool) -> tuple[list[tuple], list[str]]:
    """(N, system, µs per query, ratio to the built-in Euclidean) rows, and mismatches."""
    from sklearn.neighbors import BallTree, KDTree

    rows, mismatches = [], []
    numba_metric = numba_euclidean()
    for n in sizes:
        X, Q = make_data("uniform", 8, n, num_queries)
        queries = list(Q)
        expected = [np.argsort(((X - q) ** 2).sum(axis=1), kind="stable")[:K].tolist() for q in queries]
        systems = [("_nearix, built-in euclidean", _nearix.metrics.euclidean),
                   ("_nearix, numba cfunc euclidean", numba_metric),
                   ("_nearix, Python callable math.dist", math.dist)]
        timings = {}
        for name, metric in systems:
            if metric is None:
                log(f"  {name}: numba missing, skipped")
                continue
            index = NearestNeighborsGNAT()
            index.set_seed(SEED)
            index.set_distance_function(metric)
            index.add_list(X)
            rounds = 1 if metric is math.dist else (2 if quick else 5)
            us, answers = best_per_query(lambda q: index.nearest_k(q, K)[0], queries, rounds)
            timings[name] = us
            mismatches += [f"{name}, N={n}, query {i}" for i, (a, e) in enumerate(zip(answers, expected)) if a != e]
        for name, tree in (("scikit-learn BallTree(metric='euclidean')", BallTree),
                           ("scikit-learn KDTree(metric='euclidean')", KDTree)):
            built = tree(X, metric="euclidean")
            us, answers = best_per_query(lambda q: built.query(q.reshape(1, -1), k=K)[1][0].tolist(), queries,
                                         2 if quick else 5)
            timings[name] = us
            mismatches += [f"{name}, N={n}, query {i}" for i, (a, e) in enumerate(zip(answers, expected)) if a != e]
        base = timings["_nearix, built-in euclidean"]
        for name, us in timings.items():
            rows.append((n, name, us, us / base))
            log(f"  N={n:,} {name}: {us:,.1f} µs per query, {us / base:.2f} x the built-in")
    return rows, mismatches


def render(rows: list[tuple]) -> list[str]:
    lines = ["| N | system | µs per query | × built-in euclidean |", "|---:|---|---:|---:|"]
    for n, name, us, ratio in rows:
        lines.append(f"| {n:,} | {name} | {us:,.1f} | {ratio:.2f} |")
    return lines
