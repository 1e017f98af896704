"""The four tasks of a new user, on ``nearix.Index``, and the sweep that chose
its defaults for changing data.

    python bench/bench_front_door.py            # the sweep, then the four tasks
    python bench/bench_front_door.py --quick    # a smoke run: a few rounds each
    python bench/bench_front_door.py --tasks    # the four tasks only

The sliding window: add 5,000 points (d = 8, uniform), remove the 4,000 oldest
by number, answer 2,000 queries (k = 10), 20 times (the window ends at 20,000
live points), under the compiled Euclidean metric; against building a
scikit-learn BallTree of the window for every batch. The sweep runs it on one
``NearestNeighborsGNAT`` per setting (removal mode, leaf size, kept pivot
distances, query threads), then on ``nearix.Index`` with its defaults. Every
setting's answers are checked equal to the BallTree's.

The other tasks, each against the obvious scikit-learn way with the same
metric: words under the edit distance (str points, k = 5), a DBSCAN pipeline
with ``GNATTransformer`` under the compiled haversine metric, and places under
haversine queried with one and with every worker.

Prints markdown tables, with the machine's load before and after; a full run
writes them to bench/results/front_door.md too.
"""

from __future__ import annotations

import argparse
import os
import sys
import time
from collections.abc import Callable
from pathlib import Path
from typing import Any

import numpy as np
from sklearn.neighbors import BallTree

import nearix
from nearix import NearestNeighborsGNAT, metrics

ROOT = Path(__file__).resolve().parents[1]
ADD, DROP, QUERIES, ROUNDS, DIM, K = 5000, 4000, 2000, 20, 8, 10


def load() -> str:
    return "load average " + ", ".join(f"{x:.2f}" for x in os.getloadavg())


def stream(rounds: int, seed: int = 1) -> tuple[list[np.ndarray], list[np.ndarray]]:
    rng = np.random.default_rng(seed)
    return [rng.random((ADD, DIM)) for _ in range(rounds)], [rng.random((QUERIES, DIM)) for _ in range(rounds)]


def window_on_index(
    index: Any, batches: list[np.ndarray], queries: list[np.ndarray], query: Callable[[Any, np.ndarray], Any]
) -> tuple[float, list[np.ndarray]]:
    """Seconds for the whole stream, and each batch's distances."""
    seconds, answers, _ = window_with_cpu(index, batches, queries, query)
    return seconds, answers


def window_with_cpu(
    index: Any, batches: list[np.ndarray], queries: list[np.ndarray], query: Callable[[Any, np.ndarray], Any]
) -> tuple[float, list[np.ndarray], float]:
    """Seconds for the whole stream, each batch's distances, and the CPU
    seconds of the process (the firmer figure on a loaded machine, for one
    thread)."""
    answers = []
    given = 0
    oldest = 0
    cpu = time.process_time()
    start = time.perf_counter()
    for batch, rows in zip(batches, queries):
        index.add_list(batch)
        given += len(batch)
        index.remove_numbers(np.arange(oldest, min(oldest + DROP, given)))
        oldest += DROP
        answers.append(query(index, rows)[0])
    return time.perf_counter() - start, answers, time.process_time() - cpu


def window_on_balltree(batches: list[np.ndarray], queries: list[np.ndarray]) -> tuple[float, list[np.ndarray]]:
    answers = []
    window = np.empty((0, DIM))
    start = time.perf_counter()
    for batch, rows in zip(batches, queries):
        window = np.vstack([window, batch])[DROP:]
        answers.append(BallTree(window).query(rows, k=K)[0])
    return time.perf_counter() - start, answers


def plain_index(params: dict[str, Any]) -> NearestNeighborsGNAT:
    index = NearestNeighborsGNAT(**params)
    index.set_distance_function(metrics.euclidean)
    return index


def same(a: list[np.ndarray], b: list[np.ndarray]) -> bool:
    return all(np.allclose(x, y, rtol=1e-12, atol=1e-12) for x, y in zip(a, b))


