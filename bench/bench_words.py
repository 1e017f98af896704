"""k nearest words under the ready-made edit distance, side by side in one run:
the index (``metrics.levenshtein``, one worker) without and with the leaf
filter, against RapidFuzz's ``process.cdist`` scan with
``Levenshtein.distance`` on one worker followed by the k smallest of every row
(``np.argpartition``).

The words are made of syllables (English-like onsets, vowels and codas), 3 to
12 letters, lengths weighted as in an English word list, fixed seed; the
queries are further words of the same kind. Every row's k distances are
checked against RapidFuzz's (the numbers may differ between ties). Times are
this process's CPU time, best of a few rounds; calls are the index's own
count of distance calls.

    python bench/bench_words.py [--words 50000] [--queries 200] [--k 5] [--rounds 3]
"""

from __future__ import annotations

import argparse
import sys
import time

import numpy as np

from bench_levenshtein import best_seconds, code_points  # this CPU time; a word as its code points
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


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--words", type=int, default=50_000)
    parser.add_argument("--queries", type=int, default=200)
    parser.add_argument("--k", type=int, default=5)
    parser.add_argument("--rounds", type=int, default=3)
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
    print(f"{len(corpus):,} words (mean length {mean_length:.1f}), {len(queries)} queries, k = {k}; "
          f"CPU ms for the batch, best of {args.rounds}")

    def scan() -> np.ndarray:
        matrix = process.cdist(queries, corpus, scorer=Levenshtein.distance, workers=1)
        nearest = np.argpartition(matrix, k - 1, axis=1)[:, :k]
        return np.take_along_axis(matrix, nearest, axis=1)

    expected = np.sort(scan(), axis=1).astype(float)
    scan_seconds = best_seconds(scan, args.rounds)

    header = ("system", "build s", "calls/query", "ms batch", "ns/call", "ratio to cdist")
    print(" | ".join(header))
    print(" | ".join("---" for _ in header))
    for leaf_filter in (0, 4):
        index = NearestNeighborsGNAT(pivot_distances=leaf_filter)
        index.set_distance_function(metrics.levenshtein)
        t0 = time.process_time()
        index.add_list(corpus_points)
        build_seconds = time.process_time() - t0
        before = index.distance_calls
        distances, _ = index.query(query_points, k=k)
        calls = (index.distance_calls - before) / len(queries)
        mismatched = np.flatnonzero((distances != expected).any(axis=1))
        if mismatched.size:
            row = int(mismatched[0])
            sys.exit(f"pivot_distances={leaf_filter}: query {queries[row]!r} gives {distances[row].tolist()}, "
                     f"RapidFuzz {expected[row].tolist()}")
        seconds = best_seconds(lambda: index.query(query_points, k=k), args.rounds)
        ns_per_call = seconds / (calls * len(queries)) * 1e9
        print(" | ".join((f"nearix L={leaf_filter}", f"{build_seconds:.2f}", f"{calls:,.0f}",
                          f"{seconds * 1e3:,.1f}", f"{ns_per_call:,.0f}", f"{seconds / scan_seconds:.2f}×")))
    pairs = len(queries) * len(corpus)
    print(" | ".join(("RapidFuzz cdist + argpartition", "", f"{len(corpus):,}", f"{scan_seconds * 1e3:,.1f}",
                      f"{scan_seconds / pairs * 1e9:,.0f}", "1.00×")))


if __name__ == "__main__":
    main()
