"""k nearest and radius neighbours of words under the ready-made edit
distance, side by side in one run: the index (``metrics.levenshtein``)
without and with the leaf filter, on one worker and on every core, against
RapidFuzz's ``process.cdist`` scan with ``Levenshtein.distance`` on one
worker and on every core (``workers=-1``), followed by the k smallest of
every row (``np.argpartition``) or the words within the radius
(``score_cutoff``, then a threshold).

The words are made of syllables (English-like onsets, vowels and codas), 3 to
12 letters, lengths weighted as in an English word list, fixed seed; the
queries are further words of the same kind. Every row's k distances, and
every radius row's distances, are checked against RapidFuzz's (the numbers
may differ between ties). Times are wall-clock seconds, best of a few
rounds, the systems taking turns within each round; calls are the index's
own count of distance calls. The ratio is the scan's time over the index's:
above 1 the index is faster.

    python bench/bench_words.py [--words 50000] [--queries 200] [--k 5] [--radii 1 2] [--rounds 3] [--leaf 50]
"""

from __future__ import annotations

import argparse
import sys
import os
import time

import numpy as np

from bench_levenshtein import code_points  # a word as its code points
from nearix import NearestNeighborsGNAT, metrics

ONSETS = ["", "b", "c", "d", "f", "g", "h", "j", "k", "l", "m", "n", "p", "r", "s", "t", "v", "w", "y", "z",
          "bl", "br", "ch", "cl", "cr", "dr", "fl", "fr", "gr", "pl", "pr", "sh", "sl", "st", "str", "th", "tr", "wh"]
ONSET_WEIGHTS = [8, 3, 4, 4, 3, 2, 3, 0.5, 1, 4, 4, 4, 3, 4, 6, 6, 1.5, 2, 0.5, 0.2,
                 0.5, 0.6, 1, 0.5, 0.6, 0.5, 0.5, 0.5, 0.6, 0.6, 1, 1, 0.3, 1.2, 0.3, 2, 0.8, 0.5]
VOWELS = ["a", "e", "i", "o", "u", "y", "ea", "ee", "ai", "ou", "oo", "io"]
VOWEL_WEIGHTS = [8, 10, 7, 7, 3, 1, 1, 0.8, 0.6, 0.8, 0.5, 0.6]
CODAS = ["", "n", "r", "s", "t", "l", "d", "ng", "st", "nt", "ck", "m", "rd", "ss", "ct", "x", "sh", "tion", "ed",
         "er", "ly"]
CODA_WEIGHTS = [10, 5, 5, 4, 4, 3, 2, 1.5, 1, 1, 0.7, 1.2, 0.4, 0.6, 0.3, 0.2, 0.4, 0.8, 1.2, 1.5, 0.8]
# Word lengths 3 to 12, weighted as in a list of English words.
LENGTHS = np.arange(3, 13)
LENGTH_WEIGHTS = np.array([4, 8, 11, 14, 15, 14, 12, 9, 7, 5], dtype=float)


def _choice(rng: np.random.Generator, items: list[str], weights: list[float]) -> str:
    p = np.asarray(weights, dtype=float)
    return items[int(rng.choice(len(items), p=p / p.sum()))]


def word(rng: np.random.Generator) -> str:
    """Syllables until the drawn length is reached, cut to it."""
    length = int(rng.choice(LENGTHS, p=LENGTH_WEIGHTS / LENGTH_WEIGHTS.sum()))
    text = ""
    while len(text) < length:
        text += _choice(rng, ONSETS, ONSET_WEIGHTS) + _choice(rng, VOWELS, VOWEL_WEIGHTS) + _choice(
            rng, CODAS, CODA_WEIGHTS)
    return text[:length]


def distinct_words(rng: np.random.Generator, count: int, avoid: set[str] = frozenset()) -> list[str]:
    seen: set[str] = set(avoid)
    out: list[str] = []
    while len(out) < count:
        w = word(rng)
        if w not in seen:
            seen.add(w)
            out.append(w)
    return out


