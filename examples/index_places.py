"""Places under the great-circle distance, queried on every core."""

import numpy as np

import nearix

EARTH_RADIUS_KM = 6371.0


def places(n: int, seed: int = 0) -> np.ndarray:
    rng = np.random.default_rng(seed)
    latitudes = np.arcsin(rng.uniform(-1.0, 1.0, n))
    longitudes = rng.uniform(-np.pi, np.pi, n)
    return np.column_stack([latitudes, longitudes])


def main() -> None:
    towns, visitors = places(20_000), places(500, seed=1)
    one = nearix.Index("haversine", workers=1)
    every = nearix.Index("haversine")  # workers=-1: every core
    one.add_list(towns)
    every.add_list(towns)
    d1, n1 = one.query(visitors, k=5)
    d2, n2 = every.query(visitors, k=5)
    assert np.array_equal(d1, d2) and np.array_equal(n1, n2)
    # A scan of every town for the first visitors.
    for i in range(20):
        scan = np.sort([nearix.metrics.haversine(visitors[i], t) for t in towns])[:5]
        assert np.allclose(d1[i], scan, rtol=1e-12, atol=0.0)
    print(f"nearest town to the first visitor: {d1[0, 0] * EARTH_RADIUS_KM:.1f} km; "
          "one worker and every worker agree with a scan")


if __name__ == "__main__":
    main()