def sweep(rounds: int) -> bool:
    batches, queries = stream(rounds)
    tree_s, expected = window_on_balltree(batches, queries)
    print(f"\n### Sliding window ({rounds} rounds; {load()})\n")
    print(f"BallTree rebuilt every batch: {tree_s:.2f} s\n")
    print(
        "| incremental_removal | max_num_pts_per_leaf | pivot_distances | workers | s | / BallTree | CPU s "
        "| distance calls |"
    )
    print("|---|---:|---:|---:|---:|---:|---:|---:|")
    ok = True

    def row(params: dict[str, Any], workers: int) -> float:
        nonlocal ok
        index = plain_index(params)
        seconds, got, cpu = window_with_cpu(index, batches, queries, lambda ix, q: ix.query(q, k=K, workers=workers))
        ok &= same(got, expected)
        print(
            f"| {params.get('incremental_removal', False)} | {params.get('max_num_pts_per_leaf', 50)} "
            f"| {params.get('pivot_distances', 0)} | {workers} | {seconds:.2f} | {seconds / tree_s:.2f} | {cpu:.2f} "
            f"| {index.distance_calls / 1e6:.1f} M |",
            flush=True,
        )
        return seconds

    # The original defaults, once: whole-tree rebuilds after every few
    # hundred removals.
    row({}, 1)
    for leaf in (50, 100, 200, 400):
        for kept in (0, 4, 8):
            row({"incremental_removal": True, "max_num_pts_per_leaf": leaf, "pivot_distances": kept}, 1)
    for leaf in (100,):
        for workers in (2, 4, -1):
            row({"incremental_removal": True, "max_num_pts_per_leaf": leaf, "pivot_distances": 4}, workers)
    seconds, got = window_on_index(nearix.Index("euclidean"), batches, queries, lambda ix, q: ix.query(q, k=K))
    ok &= same(got, expected)
    print(f"\nnearix.Index('euclidean') with its defaults: {seconds:.2f} s, {seconds / tree_s:.2f} x the BallTree")
    return ok


class _Tee:
    """Prints and keeps what was printed."""

    def __init__(self, stream: Any) -> None:
        self.stream = stream
        self.kept: list[str] = []

    def write(self, text: str) -> int:
        self.kept.append(text)
        return self.stream.write(text)  # type: ignore[no-any-return]

    def flush(self) -> None:
        self.stream.flush()

    def getvalue(self) -> str:
        return "".join(self.kept)


OUTPUT = _Tee(sys.stdout)


def main() -> int:
    sys.stdout = OUTPUT  # type: ignore[assignment]
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--tasks", action="store_true", help="the four tasks only")
    parser.add_argument("--sweep", action="store_true", help="the sweep only")
    args = parser.parse_args()
    rounds = 4 if args.quick else ROUNDS
    ok = True
    print(f"# nearix.Index benchmark ({load()}, {os.cpu_count()} cores)")
    if not args.tasks:
        ok &= sweep(rounds)
    if not args.sweep:
        ok &= tasks(args.quick)
    print(f"\n{load()}")
    if not (args.quick or args.tasks or args.sweep):
        (ROOT / "bench" / "results" / "front_door.md").write_text(OUTPUT.getvalue())
    if not ok:
        print("ANSWERS DIFFER", file=sys.stderr)
    return 0 if ok else 1


def timed(run: Callable[[], Any]) -> tuple[float, Any]:
    start = time.perf_counter()
    answer = run()
    return time.perf_counter() - start, answer


def words_task(quick: bool) -> bool:
    """k = 5 nearest words of 2,000 queries among 20,000 words, as str,
    against scikit-learn's brute force under the same compiled metric."""
    from sklearn.neighbors import NearestNeighbors

    sys.path.insert(0, str(ROOT / "bench"))
    from bench_words import distinct_words

    rng = np.random.default_rng(3)
    words = distinct_words(rng, 2000 if quick else 20_000)
    queries = distinct_words(rng, 200 if quick else 2000, avoid=set(words))
    index = nearix.Index("levenshtein")
    build, _ = timed(lambda: index.add_list(words))
    ours, (distances, _) = timed(lambda: index.query(queries, k=5))
    width = max(map(len, words + queries))

    def padded(items: list[str]) -> np.ndarray:
        # scikit-learn needs rows of one length: -1 pads, and the metric
        # drops it again.
        rows = np.full((len(items), width), -1.0)
        for i, w in enumerate(items):
            rows[i, : len(w)] = list(map(ord, w))
        return rows

    def edit(a: np.ndarray, b: np.ndarray) -> float:
        return metrics.levenshtein(a[a >= 0], b[b >= 0])

    subset = 50 if quick else 200  # a Python-level metric per pair: a subset
    brute = NearestNeighbors(n_neighbors=5, algorithm="brute", metric=edit).fit(padded(words))
    theirs, (expected, _) = timed(lambda: brute.kneighbors(padded(queries[:subset])))
    ok = bool(np.array_equal(distances[:subset], expected))
    print(
        f"| words, levenshtein, str | {len(words):,} / {len(queries):,} | build {build:.2f} s, "
        f"queries {ours:.2f} s | brute force {theirs * len(queries) / subset:.1f} s (from {subset} queries) "
        f"| {theirs * len(queries) / subset / (build + ours):.0f}x |"
    )
    return ok


