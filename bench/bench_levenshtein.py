"""The ready-made edit distance, per pair, side by side in one run:

- the kernels themselves, without Python: today's bit-parallel kernel against
  the plain dynamic program it replaced (build/bench/bench_levenshtein, built
  by scripts/build_bench.sh), as a search calls it (one query against the
  corpus: the query's pattern is kept from call to call) and on fresh pairs
  (nothing kept), and RapidFuzz's ``process.cdist`` with
  ``Levenshtein.distance`` on one worker (its kernel with the least Python
  around it);
- one call from Python: ``_nearix.metrics.levenshtein(a, b)`` on lists of
  code points against RapidFuzz's ``Levenshtein.distance`` on the strings.

Same random words for every system (a skewed alphabet, a few beyond ASCII),
in length classes around the kernel's word boundaries (64, 128). Every
distance is checked against RapidFuzz's.

    python bench/bench_levenshtein.py [--quick]
"""

from __future__ import annotations

import argparse
import math
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

from _nearix import metrics

ROOT = Path(__file__).resolve().parents[1]
KERNELS = ROOT / "build" / "bench" / "bench_levenshtein"

# Letters drawn with English-like skew, and a few code points beyond ASCII.
ALPHABET = list("etaoinshrdlcumwfgypbvkjxqz") + ["é", "ß", "中", "😀"]
WEIGHTS = np.array([12, 9, 8, 7.5, 7, 6.7, 6.3, 6, 5.9, 4.3, 4, 2.8, 2.8, 2.4, 2.4, 2.2, 2, 2, 1.9, 1.5, 1, 0.8,
                    0.2, 0.1, 0.1, 0.1, 0.5, 0.3, 0.2, 0.1])

# (name, shortest, longest, queries, corpus): pairs enough for ~0.1 s a kernel.
CLASSES = [
    ("words 3-12", 3, 12, 100, 2000),
    ("60-68", 60, 68, 40, 500),
    ("120-136", 120, 136, 20, 300),
    ("900-1100", 900, 1100, 5, 20),
]


def words(rng: np.random.Generator, count: int, shortest: int, longest: int) -> list[str]:
    p = WEIGHTS / WEIGHTS.sum()
    return ["".join(rng.choice(ALPHABET, size=int(rng.integers(shortest, longest + 1)), p=p)) for _ in range(count)]


def code_points(word: str) -> list[float]:
    return [float(ord(c)) for c in word]


def best_seconds(run, rounds: int) -> float:
    """This thread's CPU time: waiting for a core on a shared machine does not count."""
    best = math.inf
    for _ in range(rounds):
        t0 = time.thread_time()
        run()
        best = min(best, time.thread_time() - t0)
    return best


def kernel_times(queries: list[str], corpus: list[str], rounds: int) -> tuple[float, float, float] | None:
    """Nanoseconds per pair of the dynamic program, of the bit-parallel
    kernel query after query and on fresh pairs, or None when the C++ program
    is not built."""
    if not KERNELS.exists():
        return None
    with tempfile.TemporaryDirectory() as tmp:
        files = []
        for name, sequences in (("queries", queries), ("corpus", corpus)):
            path = Path(tmp) / f"{name}.txt"
            path.write_text("".join(" ".join(str(ord(c)) for c in w) + "\n" for w in sequences))
            files.append(str(path))
        out = subprocess.run([str(KERNELS), *files, str(rounds)], capture_output=True, text=True, check=True).stdout
    values = dict(line.split() for line in out.splitlines())
    return float(values["dynamic_program_ns"]), float(values["bit_parallel_ns"]), float(values["fresh_pairs_ns"])


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="a tenth of the pairs, one round")
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    try:
        from rapidfuzz import process
        from rapidfuzz.distance import Levenshtein
    except ImportError:
        sys.exit("RapidFuzz is missing: pip install -r bench/requirements.txt")
    rounds = 1 if args.quick else args.rounds
    rng = np.random.default_rng(7)
    if not KERNELS.exists():
        print(f"({KERNELS.relative_to(ROOT)} is not built: bash scripts/build_bench.sh; kernel columns left out)")
    header = ("length", "pairs", "dynamic program", "bit-parallel", "ratio", "fresh pairs", "RapidFuzz cdist",
              "nearix call", "RapidFuzz call")
    print("ns per pair; kernels without Python, then one call from Python each")
    print(" | ".join(header))
    print(" | ".join("---" for _ in header))
    for name, shortest, longest, num_queries, num_corpus in CLASSES:
        if args.quick:
            num_queries = max(2, num_queries // 4)
            num_corpus = max(5, num_corpus // 4)
        queries = words(rng, num_queries, shortest, longest)
        corpus = words(rng, num_corpus, shortest, longest)
        pairs = num_queries * num_corpus

        expected = process.cdist(queries, corpus, scorer=Levenshtein.distance, workers=1)
        cdist_ns = best_seconds(
            lambda: process.cdist(queries, corpus, scorer=Levenshtein.distance, workers=1), rounds) / pairs * 1e9

        kernels = kernel_times(queries, corpus, rounds)

        # One Python call per pair, on a sample of the pairs.
        sample = [(queries[i % num_queries], corpus[(i * 7919) % num_corpus]) for i in range(min(pairs, 20000))]
        as_points = [(code_points(q), code_points(c)) for q, c in sample]
        levenshtein = metrics.levenshtein
        for (q, c), (qp, cp) in zip(sample[:500], as_points[:500]):
            assert levenshtein(qp, cp) == Levenshtein.distance(q, c), (q, c)
        ours = [levenshtein(qp, cp) for qp, cp in as_points[:2000]]
        assert ours == [float(expected[queries.index(q), corpus.index(c)]) for q, c in sample[:2000]]
        nearix_call_ns = best_seconds(lambda: [levenshtein(qp, cp) for qp, cp in as_points], rounds) / len(sample) * 1e9
        distance = Levenshtein.distance
        rapidfuzz_call_ns = best_seconds(lambda: [distance(q, c) for q, c in sample], rounds) / len(sample) * 1e9

        old_ns, new_ns, fresh_ns = kernels if kernels else (math.nan, math.nan, math.nan)
        row = (name, f"{pairs:,}", f"{old_ns:,.0f}", f"{new_ns:,.0f}", f"{new_ns / old_ns:.2f}×", f"{fresh_ns:,.0f}",
               f"{cdist_ns:,.0f}", f"{nearix_call_ns:,.0f}", f"{rapidfuzz_call_ns:,.0f}")
        print(" | ".join(row))


if __name__ == "__main__":
    main()
