"""One nearest-neighbour index spread over the workers of a Dask cluster.

``DistributedIndex`` keeps its points in ``shards`` indexes, each held by
``replicas`` workers as a Dask actor. Point number ``g`` lives on shard
``g % shards``; every replica of a shard receives the same additions and
removals in the same order, so replicas hold the same points. A query batch is
cut into one slice per replica of each shard, every shard answers the whole
batch, and the shards' answers are merged by distance in this process.

Needs ``dask.distributed`` (``pip install nearix[dask]``); the workers need
``nearix`` installed too, since the shards run its index there.
"""

from __future__ import annotations

# distributed's Client methods have no annotations.
# mypy: disable-error-code="no-untyped-call"

import json
import os
from collections.abc import Callable, Sequence
from typing import Any

import numpy as np
import numpy.typing as npt
from distributed import Client, Future

from _nearix import NearestNeighborsGNAT, Vector

__all__ = ["DistributedIndex"]

MANIFEST = "manifest.json"
MANIFEST_FORMAT = 1

Points = npt.NDArray[Any] | Sequence[Sequence[float] | npt.NDArray[Any]]
Radii = float | npt.ArrayLike

NO_NUMBERS = np.empty(0, dtype=np.int64)
NO_DISTANCES = np.empty(0, dtype=np.float64)


class _Shard:
    """One index on one worker, with the global number of each of its points.

    Runs as a Dask actor: its methods execute on the worker, one at a time."""

    def __init__(
        self, metric: Callable[[list[float], list[float]], float], params: dict[str, Any], seed: int | None
    ) -> None:
        self._index = NearestNeighborsGNAT(**params)
        if seed is not None:
            self._index.set_seed(seed)
        self._index.set_distance_function(metric)
        # The global number of each local number, in local order; global
        # numbers reach a shard in increasing order, so this stays sorted.
        self._globals = np.empty(0, dtype=np.int64)

    def size(self) -> int:
        return self._index.size()

    def add_list(self, points: Any, numbers: npt.NDArray[np.int64]) -> int:
        before = self._index.size()
        try:
            self._index.add_list(points)
        except BaseException:
            # A failed bulk add may have stored (and numbered) its first
            # rows; record them so that local and global numbers stay in step.
            self._record(numbers[: self._index.size() - before])
            raise
        self._record(numbers)
        return self._index.size()

    def _record(self, numbers: npt.NDArray[np.int64]) -> None:
        self._globals = np.concatenate([self._globals, numbers.astype(np.int64)])

    def remove(self, numbers: npt.NDArray[np.int64]) -> tuple[npt.NDArray[np.bool_], int]:
        removed = np.zeros(len(numbers), dtype=bool)
        for i, number in enumerate(numbers):
            handle = self._handle_of(int(number))
            removed[i] = handle is not None and self._index.remove(handle)
        return removed, self._index.size()

    def _handle_of(self, number: int) -> Vector | None:
        local = int(np.searchsorted(self._globals, number))
        if local == len(self._globals) or self._globals[local] != number:
            return None
        return self._index.handle(local)

    # The caller's rows arrive as it sent them: an array or a list of points.
    def query(
        self, points: Any, k: int
    ) -> tuple[npt.NDArray[np.float64], npt.NDArray[np.int64]]:
        distances, numbers = self._index.query(points, k=k, return_distance=True)
        return distances, self._globals[numbers]

    def query_radius(
        self, points: Any, radii: npt.NDArray[np.float64], return_distance: bool
    ) -> tuple[list[npt.NDArray[np.int64]], list[npt.NDArray[np.float64]] | None]:
        found = self._index.query_radius(points, radii, return_distance=return_distance)
        numbers, distances = found if return_distance else (found, None)
        return [self._globals[row] for row in numbers], None if distances is None else list(distances)

    def save(self, index_file: str, numbers_file: str) -> None:
        self._index.save(index_file)
        with open(numbers_file, "wb") as out:
            np.save(out, self._globals)

    def load(self, index_file: str, numbers_file: str) -> int:
        with open(numbers_file, "rb") as source:
            numbers = np.load(source)
        self._index.load(index_file)
        self._globals = numbers.astype(np.int64)
        return self._index.size()


