"""One nearest-neighbour index spread over the workers of a cluster, whatever
the engine that runs it.

``ShardedIndex`` keeps its points in ``shards`` indexes, each held by
``replicas`` actors on different workers. Point number ``g`` lives on shard
``g % shards``. This module holds the numbering, the routing of numbers to
shards and the merging of the shards' answers; the actor is in
``nearix._shard``, the replicas and their failover in ``nearix._replicas``,
the sliced fan-out of a call in ``nearix._fanout`` and saves in
``nearix._manifest``. An engine only starts actors on workers and calls
their methods (``Engine``), so a new engine is one small adapter
(``nearix.dask`` is the Dask one).

Every call to an actor does a bounded slice of the work (about
``call_seconds`` by the shard's own clock), so that no call keeps a worker
busy long enough to miss its heartbeats.
"""

from __future__ import annotations

import threading
from collections.abc import Sequence
from typing import Any

import numpy as np
import numpy.typing as npt

from _nearix import NearestNeighborsGNAT
from nearix._conventions import (
    count,
    flag,
    number_equal_to,
    radii_for,
    removal_numbers,
    rows_of,
    single_removal_number,
)
from nearix._conventions import workers as check_workers
from nearix._engine import Engine, ShardUnavailable, WorkerLost
from nearix._fanout import FIRST_ROWS, FanOut, Pace
from nearix._manifest import Saves
from nearix._shard import Shard

__all__ = ["Engine", "ShardedIndex", "ShardUnavailable", "WorkerLost", "Shard"]

Points = npt.NDArray[Any] | Sequence[Sequence[float] | npt.NDArray[Any]]
Radii = float | npt.ArrayLike

NO_NUMBERS = np.empty(0, dtype=np.int64)
NO_DISTANCES = np.empty(0, dtype=np.float64)


