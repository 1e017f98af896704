"""An index that grows and shrinks while it answers queries, saved to a file
and loaded back.

Adds and removes are interleaved with queries, and every answer is checked
against a scan of the points the index holds at that moment. The text file
keeps every coordinate exactly."""

import os
import random
import tempfile
from collections.abc import Sequence

from nearix import NearestNeighborsGNAT, Vector


def manhattan(a: Sequence[float], b: Sequence[float]) -> float:
    return sum(abs(x - y) for x, y in zip(a, b))


class Mirror:
    """What the index should hold: points by number, and the handles that
    can remove them."""

    def __init__(self) -> None:
        self.points: dict[int, list[float]] = {}
        self.handles: dict[int, Vector] = {}
        self.next_number = 0  # points are numbered in the order they are added

    def added(self, point: list[float], handle: Vector) -> None:
        self.points[self.next_number] = point
        self.handles[self.next_number] = handle
        self.next_number += 1

    def removed(self, number: int) -> None:
        del self.points[number]
        del self.handles[number]

    def check(self, index: NearestNeighborsGNAT, query: list[float]) -> None:
        """Compares the three queries with a scan. Equal distances may come
        in any order, so k-nearest answers are compared by their distances."""
        assert index.size() == len(self.points)
        distance = {n: manhattan(query, p) for n, p in self.points.items()}
        ascending = sorted(distance.values())
        number, _ = index.nearest(query)
        assert distance[number] == ascending[0]
        numbers, _ = index.nearest_k(query, 8)
        assert [distance[n] for n in numbers] == ascending[:8]
        numbers, _ = index.nearest_r(query, 20.0)
        assert sorted(numbers) == sorted(n for n, d in distance.items() if d <= 20.0)


def random_point(rng: random.Random) -> list[float]:
    return [float(rng.randrange(100)) for _ in range(3)]


def churn(index: NearestNeighborsGNAT, mirror: Mirror, rng: random.Random, steps: int) -> str:
    """Random adds (single and in batches), removes and checked queries."""
    adds = removes = queries = 0
    for _ in range(steps):
        r = rng.random()
        if r < 0.45 or not mirror.handles:
            point = random_point(rng)
            mirror.added(point, index.add(point))
            adds += 1
        elif r < 0.55:
            batch = [random_point(rng) for _ in range(rng.randint(1, 6))]
            for point, handle in zip(batch, index.add_list(batch)):
                mirror.added(point, handle)
            adds += len(batch)
        elif r < 0.85:
            number = rng.choice(list(mirror.handles))
            assert index.remove(mirror.handles[number])
            mirror.removed(number)
            removes += 1
        else:
            mirror.check(index, random_point(rng))
            queries += 1
    return f"{adds} adds, {removes} removes, {queries} checked queries; size() = {index.size()}"


def main() -> None:
    rng = random.Random(5)
    # With rebalancing the whole tree is rebuilt as it grows (at 400 points
    # with the default degree and leaf size, then at 800, 1600...); a removal
    # cache of 50 purges removed points at least every 50 removals.
    index = NearestNeighborsGNAT(removed_cache_size=50, rebalancing=True)
    index.set_distance_function(manhattan)
    index.set_seed(5)
    mirror = Mirror()
    print("growing and shrinking:", churn(index, mirror, rng, 1200))

    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "index.txt")
        index.save(path)
        copy = NearestNeighborsGNAT()  # load takes the parameters from the file
        copy.set_distance_function(manhattan)  # needed before load when points are marked removed
        copy.load(path)
        print(f"saved ({os.path.getsize(path) // 1024} KB) and loaded: size() = {copy.size()}")

    for _ in range(30):
        query = random_point(rng)
        assert sorted(copy.nearest_r(query, 20.0)[0]) == sorted(index.nearest_r(query, 20.0)[0])
        mirror.check(copy, query)
    assert sorted(map(list, copy.list())) == sorted(mirror.points.values())
    print("the loaded index gives the same answers as the saved one")

    # The loaded points are new objects: handles from before the load do not
    # name them, and handle(number) gives the copy's own.
    some_handle = next(iter(mirror.handles.values()))
    assert not copy.remove(some_handle)
    mirror.handles = {n: h for n in mirror.points if (h := copy.handle(n)) is not None}
    print("the loaded index, growing and shrinking:", churn(copy, mirror, rng, 800))


if __name__ == "__main__":
    main()