class DistributedIndex:
    """An exact nearest-neighbour index over the workers of ``client``.

    ``shards`` splits the points (for more data than one process should
    hold); ``replicas`` gives each shard that many workers, which share every
    query batch (for throughput). ``metric`` and the keyword parameters of
    ``NearestNeighborsGNAT`` are shipped to every worker; the metric must
    pickle (cloudpickle takes lambdas and local functions). With ``seed``
    every shard's pivot choice is seeded with it.
    """

    def __init__(
        self,
        client: Client,
        metric: Callable[[list[float], list[float]], float],
        *,
        shards: int = 1,
        replicas: int = 1,
        seed: int | None = None,
        **params: Any,
    ) -> None:
        if shards < 1 or replicas < 1:
            raise ValueError(f"shards and replicas must be at least 1, got shards={shards}, replicas={replicas}")
        workers = sorted(client.scheduler_info()["workers"])
        if replicas > len(workers):
            raise ValueError(
                f"replicas={replicas} needs as many workers, and the cluster has {len(workers)}"
            )
        self._client = client
        self._metric = metric
        self._params = dict(params)
        self._seed = seed
        self._replicas = replicas
        self._next_number = 0
        self._futures, self._actors = self._start_shards(shards)
        self._sizes = [0] * shards

    def _start_shards(self, shards: int) -> tuple[list[Future[Any]], list[list[Any]]]:
        """Starts shards × replicas actors; replica j of shard s goes to the
        next worker in turn, so the replicas of one shard never share one
        while there are enough workers."""
        workers = sorted(self._client.scheduler_info()["workers"])
        futures = []
        for s in range(shards):
            for j in range(self._replicas):
                worker = workers[(s * self._replicas + j) % len(workers)]
                futures.append(
                    self._client.submit(
                        _Shard,
                        self._metric,
                        self._params,
                        self._seed,
                        actor=True,
                        workers=[worker],
                        allow_other_workers=False,
                        pure=False,
                    )
                )
        proxies = self._client.gather(futures)
        actors = [proxies[s * self._replicas : (s + 1) * self._replicas] for s in range(shards)]
        return futures, actors

    @property
    def shards(self) -> int:
        return len(self._actors)

    @property
    def replicas(self) -> int:
        return self._replicas

    def size(self) -> int:
        """The number of live points over all shards."""
        return sum(self._sizes)

    def __len__(self) -> int:
        return self.size()

    def add_list(self, points: Points) -> npt.NDArray[np.int64]:
        """Adds the points (a 2-D array or a list of points) and returns
        their global numbers, in input order. Numbers are never reused."""
        rows = points if isinstance(points, np.ndarray) else list(points)
        if isinstance(rows, np.ndarray) and rows.ndim != 2:
            raise ValueError("add_list expects a 2D NumPy array or a list of 1D arrays/lists.")
        numbers = np.arange(self._next_number, self._next_number + len(rows), dtype=np.int64)
        self._next_number += len(rows)
        pending = []
        for s, replicas in enumerate(self._actors):
            first = (s - int(numbers[0])) % self.shards if len(numbers) else 0
            part, part_numbers = rows[first :: self.shards], numbers[first :: self.shards]
            if len(part_numbers):
                pending.append((s, [actor.add_list(part, part_numbers) for actor in replicas]))
        self._settle(pending)
        return numbers

    def _settle(self, pending: list[tuple[int, list[Any]]]) -> None:
        """Waits for every replica's answer (the new size of its shard) and
        re-raises the first error once all have answered."""
        error: BaseException | None = None
        for s, futures in pending:
            for future in futures:
                try:
                    self._sizes[s] = future.result()
                except BaseException as exc:
                    error = error or exc
        if error is not None:
            for s, replicas in enumerate(self._actors):
                self._sizes[s] = replicas[0].size().result()
            raise error

    def remove(self, numbers: int | npt.ArrayLike) -> bool | npt.NDArray[np.bool_]:
        """Removes the points of these global numbers. Returns, for each,
        whether a live point had it (a bool for a single number)."""
        wanted = np.asarray(numbers, dtype=np.int64)
        flat = wanted.reshape(-1)
        removed = np.zeros(len(flat), dtype=bool)
        pending = []
        for s, replicas in enumerate(self._actors):
            (rows,) = np.nonzero(flat % self.shards == s)
            if len(rows):
                pending.append((s, rows, [actor.remove(flat[rows]) for actor in replicas]))
        for s, rows, futures in pending:
            for future in futures:
                removed[rows], self._sizes[s] = future.result()
        if wanted.ndim == 0:
            return bool(removed[0])
        return removed.reshape(wanted.shape)

    def query(
        self, points: Points, k: int = 1, return_distance: bool = True
    ) -> tuple[npt.NDArray[np.float64], npt.NDArray[np.int64]] | npt.NDArray[np.int64]:
        """The k nearest live points of each row, nearest first, as
        ``(distances, numbers)`` arrays of shape (rows, k), or only
        ``numbers`` without ``return_distance``."""
        if k > self.size():
            raise ValueError(f"k must be less than or equal to the number of training points: k={k}, size={self.size()}")
        rows = points if isinstance(points, np.ndarray) else list(points)
        distances = np.empty((len(rows), k), dtype=np.float64)
        numbers = np.empty((len(rows), k), dtype=np.int64)
        if k == 0:
            return (distances, numbers) if return_distance else numbers
        answers = self._fan_out(rows, lambda s, actor, part, first, last: actor.query(part, min(k, self._sizes[s])))
        for first, last, parts in answers:
            part_distances = np.concatenate([d for d, _ in parts], axis=1)
            part_numbers = np.concatenate([n for _, n in parts], axis=1)
            order = np.argsort(part_distances, axis=1, kind="stable")[:, :k]
            distances[first:last] = np.take_along_axis(part_distances, order, axis=1)
            numbers[first:last] = np.take_along_axis(part_numbers, order, axis=1)
        return (distances, numbers) if return_distance else numbers

    def query_radius(
        self, points: Points, r: Radii, return_distance: bool = False, sort_results: bool = False
    ) -> npt.NDArray[np.object_] | tuple[npt.NDArray[np.object_], npt.NDArray[np.object_]]:
        """Every live point within ``r`` (a radius, or one per row) of each
        row: an object array of int64 number arrays, or ``(numbers,
        distances)`` with ``return_distance``; nearest first with
        ``sort_results``, otherwise shard by shard."""
        if sort_results and not return_distance:
            raise ValueError("return_distance must be True if sort_results is True")
        rows = points if isinstance(points, np.ndarray) else list(points)
        radii = np.broadcast_to(np.asarray(r, dtype=np.float64), (len(rows),))
        answers = self._fan_out(
            rows, lambda s, actor, part, first, last: actor.query_radius(part, radii[first:last], return_distance)
        )
        numbers = np.empty(len(rows), dtype=object)
        distances = np.empty(len(rows), dtype=object)
        for first, last, parts in answers:
            for i in range(last - first):
                row_numbers = np.concatenate([NO_NUMBERS, *(n[i] for n, _ in parts)])
                if return_distance:
                    row_distances = np.concatenate([NO_DISTANCES, *(d[i] for _, d in parts)])
                    if sort_results:
                        order = np.argsort(row_distances, kind="stable")
                        row_numbers, row_distances = row_numbers[order], row_distances[order]
                    distances[first + i] = row_distances
                numbers[first + i] = row_numbers
        return (numbers, distances) if return_distance else numbers

    def _fan_out(
        self, rows: Any, ask: Callable[[int, Any, Any, int, int], Any]
    ) -> list[tuple[int, int, list[Any]]]:
        """Cuts the rows into one slice per replica; every shard answers every
        slice. Returns, per slice, its bounds and the answers of the shards
        that hold points."""
        bounds = np.linspace(0, len(rows), self._replicas + 1).astype(int)
        live = [(s, replicas) for s, replicas in enumerate(self._actors) if self._sizes[s] > 0]
        pending = []
        for j in range(self._replicas):
            first, last = int(bounds[j]), int(bounds[j + 1])
            if first < last:
                part = rows[first:last]
                pending.append((first, last, [ask(s, replicas[j], part, first, last) for s, replicas in live]))
        return [(first, last, [future.result() for future in futures]) for first, last, futures in pending]

    def save(self, directory: str | os.PathLike[str]) -> None:
        """Writes one index file and one file of global numbers per shard,
        and a manifest, into ``directory`` (created if missing). The workers
        write the shard files, so on a cluster the directory must be one
        that they and this process share."""
        directory = os.fspath(directory)
        os.makedirs(directory, exist_ok=True)
        files = [_shard_files(directory, s) for s in range(self.shards)]
        futures = [replicas[0].save(*names) for replicas, names in zip(self._actors, files)]
        for future in futures:
            future.result()
        manifest = {
            "format": MANIFEST_FORMAT,
            "shards": self.shards,
            "next_number": self._next_number,
            "files": [[os.path.basename(name) for name in names] for names in files],
        }
        temporary = os.path.join(directory, MANIFEST + ".tmp")
        with open(temporary, "w") as out:
            json.dump(manifest, out, indent=1)
        os.replace(temporary, os.path.join(directory, MANIFEST))

    def load(self, directory: str | os.PathLike[str]) -> None:
        """Replaces the whole content with what ``save`` wrote into
        ``directory`` (its number of shards included), keeping the metric
        and the number of replicas. A failed load leaves the index as it was."""
        directory = os.fspath(directory)
        with open(os.path.join(directory, MANIFEST)) as source:
            manifest = json.load(source)
        if manifest.get("format") != MANIFEST_FORMAT:
            raise ValueError(f"{directory}: not a manifest of format {MANIFEST_FORMAT}")
        futures, actors = self._start_shards(int(manifest["shards"]))
        files = [[os.path.join(directory, name) for name in names] for names in manifest["files"]]
        sizes = [[actor.load(*names) for actor in replicas] for replicas, names in zip(actors, files)]
        loaded = [[future.result() for future in shard][0] for shard in sizes]
        self._futures, self._actors, self._sizes = futures, actors, loaded
        self._next_number = int(manifest["next_number"])


def _shard_files(directory: str, shard: int) -> tuple[str, str]:
    return (os.path.join(directory, f"shard-{shard}.nearix"), os.path.join(directory, f"shard-{shard}.numbers.npy"))
