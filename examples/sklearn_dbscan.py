"""DBSCAN under a distance function of your own, through the index.

scikit-learn's DBSCAN(metric=f) with a Python function f searches a ball tree
that calls f for every distance, and is slow. A GNATTransformer in front of
DBSCAN(metric="precomputed") finds the same neighbourhoods with fewer calls;
the clusters are the same, label for label.

    python examples/sklearn_dbscan.py                   # 1,000 places
    python examples/sklearn_dbscan.py --points 20000    # the slow case

Needs scikit-learn (pip install nearix[sklearn]).
"""

import argparse
import math
import time

import numpy as np
import numpy.typing as npt
from sklearn.cluster import DBSCAN
from sklearn.pipeline import make_pipeline

from nearix.sklearn import GNATTransformer

EARTH_RADIUS_KM = 6371.0
EPS_KM = 40.0


class GreatCircleKm:
    """Haversine distance in km between [latitude, longitude] points in
    degrees, counting its calls. scikit-learn passes NumPy rows, the index
    lists: both index the same way."""

    def __init__(self) -> None:
        self.calls = 0

    def __call__(self, a: list[float], b: list[float]) -> float:
        self.calls += 1
        lat1, lon1 = math.radians(a[0]), math.radians(a[1])
        lat2, lon2 = math.radians(b[0]), math.radians(b[1])
        h = math.sin((lat2 - lat1) / 2) ** 2 + math.cos(lat1) * math.cos(lat2) * math.sin((lon2 - lon1) / 2) ** 2
        return 2 * EARTH_RADIUS_KM * math.asin(min(1.0, math.sqrt(h)))


def places(n: int, seed: int = 3) -> npt.NDArray[np.float64]:
    """Towns around 40 centres over Europe, and a few scattered ones."""
    rng = np.random.default_rng(seed)
    centres = np.column_stack([rng.uniform(36, 60, 40), rng.uniform(-10, 30, 40)])
    clustered = n - n // 10
    around = centres[rng.integers(0, len(centres), clustered)] + rng.normal(0, 0.25, (clustered, 2))
    scattered = np.column_stack([rng.uniform(36, 60, n - clustered), rng.uniform(-10, 30, n - clustered)])
    return np.concatenate([around, scattered])


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--points", type=int, default=1000, help="number of places (default 1000)")
    points = places(parser.parse_args().points)
    print(f"{len(points)} places, DBSCAN with eps = {EPS_KM} km under a Python great-circle distance")

    plain = GreatCircleKm()
    start = time.perf_counter()
    expected = DBSCAN(eps=EPS_KM, min_samples=5, metric=plain).fit_predict(points)
    plain_seconds = time.perf_counter() - start

    counted = GreatCircleKm()
    pipeline = make_pipeline(
        GNATTransformer(radius=EPS_KM, metric=counted), DBSCAN(eps=EPS_KM, min_samples=5, metric="precomputed")
    )
    start = time.perf_counter()
    labels = pipeline.fit_predict(points)
    ours_seconds = time.perf_counter() - start

    print(f"DBSCAN(metric=f):              {plain_seconds:7.2f} s, {plain.calls:>11,} distance calls")
    print(f"GNATTransformer -> DBSCAN:     {ours_seconds:7.2f} s, {counted.calls:>11,} distance calls")
    clusters = len(set(labels.tolist()) - {-1})
    print(f"{clusters} clusters, {int((labels == -1).sum())} places as noise")
    same = bool(np.array_equal(labels, expected))
    assert same, "the pipeline's labels differ from DBSCAN's"
    print(f"same labels: {same}")


if __name__ == "__main__":
    main()
