"""A sliding window over streaming points: add a batch, remove the oldest by
number, query; the defaults of nearix.Index are chosen for this."""

import numpy as np

import nearix

ADD, DROP, QUERIES, K = 2000, 1500, 200, 5


def main() -> None:
    rng = np.random.default_rng(0)
    index = nearix.Index("euclidean")
    window: dict[int, np.ndarray] = {}
    oldest = 0
    for _ in range(6):
        batch = rng.random((ADD, 4))
        for number, point in zip(index.add_list(batch).tolist(), batch):
            window[number] = point
        gone = np.arange(oldest, oldest + DROP)
        assert index.remove_numbers(gone).all()
        for number in gone.tolist():
            del window[number]
        oldest += DROP
        queries = rng.random((QUERIES, 4))
        distances, numbers = index.query(queries, k=K)
        live = np.array(list(window.values()))
        scan = np.sort(np.linalg.norm(live[None, :, :] - queries[:, None, :], axis=2), axis=1)[:, :K]
        assert np.allclose(distances, scan, rtol=1e-12, atol=1e-15)
        assert all(int(n) in index for n in numbers.ravel())
    print(f"{len(index)} points in the window; every batch's answers agree with a scan of the live points")


if __name__ == "__main__":
    main()
