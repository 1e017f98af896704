"""A bulk add_list moves its points so that each leaf's lie side by side,
and searches under a ready-made metric read them there at a fixed stride.
The handles it returns are still the stored points: the same objects as
the index hands out, removable, and changed through them as the index sees
them, whether searched in blocks or pair by pair."""

import math

import numpy as np
import pytest

from _nearix import NearestNeighborsGNAT, metrics


def euclidean(a, b):
    return math.sqrt(sum((x - y) ** 2 for x, y in zip(a, b)))


@pytest.mark.parametrize("metric", ["compiled", "python"])
def test_handles_of_a_laid_out_build_stay_the_stored_points(metric):
    rng = np.random.default_rng(5)
    data = rng.random((1500, 4))
    index = NearestNeighborsGNAT()
    index.set_distance_function(metrics.euclidean if metric == "compiled" else euclidean)
    handles = index.add_list(data)
    assert all(index.handle(n) is handles[n] for n in range(0, 1500, 97))
    assert [list(h) for h in handles[:3]] == data[:3].tolist()

    # Written again with its own coordinates (which moves them out of the
    # row the layout gave them), or given new ones: measured as the points
    # now read, never from the rows left behind.
    for h in handles[::7]:
        own = list(h)
        h.clear()
        for x in own:
            h.push_back(x)
    moved = handles[10]
    moved.clear()
    for x in (0.25, 0.5, 0.75, 1.0):
        moved.push_back(x)
    now = np.array([list(h) for h in handles])
    queries = rng.random((20, 4))
    numbers, distances = index.query_radius(queries, 10.0, return_distance=True)
    for q, found, d in zip(queries, numbers, distances):
        assert sorted(found) == list(range(1500))
        np.testing.assert_allclose(d, np.sqrt(((now[found] - q) ** 2).sum(axis=1)), rtol=0, atol=1e-12)
    # The points written again where they were: found at 0 and removable.
    rewritten = list(range(0, 1500, 7))
    distances, found = index.query(now[rewritten], k=1)
    assert distances.max() == 0.0
    assert all(index.remove(handles[n]) for n in rewritten)
    assert not any(index.remove(handles[n]) for n in rewritten)
    assert index.size() == 1500 - len(rewritten)