def wall_seconds(run) -> float:
    t0 = time.perf_counter()
    run()
    return time.perf_counter() - t0


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--words", type=int, default=50_000)
    parser.add_argument("--queries", type=int, default=200)
    parser.add_argument("--k", type=int, default=5)
    parser.add_argument("--radii", type=int, nargs="*", default=[1, 2])
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--leaf", type=int, default=50, help="max_num_pts_per_leaf")
    args = parser.parse_args()
    try:
        from rapidfuzz import process
        from rapidfuzz.distance import Levenshtein
    except ImportError:
        sys.exit("RapidFuzz is missing: pip install -r bench/requirements.txt")

    rng = np.random.default_rng(20261216)
    corpus = distinct_words(rng, args.words)
    queries = distinct_words(rng, args.queries, avoid=set(corpus))
    corpus_points = [code_points(w) for w in corpus]
    query_points = [code_points(w) for w in queries]
    k = args.k
    mean_length = sum(map(len, corpus)) / len(corpus)
    cores = len(os.sched_getaffinity(0))
    print(f"{len(corpus):,} words (mean length {mean_length:.1f}), {len(queries)} queries, k = {k}, "
          f"radii {args.radii}, leaves of up to {args.leaf}; wall ms for the batch, best of {args.rounds}; "
          f"{cores} cores; "
          f"load average {os.getloadavg()[0]:.1f}")

    def scan_k(workers: int) -> np.ndarray:
        matrix = process.cdist(queries, corpus, scorer=Levenshtein.distance, workers=workers)
        nearest = np.argpartition(matrix, k - 1, axis=1)[:, :k]
        return np.take_along_axis(matrix, nearest, axis=1)

    def scan_r(radius: int, workers: int) -> list[np.ndarray]:
        matrix = process.cdist(queries, corpus, scorer=Levenshtein.distance, score_cutoff=radius, workers=workers)
        return [row[row <= radius] for row in matrix]

    expected_k = np.sort(scan_k(1), axis=1).astype(float)
    expected_r = {r: [np.sort(row).astype(float) for row in scan_r(r, 1)] for r in args.radii}

    indexes = {}
    for leaf_filter in (0, 4):
        index = NearestNeighborsGNAT(max_num_pts_per_leaf=args.leaf, pivot_distances=leaf_filter)
        index.set_distance_function(metrics.levenshtein)
        t0 = time.perf_counter()
        index.add_list(corpus_points)
        indexes[leaf_filter] = (index, time.perf_counter() - t0)

    # Each task: its name, the scan at a number of workers, the index's query
    # at a leaf filter and a number of workers, and the check of its answer.
    def nearix_task(task):
        def run(leaf_filter: int, workers: int):
            index = indexes[leaf_filter][0]
            if task == "k":
                return index.query(query_points, k=k, workers=workers)
            answer = index.query_radius(query_points, task, return_distance=True, workers=workers)
            return answer[1], answer[0]
        return run

    def check(task, leaf_filter: int, answer) -> None:
        distances = answer[0]
        if task == "k":
            rows = [(i, distances[i], expected_k[i]) for i in range(len(queries))]
        else:
            rows = [(i, np.sort(distances[i]), expected_r[task][i]) for i in range(len(queries))]
        for i, got, want in rows:
            if len(got) != len(want) or (got != want).any():
                sys.exit(f"pivot_distances={leaf_filter}, task {task}: query {queries[i]!r} gives {list(got)}, "
                         f"RapidFuzz {list(want)}")

    tasks = ["k", *args.radii]
    worker_counts = (1, -1)
    best: dict[tuple, float] = {}
    calls: dict[tuple, float] = {}
    for task in tasks:
        run = nearix_task(task)
        for leaf_filter in (0, 4):
            index = indexes[leaf_filter][0]
            before = index.distance_calls
            check(task, leaf_filter, run(leaf_filter, 1))
            calls[(task, leaf_filter)] = (index.distance_calls - before) / len(queries)
    for _ in range(args.rounds):
        for task in tasks:
            run = nearix_task(task)
            for workers in worker_counts:
                if task == "k":
                    scan = lambda w=workers: scan_k(w)  # noqa: E731
                else:
                    scan = lambda w=workers, r=task: scan_r(r, w)  # noqa: E731
                key = ("cdist", task, workers)
                best[key] = min(best.get(key, 1e300), wall_seconds(scan))
                for leaf_filter in (0, 4):
                    key = ("nearix", task, workers, leaf_filter)
                    best[key] = min(best.get(key, 1e300),
                                    wall_seconds(lambda lf=leaf_filter, w=workers: run(lf, w)))

    for leaf_filter in (0, 4):
        print(f"build (add_list) L={leaf_filter}: {indexes[leaf_filter][1]:.2f} s")
    header = ("task", "workers", "system", "calls/query", "ms batch", "cdist ÷ this")
    print(" | ".join(header))
    print(" | ".join("---" for _ in header))
    for task in tasks:
        name = f"k = {k}" if task == "k" else f"radius {task}"
        for workers in worker_counts:
            scan_time = best[("cdist", task, workers)]
            for leaf_filter in (0, 4):
                t = best[("nearix", task, workers, leaf_filter)]
                print(" | ".join((name, str(workers), f"nearix L={leaf_filter}",
                                  f"{calls[(task, leaf_filter)]:,.0f}", f"{t * 1e3:,.1f}",
                                  f"{scan_time / t:.2f}")))
            print(" | ".join((name, str(workers), "RapidFuzz cdist", f"{len(corpus):,}",
                              f"{scan_time * 1e3:,.1f}", "1.00")))
    print(f"load average at the end {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()
