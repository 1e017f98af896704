"""A user's C Euclidean as a pair function against the same with its block
form (`BlockMetric`), one core: microseconds per query, k = 10, d = 8, at
100,000 and 1,000,000 uniform points, built by `add_list` (a leaf's rows are
copied side by side for the block form) and loaded from a file (leaves laid
out in order: rows handed over in place). The ready-made `metrics.euclidean`
runs beside them for reference. Rounds alternate between the forms, best of
`--rounds`; the calls of both forms are checked equal.

    python bench/bench_user_block.py [--sizes 100000 1000000] [--queries 2000] [--rounds 3]
"""

from __future__ import annotations

import argparse
import ctypes
import os
import subprocess
import tempfile
import time
from pathlib import Path

import numpy as np

from _nearix import NearestNeighborsGNAT, metrics
from nearix.metrics import BlockMetric

HERE = Path(__file__).resolve().parent

SOURCE = r"""
#include <math.h>
#include <stdint.h>

double euclidean(const double *a, intptr_t len_a, const double *b, intptr_t len_b, void *user_data) {
    double total = 0.0;
    for (intptr_t i = 0; i < len_a; ++i) total += (a[i] - b[i]) * (a[i] - b[i]);
    return sqrt(total);
}

/* Every row to the end. */
void euclidean_rows(void *bound, const double *query, intptr_t len_query, const double *rows,
                    intptr_t len_rows, intptr_t count, intptr_t stride, double cutoff, double *out) {
    for (intptr_t r = 0; r < count; ++r) {
        const double *row = rows + r * stride;
        double total = 0.0;
        for (intptr_t i = 0; i < len_query; ++i) total += (query[i] - row[i]) * (query[i] - row[i]);
        out[r] = sqrt(total);
    }
}

/* A row stops once past the cutoff (docs/block-metrics.md). */
void euclidean_rows_cut(void *bound, const double *query, intptr_t len_query, const double *rows,
                        intptr_t len_rows, intptr_t count, intptr_t stride, double cutoff, double *out) {
    const double stop = cutoff > 1e-150 ? cutoff * cutoff * (1.0 + 1e-12) : INFINITY;
    for (intptr_t r = 0; r < count; ++r) {
        const double *row = rows + r * stride;
        double total = 0.0;
        for (intptr_t i = 0; i < len_query; ++i) {
            total += (query[i] - row[i]) * (query[i] - row[i]);
            if (total > stop) break;
        }
        out[r] = total > stop ? INFINITY : sqrt(total);
    }
}
"""


def build_library(directory: Path) -> ctypes.CDLL:
    (directory / "userblock.c").write_text(SOURCE)
    subprocess.run(["cc", "-O2", "-ffp-contract=off", "-shared", "-fPIC", "-o", "libuserblock.so", "userblock.c",
                    "-lm"], cwd=directory, check=True)
    lib = ctypes.CDLL(str(directory / "libuserblock.so"))
    doubles, length = ctypes.POINTER(ctypes.c_double), ctypes.c_ssize_t
    lib.euclidean.restype = ctypes.c_double
    lib.euclidean.argtypes = [doubles, length, doubles, length, ctypes.c_void_p]
    for name in ("euclidean_rows", "euclidean_rows_cut"):
        f = getattr(lib, name)
        f.restype = None
        f.argtypes = [ctypes.c_void_p, doubles, length, doubles, length, length, length, ctypes.c_double, doubles]
    return lib


def seconds_of_queries(index: NearestNeighborsGNAT, queries: np.ndarray) -> tuple[float, int, np.ndarray]:
    before = index.distance_calls
    t0 = time.perf_counter()
    _, numbers = index.query(queries, k=10, workers=1)
    return time.perf_counter() - t0, index.distance_calls - before, numbers


def run_size(n: int, forms: dict[str, object], queries_count: int, rounds: int, directory: Path) -> list[str]:
    rng = np.random.default_rng(n)
    points = rng.random((n, 8))
    queries = rng.random((queries_count, 8))
    path = directory / f"index-{n}.txt"
    states = {}
    for state in ("add_list", "load"):
        indexes = {}
        for name, metric in forms.items():
            index = NearestNeighborsGNAT()
            index.set_seed(1)
            index.set_distance_function(metric)
            if state == "add_list":
                index.add_list(points)
                if not path.exists():
                    index.save(str(path))
            else:
                index.load(str(path))
            indexes[name] = index
        states[state] = indexes
    lines = []
    for state, indexes in states.items():
        best = dict.fromkeys(indexes, float("inf"))
        calls, answers = {}, {}
        for _ in range(rounds):
            for name, index in indexes.items():
                seconds, calls[name], answers[name] = seconds_of_queries(index, queries)
                best[name] = min(best[name], seconds)
        pair = best["pair"]
        same = all(calls[name] == calls["pair"] and (answers[name] == answers["pair"]).all() for name in indexes)
        row = " | ".join(f"{best[name] / queries_count * 1e6:8.1f}" for name in indexes)
        ratios = " | ".join(f"{pair / best[name]:.2f}" for name in indexes if name != "pair")
        lines.append(f"| {n:>9,} | {state:8} | {row} | {ratios} | {calls['pair'] / queries_count:,.0f} | {same} |")
    path.unlink()
    return lines


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--sizes", type=int, nargs="+", default=[100_000, 1_000_000])
    parser.add_argument("--queries", type=int, default=2000)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--out", type=Path, default=HERE / "results" / "user-block.md")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as temporary:
        directory = Path(temporary)
        lib = build_library(directory)
        forms = {
            "pair": lib.euclidean,
            "block": BlockMetric(lib.euclidean, lib.euclidean_rows),
            "block, cutoff": BlockMetric(lib.euclidean, lib.euclidean_rows_cut),
            "ready-made": metrics.euclidean,
        }
        load_before = os.getloadavg()
        header = " | ".join(f"{name} µs" for name in forms)
        ratio_header = " | ".join(f"pair ÷ {name}" for name in forms if name != "pair")
        lines = [
            f"| points | built by | {header} | {ratio_header} | calls per query | same calls and answers |",
            "|---:|---|" + "---:|" * (2 * len(forms) - 1) + "---:|---|",
        ]
        for n in args.sizes:
            lines += run_size(n, forms, args.queries, args.rounds, directory)
        load_after = os.getloadavg()
    text = "\n".join(
        [
            "# A user's C Euclidean: pair function against its block form",
            "",
            f"d = 8, k = 10, {args.queries} queries, one core (`workers=1`), best of {args.rounds} alternating "
            f"rounds; load average {load_before[0]:.1f} before, {load_after[0]:.1f} after.",
            "",
            *lines,
            "",
        ]
    )
    print(text)
    args.out.write_text(text)


if __name__ == "__main__":
    main()