def places_task(quick: bool) -> bool:
    """k = 10 nearest of 20,000 queries among 200,000 places, haversine, one
    worker and every worker, against a haversine BallTree."""
    sys.path.insert(0, str(ROOT / "examples"))
    from index_places import places

    towns, visitors = places(20_000 if quick else 200_000), places(2000 if quick else 20_000, seed=1)
    line = []
    answers = []
    for workers in (1, -1):
        index = nearix.Index("haversine", workers=workers)
        build, _ = timed(lambda: index.add_list(towns))
        seconds, (distances, _) = timed(lambda: index.query(visitors, k=10))
        answers.append(distances)
        line.append(f"workers={workers}: build {build:.2f} s, queries {seconds:.2f} s")
    tree_build, tree = timed(lambda: BallTree(towns, metric="haversine"))
    tree_s, (expected, _) = timed(lambda: tree.query(visitors, k=10))
    ok = all(np.allclose(a, expected, rtol=1e-12, atol=1e-15) for a in answers)
    print(
        f"| places, haversine | {len(towns):,} / {len(visitors):,} | {'; '.join(line)} "
        f"| BallTree build {tree_build:.2f} s, queries {tree_s:.2f} s | |"
    )
    return ok


def pipeline_task(quick: bool) -> bool:
    """DBSCAN of clustered places: GNATTransformer(metric="haversine",
    n_jobs=-1) in front of DBSCAN(metric="precomputed"), against
    DBSCAN(metric="haversine")."""
    from sklearn.cluster import DBSCAN
    from sklearn.pipeline import make_pipeline

    from nearix.sklearn import GNATTransformer

    rng = np.random.default_rng(0)
    n = 5000 if quick else 50_000
    centres = np.column_stack([rng.uniform(-1.2, 1.2, 100), rng.uniform(-3.0, 3.0, 100)])
    points = centres[rng.integers(0, 100, n)] + rng.normal(scale=0.002, size=(n, 2))
    eps = 0.001
    pipeline = make_pipeline(
        GNATTransformer(radius=eps, metric="haversine", pivot_distances=4, n_jobs=-1),
        DBSCAN(eps=eps, metric="precomputed"),
    )
    ours, labels = timed(lambda: pipeline.fit_predict(points))
    theirs, expected = timed(lambda: DBSCAN(eps=eps, metric="haversine").fit_predict(points))
    print(
        f"| pipeline, DBSCAN, haversine | {n:,} | {ours:.2f} s | DBSCAN(metric='haversine') {theirs:.2f} s "
        f"| {theirs / ours:.1f}x |"
    )
    return bool(np.array_equal(labels, expected))


def window_task(quick: bool) -> bool:
    batches, queries = stream(4 if quick else ROUNDS, seed=2)
    tree_s, expected = window_on_balltree(batches, queries)
    ours, got = window_on_index(nearix.Index("euclidean"), batches, queries, lambda ix, q: ix.query(q, k=K))
    print(f"| sliding window, euclidean | {len(batches)} rounds | {ours:.2f} s | BallTree every batch {tree_s:.2f} s "
          f"| {tree_s / ours:.1f}x |")
    return same(got, expected)


def check_memory(quick: bool) -> None:
    """check_metric's peak of Python allocations on a large sample: it
    follows the calls made, not the sample's size."""
    import tracemalloc

    rows = 100_000 if quick else 1_000_000
    sample = np.random.default_rng(0).random((rows, 8))
    tracemalloc.start()
    seconds, report = timed(lambda: nearix.check_metric(metrics.euclidean, sample))
    _, peak = tracemalloc.get_traced_memory()
    tracemalloc.stop()
    print(
        f"\ncheck_metric(euclidean) on a {rows:,} x 8 sample: {report.calls} calls, {seconds:.2f} s, "
        f"peak {peak / 2**20:.1f} MiB of Python allocations ({peak / report.calls:.0f} B a call)"
    )


def tasks(quick: bool) -> bool:
    print(f"\n### The four tasks on nearix.Index ({load()})\n")
    print("| task | points / queries | nearix | scikit-learn | speed-up |")
    print("|---|---:|---|---|---:|")
    ok = True
    for task in (words_task, places_task, pipeline_task, window_task):
        ok &= task(quick)
    check_memory(quick)
    return ok


if __name__ == "__main__":
    sys.exit(main())
