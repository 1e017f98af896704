"""The leaf filter (pivot_distances = L): query time and distance calls.

Uniform points in [0,1]^8, k = 10, one thread everywhere:
- compiled Euclidean (_nearix.metrics.euclidean): batch query time at
  L = 0, 1, 2, 4 against scikit-learn's KDTree, pykdtree and faiss's exact
  IndexFlatL2 (each where installed), same queries, answers checked;
- Python metric (math.dist, counted): query time and distance calls per
  query at L = 0, 1, 2, 4, and the build's calls (the same at every L: the
  filter keeps distances the build measures anyway).

    python bench/bench_filter.py            # N = 100,000
    python bench/bench_filter.py --quick    # N = 10,000

Prints a table and writes it to bench/results/filter.md (filter-quick.md with
--quick). A mismatch in the answers exits with status 1.
"""

from __future__ import annotations

import argparse
import gc
import math
import os
import sys
import time
from pathlib import Path

# One thread for the peers that would take every core.
os.environ.setdefault("OMP_NUM_THREADS", "1")

import numpy as np  # noqa: E402

import _nearix  # noqa: E402
from bench_timing import best_of  # noqa: E402
from nearix import NearestNeighborsGNAT  # noqa: E402

RESULTS = Path(__file__).resolve().parent / "results"
SEED = 20261216
DIM = 8
K = 10
LEVELS = (0, 1, 2, 4)
# A round of the Python metric's queries takes about a second: the best of
# three keeps a busy moment of a shared machine out of the ratios.
PYTHON_ROUNDS = 3
ROUNDS = 3


class CountingDistance:
    def __init__(self) -> None:
        self.calls = 0

    def __call__(self, a, b):
        self.calls += 1
        return math.dist(a, b)


def alternating_best(runs: dict, rounds: int) -> dict:
    """For each key, the shortest of `rounds` runs of its function, in
    seconds, and the last run's answer; the rounds go through every key in
    turn."""
    best = {key: (math.inf, None) for key in runs}
    for _ in range(rounds):
        for key, run in runs.items():
            gc.collect()
            t0 = time.perf_counter()
            answer = run()
            secs = time.perf_counter() - t0
            best[key] = (min(best[key][0], secs), answer)
    return best