class ShardedIndex(Saves, FanOut):
    """An exact nearest-neighbour index over the workers of ``engine``.

    ``shards`` splits the points (for more data than one process should
    hold); ``replicas`` keeps each shard on that many workers, which share
    every query batch (throughput) and stand in for each other when one is
    lost (availability). ``metric`` and the keyword parameters of
    ``NearestNeighborsGNAT`` go to every actor; with ``seed`` every shard's
    pivot choice is seeded with it. ``call_seconds`` bounds the work of one
    call to an actor.

    Calls from several threads are served one at a time.
    """

    def __init__(
        self,
        engine: Engine,
        metric: Any,
        *,
        shards: int = 1,
        replicas: int = 1,
        seed: int | None = None,
        call_seconds: float = 0.2,
        **params: Any,
    ) -> None:
        if shards < 1 or replicas < 1:
            raise ValueError(f"shards and replicas must be at least 1, got shards={shards}, replicas={replicas}")
        workers = engine.workers()
        if replicas > len(workers):
            raise ValueError(f"replicas={replicas} needs as many workers, and the cluster has {len(workers)}")
        if not call_seconds > 0:
            raise ValueError(f"call_seconds must be positive, got {call_seconds}")
        self._engine = engine
        self._metric = metric
        self._params = dict(params)
        self._seed = seed
        self._replica_count = replicas
        self._pace = Pace(call_seconds)
        self._lock = threading.RLock()
        self._next_number = 0
        self._live = np.zeros(0, dtype=bool)
        self._replicas = self._start_shards(shards, workers)
        self._sizes = [0] * shards
        self._entries = [0] * shards
        self._lost: set[int] = set()


    # -- the public surface -----------------------------------------------

    @property
    def replicas(self) -> int:
        return self._replica_count

    @property
    def placement(self) -> list[list[str]]:
        """For each shard, the addresses of the workers holding its replicas
        (none for a lost shard): a copy, as of the end of the last call.
        Takes no lock, so that an engine's callback may read it mid-call."""
        return [[replica.worker for replica in replicas] for replicas in self._replicas]

    @property
    def lost_shards(self) -> list[int]:
        """The shards whose every replica was lost (and their points with them)."""
        return sorted(self._lost)

    def size(self) -> int:
        """The number of live points that the index can reach: the points of
        lost shards are not counted (``unavailable_numbers`` lists them)."""
        with self._lock:
            return sum(size for s, size in enumerate(self._sizes) if s not in self._lost)

    def __len__(self) -> int:
        return self.size()

    def __contains__(self, number: object) -> bool:
        """Whether ``number`` is a live point's number (on a reachable
        shard). As for a dict's keys, an object equal to such a number
        (2.0) is in, and any other object is not, without an error."""
        n = number_equal_to(number)
        with self._lock:
            return 0 <= n < len(self._live) and bool(self._live[n]) and n % self.shards not in self._lost

    def unavailable_numbers(self) -> npt.NDArray[np.int64]:
        """The numbers of the live points held by lost shards."""
        with self._lock:
            (numbers,) = np.nonzero(self._live)
            lost = np.isin(numbers % self.shards, sorted(self._lost))
            return numbers[lost].astype(np.int64)

    def add_list(self, points: Points) -> npt.NDArray[np.int64]:
        """Adds the points (a 2-D array or a list of points) and returns
        their global numbers, in input order. Numbers are never reused.

        When an addition fails on a shard (a metric error), the rows that
        any shard stored stay, with their numbers, and the error's
        ``stored`` attribute (and its note) gives those numbers; the others
        are not stored and their numbers are not reused."""
        rows = rows_of(points, "add_list")
        with self._lock:
            self._begin("add_list")
            numbers = np.arange(self._next_number, self._next_number + len(rows), dtype=np.int64)
            self._next_number += len(rows)
            self._grow_live(self._next_number)
            parts = {}
            for s in range(self.shards):
                first = (s - int(numbers[0])) % self.shards if len(numbers) else 0
                if first < len(numbers):
                    parts[s] = (rows[first :: self.shards], numbers[first :: self.shards])
            entries = list(self._entries)

            def send(s: int, a: int, b: int) -> tuple[str, tuple[Any, ...]]:
                return "add", (parts[s][0][a:b], parts[s][1][a:b])

            def settle(s: int, a: int, b: int, answer: Any) -> tuple[tuple[int, int], float]:
                return answer  # type: ignore[no-any-return]

            def row_of(s: int, position: int) -> int:
                return int(parts[s][1][position] - numbers[0])

            error = self._mutate("add", {s: len(part[1]) for s, part in parts.items()}, send, settle, row_of)
            if error is None:
                for s, (_, part_numbers) in parts.items():
                    self._live[part_numbers] = True
                self._build_filled([s for s, part in parts.items() if entries[s] == 0 and len(part[1]) > FIRST_ROWS])
                return numbers
            stored = self._stored_after_failure(parts, entries)
            self._live[stored] = True
            unsure = stored[np.isin(stored % self.shards, sorted(self._lost))]
            _note(
                error,
                f"add_list stored {len(stored) - len(unsure)} of {len(numbers)} rows before this error: numbers "
                f"{_ranges(np.setdiff1d(stored, unsure))}"
                + (f"; the lost shards may hold {_ranges(unsure)} (unavailable_numbers() lists them)" if len(unsure) else "")
                + "; the other numbers are not used",
            )
            error.stored = stored  # type: ignore[attr-defined]
            raise error

    def _build_filled(self, shards: list[int]) -> None:
        """Rebuilds the tree of every shard that this batch filled from
        empty. The batch arrived in slices, each after the first inserted
        into the tree the slices before it made; one index that takes the
        same rows in one add_list builds its tree from all of them at once,
        which answers queries with fewer distance calls. The points and
        their numbers stay as they are."""
        if not shards:
            return

        def send(s: int, a: int, b: int) -> tuple[str, tuple[Any, ...]]:
            return "rebuild", ()

        def settle(s: int, a: int, b: int, answer: Any) -> tuple[tuple[int, int], float]:
            return answer  # type: ignore[no-any-return]

        error = self._mutate("rebuild", dict.fromkeys(shards, 1), send, settle)
        if error is not None:
            _note(error, "add_list stored every row of the batch; the rebuild of a shard's tree after it failed")
            raise error

    def _stored_after_failure(
        self, parts: dict[int, tuple[Any, npt.NDArray[np.int64]]], entries: list[int]
    ) -> npt.NDArray[np.int64]:
        """The numbers of a failed batch that its shards kept (those of lost
        shards included: they may hold them)."""
        stored = []
        for s, (_, part_numbers) in parts.items():
            if s in self._lost:
                stored.append(part_numbers)
            else:
                stored.append(self._engine.call(self._replicas[s][0].actor, "numbers_from", entries[s]).result())
        return np.sort(np.concatenate([NO_NUMBERS, *stored]))

    def remove(self, numbers: int | npt.ArrayLike) -> bool | npt.NDArray[np.bool_]:
        """Removes the points of these global numbers. Returns, for each,
        whether a live point had it: a bool for one number, else a bool
        array of the shape of ``numbers``. Numbers are read as
        ``remove_numbers`` reads them."""
        single = single_removal_number(numbers)
        if single is not None:
            return bool(self._remove_flat(np.array([single], dtype=np.int64))[0])
        return self.remove_numbers(numbers)

    def remove_numbers(self, numbers: npt.ArrayLike) -> npt.NDArray[np.bool_]:
        """Removes the points with these numbers, in order. Returns a bool
        array in the shape of ``numbers``: True where a point was removed,
        False for a number that no live point has (removed, never given,
        negative, 2**32 and above).

        Raises TypeError for one bare number, floats, bools or strings,
        before anything is removed."""
        flat, shape = removal_numbers(numbers)
        return self._remove_flat(flat).reshape(shape)

    def _remove_flat(self, flat: npt.NDArray[np.int64]) -> npt.NDArray[np.bool_]:
        removed = np.zeros(len(flat), dtype=bool)
        with self._lock:
            live = (flat >= 0) & (flat < len(self._live))
            live[live] = self._live[flat[live]]
            rows_of = {s: np.nonzero(live & (flat % self.shards == s))[0] for s in range(self.shards)}
            rows_of = {s: rows for s, rows in rows_of.items() if len(rows)}
            self._begin("remove", rows_of)

            def send(s: int, a: int, b: int) -> tuple[str, tuple[Any, ...]]:
                return "remove", (flat[rows_of[s][a:b]],)

            def settle(s: int, a: int, b: int, answer: Any) -> tuple[tuple[int, int], float]:
                flags, state, seconds = answer
                removed[rows_of[s][a:b]] = flags
                return state, seconds

            error = self._mutate("remove", {s: len(rows) for s, rows in rows_of.items()}, send, settle)
            if error is not None:
                for s, rows in rows_of.items():
                    if s not in self._lost:
                        alive = self._engine.call(self._replicas[s][0].actor, "alive", flat[rows]).result()
                        removed[rows] = ~alive & np.isin(np.arange(len(rows)), _first_of_each(flat[rows]))
                _note(error, f"remove removed {_ranges(flat[removed])} before this error")
            self._live[flat[removed]] = False
            if error is not None:
                raise error
        return removed

    def query(
        self, points: Points, k: int = 1, return_distance: bool = True, workers: int = 1
    ) -> tuple[npt.NDArray[np.float64], npt.NDArray[np.int64]] | npt.NDArray[np.int64]:
        """The k nearest live points of each row, nearest first (equal
        distances in increasing number), as ``(distances, numbers)`` arrays
        of shape (rows, k), or only ``numbers`` without ``return_distance``.
        ``workers`` goes to every shard's index, as one index takes it."""
        k = count(k, "k")
        return_distance = flag(return_distance, "return_distance")
        workers = check_workers(workers)
        rows = rows_of(points, "query")
        with self._lock:
            self._begin("query")
            if k > self.size():
                raise ValueError(f"k = {k} is greater than the number of points in the index, {self.size()}.")
            distances = np.empty((len(rows), k), dtype=np.float64)
            numbers = np.empty((len(rows), k), dtype=np.int64)
            shards = [s for s in range(self.shards) if self._sizes[s] > 0]
            if k == 0 or not shards:
                self._check_rows(rows, "query")
                return (distances, numbers) if return_distance else numbers
            ks = {s: min(k, self._sizes[s]) for s in shards}
            found_d = {s: np.empty((len(rows), ks[s])) for s in shards}
            found_n = {s: np.empty((len(rows), ks[s]), dtype=np.int64) for s in shards}

            def settle(s: int, a: int, b: int, answer: Any) -> None:
                found_d[s][a:b], found_n[s][a:b] = answer

            self._scatter(
                "query", shards, len(rows), lambda s, a, b: ("query", (rows[a:b], ks[s], workers)), settle
            )
        if len(shards) == 1:
            all_d, all_n = found_d[shards[0]], found_n[shards[0]]
        else:
            all_d = np.concatenate([found_d[s] for s in shards], axis=1)
            all_n = np.concatenate([found_n[s] for s in shards], axis=1)
        order = np.lexsort((all_n, all_d), axis=1)[:, :k]
        distances[:] = np.take_along_axis(all_d, order, axis=1)
        numbers[:] = np.take_along_axis(all_n, order, axis=1)
        return (distances, numbers) if return_distance else numbers

    def query_radius(
        self,
        points: Points,
        r: Radii,
        return_distance: bool = False,
        sort_results: bool = False,
        workers: int = 1,
    ) -> npt.NDArray[np.object_] | tuple[npt.NDArray[np.object_], npt.NDArray[np.object_]]:
        """Every live point within ``r`` (a radius, or one per row) of each
        row: an object array of int64 number arrays, or ``(numbers,
        distances)`` with ``return_distance``. Every row comes nearest
        first (equal distances in increasing number) either way;
        ``sort_results=True`` requires ``return_distance=True``."""
        return_distance = flag(return_distance, "return_distance")
        sort_results = flag(sort_results, "sort_results")
        if sort_results and not return_distance:
            raise ValueError("return_distance must be True if sort_results is True")
        workers = check_workers(workers)
        rows = rows_of(points, "query_radius")
        radii = radii_for(r, len(rows))
        numbers = np.empty(len(rows), dtype=object)
        distances = np.empty(len(rows), dtype=object)
        with self._lock:
            self._begin("query_radius")
            shards = [s for s in range(self.shards) if self._sizes[s] > 0]
            if not shards:
                self._check_rows(rows, "query_radius")
            found: dict[int, list[Any]] = {s: [None] * len(rows) for s in shards}
            found_d: dict[int, list[Any]] = {s: [None] * len(rows) for s in shards}

            def settle(s: int, a: int, b: int, answer: Any) -> None:
                found[s][a:b], found_d[s][a:b] = answer

            self._scatter(
                "query_radius",
                shards,
                len(rows),
                lambda s, a, b: ("query_radius", (rows[a:b], radii[a:b], True, workers)),
                settle,
            )
        for i in range(len(rows)):
            row_numbers = np.concatenate([NO_NUMBERS, *(found[s][i] for s in shards)])
            row_distances = np.concatenate([NO_DISTANCES, *(found_d[s][i] for s in shards)])
            order = np.lexsort((row_numbers, row_distances))
            numbers[i] = row_numbers[order]
            distances[i] = row_distances[order]
        return (numbers, distances) if return_distance else numbers

    def _check_rows(self, rows: Any, call: str) -> None:
        """Reads the rows as one index would when no shard is asked (an
        empty index, or k = 0), so that a malformed row is refused alike."""
        if isinstance(rows, list) and rows:
            probe = NearestNeighborsGNAT()
            probe.set_distance_function(self._metric)
            if call == "query":
                probe.query(rows, k=0)
            else:
                probe.query_radius(rows, 0.0)

    def close(self) -> None:
        """Lets every actor go; the index is unusable afterwards."""
        with self._lock:
            self._stop_all(self._replicas)
            self._replicas = []
            close = getattr(self._engine, "close", None)
            if close is not None:
                close()

    def _grow_live(self, length: int) -> None:
        if length > len(self._live):
            grown = np.zeros(max(length, 2 * len(self._live)), dtype=bool)
            grown[: len(self._live)] = self._live
            self._live = grown


def _note(error: BaseException, text: str) -> None:
    error.add_note(text)


def _ranges(numbers: npt.NDArray[np.int64]) -> str:
    """Sorted numbers as runs: "0-4, 7, 9-10" (the first few runs)."""
    numbers = np.unique(numbers)
    if not len(numbers):
        return "none"
    breaks = np.nonzero(np.diff(numbers) != 1)[0]
    starts = np.concatenate([[0], breaks + 1])
    ends = np.concatenate([breaks, [len(numbers) - 1]])
    runs = [f"{numbers[a]}" if a == b else f"{numbers[a]}-{numbers[b]}" for a, b in zip(starts, ends)]
    return ", ".join(runs[:20]) + (f", … ({len(runs) - 20} more runs)" if len(runs) > 20 else "")


def _first_of_each(values: npt.NDArray[np.int64]) -> npt.NDArray[np.int64]:
    """The positions of each value's first occurrence."""
    _, first = np.unique(values, return_index=True)
    return first
