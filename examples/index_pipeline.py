"""A scikit-learn pipeline: neighbours under a metric named, then DBSCAN on
the precomputed graph, against DBSCAN with the same metric."""

import numpy as np
from sklearn.cluster import DBSCAN
from sklearn.pipeline import make_pipeline

from nearix.sklearn import GNATTransformer

EPS = 0.004  # radians, about 25 km


def main() -> None:
    rng = np.random.default_rng(0)
    centres = np.column_stack([rng.uniform(-1.2, 1.2, 30), rng.uniform(-3.0, 3.0, 30)])
    points = centres[rng.integers(0, 30, 3000)] + rng.normal(scale=0.002, size=(3000, 2))
    ours = make_pipeline(
        GNATTransformer(radius=EPS, metric="haversine", pivot_distances=4, n_jobs=-1),
        DBSCAN(eps=EPS, metric="precomputed"),
    ).fit_predict(points)
    theirs = DBSCAN(eps=EPS, metric="haversine").fit_predict(points)
    same = bool(np.array_equal(ours, theirs))
    assert same
    print(f"{len(set(ours.tolist()) - {-1})} clusters; same labels: {same}")


if __name__ == "__main__":
    main()