def peers(data: np.ndarray, queries: np.ndarray) -> list[tuple[str, float, np.ndarray]]:
    """(name, seconds for the batch, sorted distances) of each peer installed."""
    out = []
    from sklearn.neighbors import KDTree
    tree = KDTree(data)
    secs, (dist, _) = best_of(lambda: tree.query(queries, k=K))
    out.append(("scikit-learn KDTree", secs, dist))
    try:
        from pykdtree.kdtree import KDTree as PyKDTree
    except ImportError:
        print("pykdtree not installed: skipped", file=sys.stderr)
    else:
        ptree = PyKDTree(data)
        secs, (dist, _) = best_of(lambda: ptree.query(queries, k=K))
        out.append(("pykdtree", secs, dist))
    try:
        import faiss
    except ImportError:
        print("faiss not installed: skipped", file=sys.stderr)
    else:
        faiss.omp_set_num_threads(1)
        flat = faiss.IndexFlatL2(DIM)
        flat.add(data.astype(np.float32))
        q32 = queries.astype(np.float32)
        secs, (sq, _) = best_of(lambda: flat.search(q32, K))
        out.append(("faiss IndexFlatL2 (exact, float32)", secs, np.sqrt(np.maximum(sq, 0))))
    return out


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--output")
    args = parser.parse_args()
    n, nq, nq_python = (10_000, 500, 100) if args.quick else (100_000, 1_000, 100)
    rng = np.random.default_rng(SEED)
    data = rng.random((n, DIM))
    queries = rng.random((nq, DIM))
    rows = data.tolist()
    ok = True

    # Every level is built first and the rounds alternate between them, so
    # that a slow spell of a shared machine falls on all of them alike.
    indexes = {}
    for level in LEVELS:
        index = NearestNeighborsGNAT(pivot_distances=level)
        index.set_seed(1)
        index.set_distance_function(_nearix.metrics.euclidean)
        index.add_list(rows)
        indexes[level] = index
    compiled = {level: (secs, np.asarray(dist)) for level, (secs, (dist, _)) in
                alternating_best({level: lambda index=index: index.query(queries, k=K)
                                  for level, index in indexes.items()}, ROUNDS).items()}
    del indexes, index
    reference = compiled[0][1]
    for level, (_, dist) in compiled.items():
        if not np.array_equal(dist, reference):
            print(f"mismatch: compiled L = {level}", file=sys.stderr)
            ok = False
    others = peers(data, queries)
    for name, _, dist in others:
        tol = 1e-4 if "float32" in name else 1e-9
        if not np.allclose(dist, reference, rtol=tol, atol=tol):
            print(f"mismatch: {name}", file=sys.stderr)
            ok = False

    metrics, indexes = {}, {}
    for level in LEVELS:
        metrics[level] = CountingDistance()
        index = NearestNeighborsGNAT(pivot_distances=level)
        index.set_seed(1)
        index.set_distance_function(metrics[level])
        index.add_list(rows)
        indexes[level] = index
    builds = {level: metric.calls for level, metric in metrics.items()}
    for metric in metrics.values():
        metric.calls = 0
    timed = alternating_best({level: lambda index=index: index.query(queries[:nq_python], k=K)
                              for level, index in indexes.items()}, PYTHON_ROUNDS)
    python = {level: (builds[level], metrics[level].calls / PYTHON_ROUNDS / nq_python, secs, np.asarray(dist))
              for level, (secs, (dist, _)) in timed.items()}
    del indexes, index
    for level in LEVELS:
        # math.dist rounds differently from the compiled kernel: exact among
        # the levels, within rounding of the compiled answers.
        if not (np.array_equal(python[level][3], python[0][3]) and
                np.allclose(python[level][3], reference[:nq_python], rtol=1e-12, atol=0)):
            print(f"mismatch: Python metric L = {level}", file=sys.stderr)
            ok = False

    kd = others[0][1]
    lines = [f"# Leaf filter: N = {n:,}, d = {DIM}, k = {K}, uniform data, one thread", "",
             f"Compiled Euclidean, {nq:,} queries in one batch (`query`):", "",
             "| system | s | µs / query | × KDTree |", "|---|---:|---:|---:|"]
    for level, (secs, _) in compiled.items():
        lines.append(f"| _nearix, pivot_distances={level} | {secs:.3f} | {secs / nq * 1e6:.1f} | {secs / kd:.2f} |")
    for name, secs, _ in others:
        lines.append(f"| {name} | {secs:.3f} | {secs / nq * 1e6:.1f} | {secs / kd:.2f} |")
    base_calls, base_secs = python[0][1], python[0][2]
    lines += ["", f"Python metric (math.dist), {nq_python} queries (`query`, best of {PYTHON_ROUNDS}), "
              "distance calls counted:", "",
              "| pivot_distances | build calls | calls / query | × L = 0 | s | × L = 0 |",
              "|---:|---:|---:|---:|---:|---:|"]
    for level, (build, calls, secs, _) in python.items():
        lines.append(f"| {level} | {build:,} | {calls:,.0f} | {calls / base_calls:.3f} | {secs:.3f} | "
                     f"{secs / base_secs:.3f} |")
    lines += ["", "All answers agree (faiss within float32 rounding)." if ok else "ANSWERS DISAGREE."]
    report = "\n".join(lines) + "\n"
    print(report)
    output = Path(args.output or RESULTS / ("filter-quick.md" if args.quick else "filter.md"))
    output.parent.mkdir(parents=True, exist_ok=True)
    output.write_text(report)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
