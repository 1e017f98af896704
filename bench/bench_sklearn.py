"""DBSCAN under a Python distance function: scikit-learn's DBSCAN(metric=f),
whose ball tree calls f for every distance, against a GNATTransformer in front
of DBSCAN(metric="precomputed"), on the places of examples/sklearn_dbscan.py
(towns around 40 centres, great-circle distance in km, eps = 40 km). Also the
pipeline under the compiled haversine metric, whose calls are not counted.

    python bench/bench_sklearn.py                  # 2,000, 5,000 and 20,000 places
    python bench/bench_sklearn.py --sizes 2000     # a quick run

Prints, for each size, time and distance calls side by side, one run each
(the 20,000-place DBSCAN(metric=f) takes minutes). Labels are checked equal;
a mismatch exits with status 1.
"""

from __future__ import annotations

import argparse
import sys
import time
from pathlib import Path

import numpy as np
from sklearn.cluster import DBSCAN
from sklearn.pipeline import make_pipeline

from nearix import metrics
from nearix.sklearn import GNATTransformer

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "examples"))
from sklearn_dbscan import EARTH_RADIUS_KM, EPS_KM, GreatCircleKm, places  # noqa: E402

MIN_SAMPLES = 5


def timed(run):
    start = time.perf_counter()
    answer = run()
    return time.perf_counter() - start, answer


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--sizes", type=int, nargs="+", default=[2000, 5000, 20000])
    args = parser.parse_args()
    print(
        "| places | DBSCAN(metric=f) s | calls | GNAT pipeline s | calls | time ratio | call ratio "
        "| compiled haversine pipeline s |"
    )
    print("|---:|---:|---:|---:|---:|---:|---:|---:|")
    failed = False
    for n in args.sizes:
        points = places(n)
        plain = GreatCircleKm()
        plain_s, expected = timed(lambda: DBSCAN(eps=EPS_KM, min_samples=MIN_SAMPLES, metric=plain).fit_predict(points))
        counted = GreatCircleKm()
        ours = make_pipeline(
            GNATTransformer(radius=EPS_KM, metric=counted),
            DBSCAN(eps=EPS_KM, min_samples=MIN_SAMPLES, metric="precomputed"),
        )
        ours_s, labels = timed(lambda: ours.fit_predict(points))
        # The compiled metric measures radians on the unit sphere.
        radians = np.radians(points)
        eps = EPS_KM / EARTH_RADIUS_KM
        compiled = make_pipeline(
            GNATTransformer(radius=eps, metric=metrics.haversine),
            DBSCAN(eps=eps, min_samples=MIN_SAMPLES, metric="precomputed"),
        )
        compiled_s, compiled_labels = timed(lambda: compiled.fit_predict(radians))
        same = np.array_equal(labels, expected)
        # Rounding may move a pair at exactly eps across it under another
        # formula: report, do not fail, for the compiled metric.
        agree = float(np.mean(compiled_labels == expected))
        failed |= not same
        print(
            f"| {n:,} | {plain_s:.2f} | {plain.calls:,} | {ours_s:.2f} | {counted.calls:,} "
            f"| {plain_s / ours_s:.1f}x | {plain.calls / counted.calls:.1f}x | {compiled_s:.3f} |"
            + ("" if same else "  LABELS DIFFER")
            + ("" if agree == 1 else f"  (compiled: {agree:.2%} labels equal)")
        )
        sys.stdout.flush()
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
