"""One nearest-neighbour index spread over the workers of a cluster, whatever
the engine that runs it.

``ShardedIndex`` keeps its points in ``shards`` indexes, each held by
``replicas`` actors on different workers. Point number ``g`` lives on shard
``g % shards``. This module holds every rule of the design (numbering,
routing, slicing, merging, failover, replica repair and the saved manifest);
an engine only starts actors on workers and calls their methods (``Engine``),
so a new engine is one small adapter (``nearix.dask`` is the Dask one).

Every call to an actor does a bounded slice of the work (about
``call_seconds`` by the shard's own clock), so that no call keeps a worker
busy long enough to miss its heartbeats.
"""

from __future__ import annotations

import concurrent.futures as cf
import hashlib
import json
import os
import pickle
import re
import threading
import time
import uuid
from collections import deque
from collections.abc import Callable, Iterable, Sequence
from typing import Any, Protocol

import numpy as np
import numpy.typing as npt

from _nearix import NearestNeighborsGNAT

__all__ = ["Engine", "ShardedIndex", "ShardUnavailable", "WorkerLost", "Shard"]

MANIFEST = "manifest.json"
MANIFEST_FORMAT = 2
READABLE_FORMATS = (1, 2)
SHARD_FILE = re.compile(r"shard-\d+(\.[0-9a-f]+)?\.(nearix|numbers\.npy)")

Points = npt.NDArray[Any] | Sequence[Sequence[float] | npt.NDArray[Any]]
Radii = float | npt.ArrayLike

NO_NUMBERS = np.empty(0, dtype=np.int64)
NO_DISTANCES = np.empty(0, dtype=np.float64)

# A first call measures the cost of a row; later calls are sized from it.
FIRST_ROWS = 16
MAX_ROWS = 1 << 16
# Calls in flight per actor for queries: the next slice waits on the worker
# while the current one runs, so no round trip leaves the worker idle.
QUERY_WINDOW = 2


class WorkerLost(Exception):
    """The worker of an actor went away, and the actor's state with it.

    Engines raise it from a call's future for any failure to reach the
    actor; an exception raised by the actor's method itself is re-raised as
    it is."""


class ShardUnavailable(RuntimeError):
    """Every replica of a shard was lost; ``shards`` names them."""

    def __init__(self, shards: Iterable[int], doing: str) -> None:
        self.shards = sorted(shards)
        names = ", ".join(str(s) for s in self.shards)
        super().__init__(
            f"{doing}: shard {names} lost every replica with its worker; its points are unavailable "
            "(unavailable_numbers() lists them) until load() restores a save"
        )


class Engine(Protocol):
    """What ``ShardedIndex`` needs from a cluster.

    Futures are ``concurrent.futures.Future``: waiting on several at once is
    ``concurrent.futures.wait``. A call whose actor cannot be reached fails
    with ``WorkerLost``."""

    def workers(self) -> list[str]:
        """The addresses of the live workers."""
        ...

    def start(self, cls: type, args: tuple[Any, ...], worker: str) -> Any:
        """Makes ``cls(*args)`` on ``worker`` and returns a handle to it;
        raises ``WorkerLost`` when the worker goes away first."""
        ...

    def call(self, actor: Any, method: str, *args: Any) -> cf.Future[Any]:
        """Runs ``actor.method(*args)`` on its worker. An actor runs its
        calls one at a time."""
        ...

    def stop(self, actor: Any) -> None:
        """Lets the actor go (its state is dropped)."""
        ...


class Shard:
    """One index on one worker, with the global number of each local number.

    Runs as an actor. Mutating methods return the shard's ``(entries,
    size)`` with their answer, and every method that works through rows
    returns the seconds it took, by which the caller sizes its slices."""

    def __init__(self, metric: Any, params: dict[str, Any], seed: int | None) -> None:
        self._metric = metric
        self._params = params
        self._seed = seed
        self._index = self._new_index()
        # The global number of each local number, in local order; global
        # numbers reach a shard in increasing order, so this stays sorted.
        self._globals = np.empty(0, dtype=np.int64)
        self._live = np.empty(0, dtype=bool)

    def _new_index(self) -> NearestNeighborsGNAT:
        index = NearestNeighborsGNAT(**self._params)
        if self._seed is not None:
            index.set_seed(self._seed)
        index.set_distance_function(self._metric)
        return index

    def state(self) -> tuple[int, int]:
        return len(self._globals), self._index.size()

    def add(self, points: Any, numbers: npt.NDArray[np.int64]) -> tuple[tuple[int, int], float]:
        start = time.perf_counter()
        before = self._index.size()
        try:
            self._index.add_list(points)
        finally:
            # A failed bulk add may have stored (and numbered) its first
            # rows; record them so that local and global numbers stay in step.
            stored = numbers[: self._index.size() - before].astype(np.int64)
            self._globals = np.concatenate([self._globals, stored])
            self._live = np.concatenate([self._live, np.ones(len(stored), dtype=bool)])
        return self.state(), time.perf_counter() - start

    def numbers_from(self, entry: int) -> npt.NDArray[np.int64]:
        """The global numbers of the entries from ``entry`` on."""
        return self._globals[entry:].copy()

    def remove(self, numbers: npt.NDArray[np.int64]) -> tuple[npt.NDArray[np.bool_], tuple[int, int], float]:
        start = time.perf_counter()
        removed = np.zeros(len(numbers), dtype=bool)
        for i, number in enumerate(numbers):
            local = self._local_of(int(number))
            if local is not None and self._live[local]:
                before = self._index.size()
                try:
                    removed[i] = self._index.remove(self._index.handle(local))
                finally:
                    # A removal that fails may still have removed the point.
                    self._live[local] = self._index.size() == before
        return removed, self.state(), time.perf_counter() - start

    def alive(self, numbers: npt.NDArray[np.int64]) -> npt.NDArray[np.bool_]:
        found = np.zeros(len(numbers), dtype=bool)
        for i, number in enumerate(numbers):
            local = self._local_of(int(number))
            found[i] = local is not None and bool(self._live[local])
        return found

    def _local_of(self, number: int) -> int | None:
        local = int(np.searchsorted(self._globals, number))
        if local == len(self._globals) or self._globals[local] != number:
            return None
        return local

    # The caller's rows arrive as it sent them: an array or a list of points.
    def query(self, points: Any, k: int) -> tuple[tuple[npt.NDArray[np.float64], npt.NDArray[np.int64]], float]:
        start = time.perf_counter()
        distances, numbers = self._index.query(points, k=k, return_distance=True)
        return (distances, self._globals[numbers]), time.perf_counter() - start

    def query_radius(
        self, points: Any, radii: npt.NDArray[np.float64], return_distance: bool
    ) -> tuple[tuple[list[npt.NDArray[np.int64]], list[npt.NDArray[np.float64]] | None], float]:
        start = time.perf_counter()
        found = self._index.query_radius(points, radii, return_distance=return_distance)
        numbers, distances = found if return_distance else (found, None)
        answer = [self._globals[row] for row in numbers], None if distances is None else list(distances)
        return answer, time.perf_counter() - start

    def dump(self) -> bytes:
        """The whole state, for a new replica to ``restore``. The metric
        stays out of it: every actor already holds its own."""
        return pickle.dumps((_index_state(self._index), self._globals, self._live), protocol=pickle.HIGHEST_PROTOCOL)

    def restore(self, state: bytes) -> tuple[int, int]:
        index_state, globals_, live = pickle.loads(state)
        # The state takes this actor's metric in the place of the one left
        # out: installed on an empty index, it measures no distance.
        index = NearestNeighborsGNAT.__new__(NearestNeighborsGNAT)
        index.__setstate__((*index_state[:4], self._metric, *index_state[5:]))
        self._index, self._globals, self._live = index, globals_, live
        return self.state()

    def save(self, index_file: str, numbers_file: str) -> dict[str, Any]:
        self._index.save(index_file)
        with open(numbers_file, "wb") as out:
            np.save(out, np.stack([self._globals, self._live.astype(np.int64)]))
            out.flush()
            os.fsync(out.fileno())
        _fsync_file(index_file)
        return {
            "index_sha256": _sha256(index_file),
            "numbers_sha256": _sha256(numbers_file),
            "size": self._index.size(),
        }

    def load(
        self, index_file: str, numbers_file: str, checksums: dict[str, str] | None, report: bool
    ) -> tuple[tuple[int, int], int, npt.NDArray[np.int64] | None]:
        """Loads a saved shard after checking the files against the
        manifest's checksums; returns its ``(entries, size)``, its largest
        global number (-1 when empty) and, with ``report``, the global
        numbers of its live points."""
        if checksums is not None:
            for name, key in ((index_file, "index_sha256"), (numbers_file, "numbers_sha256")):
                if _sha256(name) != checksums[key]:
                    raise ValueError(f"{name}: its checksum differs from the manifest's")
        with open(numbers_file, "rb") as source:
            numbers = np.load(source)
        index = self._new_index()
        index.load(index_file)
        if numbers.ndim == 2:  # global numbers above their live flags
            globals_, live = numbers[0].astype(np.int64), numbers[1].astype(bool)
        else:  # an older save kept only the numbers: the live ones are
            # those that a search of unbounded radius finds
            globals_ = numbers.astype(np.int64)
            live = np.zeros(len(globals_), dtype=bool)
            anywhere = index.handle(0)
            if index.size() and anywhere is not None:
                live[index.query_radius([list(anywhere)], np.inf)[0]] = True
        if int(live.sum()) != index.size() or np.any(np.diff(globals_) <= 0):
            raise ValueError(f"{numbers_file}: its numbers do not match {index_file}")
        self._index, self._globals, self._live = index, globals_, live
        largest = int(globals_[-1]) if len(globals_) else -1
        return self.state(), largest, globals_[live] if report else None


def _index_state(index: NearestNeighborsGNAT) -> tuple[Any, ...]:
    # The pickled state carries the metric fifth; the restoring actor puts
    # in its own, so a metric that does not pickle still travels.
    state = index.__getstate__()
    return (*state[:4], None, *state[5:])


def _sha256(name: str) -> str:
    digest = hashlib.sha256()
    with open(name, "rb") as source:
        for block in iter(lambda: source.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def _fsync_file(name: str) -> None:
    descriptor = os.open(name, os.O_RDONLY)
    try:
        os.fsync(descriptor)
    finally:
        os.close(descriptor)


class _Pace:
    """Sizes slices so that one call takes about ``seconds``, from the
    seconds per row that the shards report, one estimate per kind of call."""

    def __init__(self, seconds: float) -> None:
        self.seconds = seconds
        self._per_row: dict[str, float] = {}
        self._largest: dict[str, int] = {}

    def rows(self, kind: str) -> int:
        per_row = self._per_row.get(kind)
        if per_row is None:
            return FIRST_ROWS
        # Growing at most fourfold a call keeps a cheap first slice from
        # sizing an expensive second one.
        wanted = int(self.seconds / max(per_row, 1e-9))
        return max(1, min(wanted, 4 * self._largest.get(kind, FIRST_ROWS), MAX_ROWS))

    def observe(self, kind: str, rows: int, seconds: float) -> None:
        if rows <= 0:
            return
        per_row = seconds / rows
        previous = self._per_row.get(kind)
        self._per_row[kind] = per_row if previous is None else 0.5 * (previous + per_row)
        self._largest[kind] = max(self._largest.get(kind, 0), rows)


class _Replica:
    """An actor holding one replica of a shard, on a known worker."""

    def __init__(self, actor: Any, worker: str) -> None:
        self.actor = actor
        self.worker = worker


class ShardedIndex:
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
        self._pace = _Pace(call_seconds)
        self._lock = threading.RLock()
        self._next_number = 0
        self._live = np.zeros(0, dtype=bool)
        self._replicas = self._start_shards(shards, workers)
        self._sizes = [0] * shards
        self._entries = [0] * shards
        self._lost: set[int] = set()

    # -- actors ---------------------------------------------------------

    def _start_shards(self, shards: int, workers: list[str]) -> list[list[_Replica]]:
        """Starts shards × replicas actors; replica j of shard s goes to the
        next worker in turn, so the replicas of one shard never share one
        while there are enough workers. A worker lost on the way is
        replaced by the next one."""
        started: list[list[_Replica]] = []
        try:
            for s in range(shards):
                started.append([])
                for j in range(self._replica_count):
                    preferred = workers[(s * self._replica_count + j) % len(workers)]
                    started[s].append(self._start_replica([r.worker for r in started[s]], preferred))
        except BaseException:
            self._stop_all(started)
            raise
        return started

    def _start_replica(self, taken: list[str], preferred: str | None = None) -> _Replica:
        """An actor on ``preferred``, or else on the live worker with the
        fewest actors that holds none of ``taken``."""
        for _ in range(8):
            live = self._engine.workers()
            if preferred not in live or preferred in taken:
                load = {w: 0 for w in live if w not in taken}
                for replicas in getattr(self, "_replicas", []):
                    for replica in replicas:
                        if replica.worker in load:
                            load[replica.worker] += 1
                if not load:
                    raise WorkerLost("no live worker is free to hold a replica")
                preferred = min(sorted(load), key=load.__getitem__)
            try:
                return _Replica(self._engine.start(Shard, (self._metric, self._params, self._seed), preferred), preferred)
            except WorkerLost:
                preferred = None
        raise WorkerLost("workers kept leaving while an actor was started")

    def _stop_all(self, replicas: list[list[_Replica]]) -> None:
        for shard in replicas:
            for replica in shard:
                self._engine.stop(replica.actor)

    def _drop(self, s: int, replica: _Replica) -> None:
        if replica in self._replicas[s]:
            self._replicas[s].remove(replica)
            self._engine.stop(replica.actor)
            if not self._replicas[s]:
                self._lost.add(s)

    def _drop_gone_workers(self) -> None:
        live = set(self._engine.workers())
        for s, replicas in enumerate(self._replicas):
            for replica in list(replicas):
                if replica.worker not in live:
                    self._drop(s, replica)

    def _repair(self) -> None:
        """Brings every shard that lost a replica back to full strength from
        a survivor's state, on a worker that holds none of its replicas;
        waits for a later call when no such worker is live."""
        for s, replicas in enumerate(self._replicas):
            attempts = 0
            while 0 < len(replicas) < self._replica_count and attempts < 4:
                attempts += 1
                try:
                    fresh = self._start_replica([r.worker for r in replicas])
                except WorkerLost:
                    return
                if self._clone(s, replicas[0], [fresh]):
                    replicas.append(fresh)
                else:
                    self._engine.stop(fresh.actor)

    def _clone(self, s: int, source: _Replica, targets: list[_Replica]) -> bool:
        """Copies ``source``'s state over ``targets``, dropping every replica
        lost on the way; says whether the source and every target made it."""
        try:
            state = self._engine.call(source.actor, "dump").result()
        except WorkerLost:
            self._drop(s, source)
            return False
        complete = True
        for target in targets:
            try:
                self._engine.call(target.actor, "restore", state).result()
            except WorkerLost:
                self._drop(s, target)
                complete = False
        return complete

    def _begin(self, doing: str, shards: Iterable[int] | None = None) -> None:
        """Every call starts here: notices workers gone since the last call,
        repairs what it can, and refuses work on a shard with no replica."""
        self._drop_gone_workers()
        self._repair()
        touched = set(range(self.shards) if shards is None else shards)
        if self._lost & touched:
            raise ShardUnavailable(self._lost & touched, doing)

    # -- the public surface -----------------------------------------------

    @property
    def shards(self) -> int:
        return len(self._replicas)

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
        """Whether ``number`` is a live point's number (on a reachable shard)."""
        if not isinstance(number, (int, np.integer)):
            return False
        with self._lock:
            n = int(number)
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
        rows = points if isinstance(points, np.ndarray) else list(points)
        if isinstance(rows, np.ndarray) and rows.ndim != 2:
            raise ValueError("add_list expects a 2D NumPy array or a list of 1D arrays/lists.")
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

            error = self._mutate("add", {s: len(part[1]) for s, part in parts.items()}, send, settle)
            if error is None:
                for s, (_, part_numbers) in parts.items():
                    self._live[part_numbers] = True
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
        whether a live point had it (a bool for a single number)."""
        wanted = np.asarray(numbers, dtype=np.int64)
        flat = wanted.reshape(-1)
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
        if wanted.ndim == 0:
            return bool(removed[0])
        return removed.reshape(wanted.shape)

    def _mutate(
        self,
        kind: str,
        lengths: dict[int, int],
        send: Callable[[int, int, int], tuple[str, tuple[Any, ...]]],
        settle: Callable[[int, int, int, Any], tuple[tuple[int, int], float]],
    ) -> BaseException | None:
        """Sends every shard's part to every replica of it, slice by slice in
        the same order; a replica lost on the way is dropped (and rebuilt
        afterwards from a survivor). After an error no new slice starts, and
        the replicas of each shard are made identical again. Returns the
        first error (ShardUnavailable when a shard lost its last replica),
        or None."""
        slices: dict[int, list[tuple[int, int]]] = {s: [] for s in lengths}
        progress = {id(r): 0 for s in lengths for r in self._replicas[s]}
        inflight: dict[cf.Future[Any], tuple[int, _Replica, int]] = {}
        error: BaseException | None = None
        failed_shards: set[int] = set()

        def feed(s: int, replica: _Replica) -> None:
            done = progress[id(replica)]
            if done == len(slices[s]):
                covered = slices[s][-1][1] if slices[s] else 0
                if covered == lengths[s]:
                    return
                slices[s].append((covered, min(lengths[s], covered + self._pace.rows(kind))))
            a, b = slices[s][done]
            method, args = send(s, a, b)
            inflight[self._engine.call(replica.actor, method, *args)] = (s, replica, done)

        for s in lengths:
            for replica in self._replicas[s]:
                feed(s, replica)
        while inflight:
            finished, _ = cf.wait(list(inflight), return_when=cf.FIRST_COMPLETED)
            for future in finished:
                s, replica, i = inflight.pop(future)
                try:
                    answer = future.result()
                except WorkerLost:
                    self._drop(s, replica)
                    continue
                except BaseException as exc:
                    error = error or exc
                    failed_shards.add(s)
                    continue
                a, b = slices[s][i]
                (self._entries[s], self._sizes[s]), seconds = settle(s, a, b, answer)
                self._pace.observe(kind, b - a, seconds)
                progress[id(replica)] = i + 1
                if error is None:
                    feed(s, replica)
        if error is not None:
            # Replicas may have stopped at different slices, or one failed
            # where another did not: each shard takes the state of the
            # replica that went furthest.
            for s in lengths:
                if s not in self._lost:
                    self._reconcile(s)
        self._repair()
        lost = self._lost & set(lengths)
        if lost:
            unavailable = ShardUnavailable(lost, kind)
            unavailable.__cause__ = error
            return unavailable
        return error

    def _reconcile(self, s: int) -> None:
        while self._replicas[s]:
            states = []
            for replica in list(self._replicas[s]):
                try:
                    states.append((self._engine.call(replica.actor, "state").result(), replica))
                except WorkerLost:
                    self._drop(s, replica)
            if not states:
                return
            (entries, size), chosen = max(states, key=lambda item: (item[0][0], -item[0][1]))
            self._clone(s, chosen, [r for _, r in states if r is not chosen])
            if chosen in self._replicas[s]:
                self._entries[s], self._sizes[s] = entries, size
                return

    def query(
        self, points: Points, k: int = 1, return_distance: bool = True
    ) -> tuple[npt.NDArray[np.float64], npt.NDArray[np.int64]] | npt.NDArray[np.int64]:
        """The k nearest live points of each row, nearest first, as
        ``(distances, numbers)`` arrays of shape (rows, k), or only
        ``numbers`` without ``return_distance``."""
        rows = points if isinstance(points, np.ndarray) else list(points)
        with self._lock:
            self._begin("query")
            if k > self.size():
                raise ValueError(
                    f"k must be less than or equal to the number of training points: k={k}, size={self.size()}"
                )
            distances = np.empty((len(rows), k), dtype=np.float64)
            numbers = np.empty((len(rows), k), dtype=np.int64)
            shards = [s for s in range(self.shards) if self._sizes[s] > 0]
            if k == 0 or not shards:
                return (distances, numbers) if return_distance else numbers
            ks = {s: min(k, self._sizes[s]) for s in shards}
            found_d = {s: np.empty((len(rows), ks[s])) for s in shards}
            found_n = {s: np.empty((len(rows), ks[s]), dtype=np.int64) for s in shards}

            def settle(s: int, a: int, b: int, answer: Any) -> None:
                found_d[s][a:b], found_n[s][a:b] = answer

            self._scatter("query", shards, len(rows), lambda s, a, b: ("query", (rows[a:b], ks[s])), settle)
        all_d = np.concatenate([found_d[s] for s in shards], axis=1)
        all_n = np.concatenate([found_n[s] for s in shards], axis=1)
        order = np.argsort(all_d, axis=1, kind="stable")[:, :k]
        distances[:] = np.take_along_axis(all_d, order, axis=1)
        numbers[:] = np.take_along_axis(all_n, order, axis=1)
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
        numbers = np.empty(len(rows), dtype=object)
        distances = np.empty(len(rows), dtype=object)
        with self._lock:
            self._begin("query_radius")
            shards = [s for s in range(self.shards) if self._sizes[s] > 0]
            found: dict[int, list[Any]] = {s: [None] * len(rows) for s in shards}
            found_d: dict[int, list[Any]] = {s: [None] * len(rows) for s in shards}

            def settle(s: int, a: int, b: int, answer: Any) -> None:
                found[s][a:b] = answer[0]
                if return_distance:
                    found_d[s][a:b] = answer[1]

            self._scatter(
                "query_radius",
                shards,
                len(rows),
                lambda s, a, b: ("query_radius", (rows[a:b], radii[a:b], return_distance)),
                settle,
            )
        for i in range(len(rows)):
            row_numbers = np.concatenate([NO_NUMBERS, *(found[s][i] for s in shards)])
            if return_distance:
                row_distances = np.concatenate([NO_DISTANCES, *(found_d[s][i] for s in shards)])
                if sort_results:
                    order = np.argsort(row_distances, kind="stable")
                    row_numbers, row_distances = row_numbers[order], row_distances[order]
                distances[i] = row_distances
            numbers[i] = row_numbers
        return (numbers, distances) if return_distance else numbers

    def _scatter(
        self,
        kind: str,
        shards: list[int],
        length: int,
        send: Callable[[int, int, int], tuple[str, tuple[Any, ...]]],
        settle: Callable[[int, int, int, Any], None],
    ) -> None:
        """Has every shard answer every row, slice by slice, each slice by
        whichever replica of the shard is free. A slice whose replica is
        lost goes to another replica; with none left, ShardUnavailable."""
        cursor = dict.fromkeys(shards, 0)
        retry: dict[int, deque[tuple[int, int]]] = {s: deque() for s in shards}
        busy: dict[int, int] = {}
        inflight: dict[cf.Future[Any], tuple[int, _Replica, int, int]] = {}

        def next_slice(s: int) -> tuple[int, int] | None:
            if retry[s]:
                return retry[s].popleft()
            if cursor[s] == length:
                return None
            a = cursor[s]
            cursor[s] = min(length, a + self._pace.rows(kind))
            return a, cursor[s]

        def feed() -> None:
            for s in shards:
                for replica in self._replicas[s]:
                    while busy.get(id(replica), 0) < QUERY_WINDOW:
                        bounds = next_slice(s)
                        if bounds is None:
                            break
                        method, args = send(s, *bounds)
                        inflight[self._engine.call(replica.actor, method, *args)] = (s, replica, *bounds)
                        busy[id(replica)] = busy.get(id(replica), 0) + 1

        feed()
        try:
            while inflight:
                finished, _ = cf.wait(list(inflight), return_when=cf.FIRST_COMPLETED)
                for future in finished:
                    s, replica, a, b = inflight.pop(future)
                    busy[id(replica)] -= 1
                    try:
                        answer, seconds = future.result()
                    except WorkerLost as lost:
                        self._drop(s, replica)
                        retry[s].append((a, b))
                        if s in self._lost:
                            raise ShardUnavailable([s], kind) from lost
                        continue
                    settle(s, a, b, answer)
                    self._pace.observe(kind, b - a, seconds)
                feed()
        finally:
            self._repair()

    # -- saving -----------------------------------------------------------

    def save(self, directory: str | os.PathLike[str]) -> None:
        """Writes one index file and one file of global numbers per shard,
        then switches ``manifest.json`` to them. Each save writes a new
        generation of files and replaces the manifest last, so a save that
        fails at any point leaves the previous one loadable; a successful
        save deletes the files of earlier ones. The workers write the shard
        files, so on a cluster the directory must be one that they and this
        process share."""
        directory = os.path.abspath(os.fspath(directory))
        os.makedirs(directory, exist_ok=True)
        with self._lock:
            self._begin("save")
            generation = uuid.uuid4().hex[:12]
            files = [(f"shard-{s}.{generation}.nearix", f"shard-{s}.{generation}.numbers.npy") for s in range(self.shards)]
            try:
                written = self._save_shards(directory, files)
            except BaseException:
                _remove_quietly(directory, [name for pair in files for name in pair])
                raise
            manifest = {
                "format": MANIFEST_FORMAT,
                "generation": generation,
                "shards": self.shards,
                "next_number": self._next_number,
                "files": [list(pair) for pair in files],
                "checks": written,
            }
            temporary = os.path.join(directory, f"{MANIFEST}.{generation}.tmp")
            with open(temporary, "w") as out:
                json.dump(manifest, out, indent=1)
                out.flush()
                os.fsync(out.fileno())
            os.replace(temporary, os.path.join(directory, MANIFEST))
            keep = {name for pair in files for name in pair}
            _remove_quietly(directory, [n for n in os.listdir(directory) if SHARD_FILE.fullmatch(n) and n not in keep])

    def _save_shards(self, directory: str, files: list[tuple[str, str]]) -> list[dict[str, Any]]:
        """Has one replica of each shard write its files; when that
        replica's worker is lost, the next replica writes them."""
        written: list[dict[str, Any]] = [{} for _ in files]
        pending = {s: 0 for s in range(self.shards)}
        inflight: dict[cf.Future[Any], tuple[int, _Replica]] = {}

        def feed(s: int) -> None:
            if not self._replicas[s]:
                raise ShardUnavailable([s], "save")
            replica = self._replicas[s][0]
            paths = [os.path.join(directory, name) for name in files[s]]
            inflight[self._engine.call(replica.actor, "save", *paths)] = (s, replica)

        for s in pending:
            feed(s)
        error: BaseException | None = None
        try:
            # On an error the other writes still finish, so that no file
            # of this generation appears after the caller removed them.
            while inflight:
                finished, _ = cf.wait(list(inflight), return_when=cf.FIRST_COMPLETED)
                for future in finished:
                    s, replica = inflight.pop(future)
                    try:
                        written[s] = future.result()
                    except WorkerLost:
                        self._drop(s, replica)
                        if error is None:
                            try:
                                feed(s)
                            except ShardUnavailable as unavailable:
                                error = unavailable
                    except BaseException as exc:
                        error = error or exc
        finally:
            self._repair()
        if error is not None:
            raise error
        return written

    def load(self, directory: str | os.PathLike[str]) -> None:
        """Replaces the whole content with the save in ``directory`` (its
        number of shards included), keeping the metric and the number of
        replicas. The manifest and the files are checked first (format,
        shard count against file pairs, checksums, every number below
        ``next_number`` and on its shard); a failed load leaves the index as
        it was. A worker lost during the load is replaced by another."""
        directory = os.path.abspath(os.fspath(directory))
        manifest = _read_manifest(directory)
        shards, files = manifest["shards"], manifest["files"]
        checks = manifest.get("checks") or [None] * shards
        with self._lock:
            replicas = self._start_shards(shards, self._engine.workers())
            try:
                states, largest, live = self._load_shards(directory, replicas, files, checks)
                sizes = [size for _, size in states]
                for s, numbers in enumerate(live):
                    if largest[s] >= manifest["next_number"] or np.any(numbers % shards != s):
                        raise ValueError(
                            f"{directory}: shard {s} holds numbers that its manifest does not allow "
                            f"(next_number {manifest['next_number']}, {shards} shards)"
                        )
                    if checks[s] is not None and checks[s]["size"] != sizes[s]:
                        raise ValueError(f"{directory}: shard {s} holds {sizes[s]} points, its manifest says {checks[s]['size']}")
            except BaseException:
                self._stop_all(replicas)
                raise
            old, self._replicas = self._replicas, replicas
            self._stop_all(old)
            self._sizes = sizes
            self._entries = [entries for entries, _ in states]
            self._lost = set()
            self._next_number = int(manifest["next_number"])
            self._live = np.zeros(self._next_number, dtype=bool)
            for numbers in live:
                self._live[numbers] = True

    def _load_shards(
        self, directory: str, replicas: list[list[_Replica]], files: list[list[str]], checks: list[Any]
    ) -> tuple[list[tuple[int, int]], list[int], list[npt.NDArray[np.int64]]]:
        """Has every replica load its shard's files; a replica whose worker is
        lost is started again elsewhere and loads them again. Returns each
        shard's ``(entries, size)``, largest number and live numbers."""
        states = [(0, 0)] * len(replicas)
        largest = [-1] * len(replicas)
        live: list[npt.NDArray[np.int64]] = [NO_NUMBERS] * len(replicas)
        inflight: dict[cf.Future[Any], tuple[int, int]] = {}

        def feed(s: int, j: int) -> None:
            paths = [os.path.join(directory, name) for name in files[s]]
            inflight[self._engine.call(replicas[s][j].actor, "load", *paths, checks[s], j == 0)] = (s, j)

        for s in range(len(replicas)):
            for j in range(len(replicas[s])):
                feed(s, j)
        restarts = 0
        while inflight:
            finished, _ = cf.wait(list(inflight), return_when=cf.FIRST_COMPLETED)
            for future in finished:
                s, j = inflight.pop(future)
                try:
                    state, top, numbers = future.result()
                except WorkerLost:
                    restarts += 1
                    if restarts > 4 * len(replicas) * self._replica_count:
                        raise
                    self._engine.stop(replicas[s][j].actor)
                    others = [r.worker for i, r in enumerate(replicas[s]) if i != j]
                    replicas[s][j] = self._start_replica(others)
                    feed(s, j)
                    continue
                if j == 0:
                    states[s], largest[s], live[s] = state, top, numbers
        return states, largest, live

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


def _read_manifest(directory: str) -> dict[str, Any]:
    path = os.path.join(directory, MANIFEST)
    with open(path) as source:
        try:
            manifest = json.load(source)
        except json.JSONDecodeError as exc:
            raise ValueError(f"{path}: not a manifest ({exc})") from None
    if not isinstance(manifest, dict) or manifest.get("format") not in READABLE_FORMATS:
        raise ValueError(f"{path}: not a manifest of format {' or '.join(map(str, READABLE_FORMATS))}")
    shards, files, next_number = manifest.get("shards"), manifest.get("files"), manifest.get("next_number")
    if not isinstance(shards, int) or shards < 1:
        raise ValueError(f"{path}: the shard count must be a positive whole number, got {shards!r}")
    if not isinstance(next_number, int) or next_number < 0:
        raise ValueError(f"{path}: next_number must be a whole number of at least 0, got {next_number!r}")
    if not isinstance(files, list) or len(files) != shards:
        raise ValueError(f"{path}: {shards} shards need {shards} pairs of files, it lists {len(files or [])}")
    checks = manifest.get("checks")
    if manifest["format"] >= 2 and (not isinstance(checks, list) or len(checks) != shards):
        raise ValueError(f"{path}: {shards} shards need {shards} checks")
    for pair in files:
        if not (isinstance(pair, list) and len(pair) == 2 and all(isinstance(n, str) for n in pair)):
            raise ValueError(f"{path}: a shard's files must be a pair of names, got {pair!r}")
        for name in pair:
            if os.path.basename(name) != name or not os.path.isfile(os.path.join(directory, name)):
                raise ValueError(f"{path}: the shard file {name!r} is missing")
    return manifest


def _remove_quietly(directory: str, names: list[str]) -> None:
    for name in names:
        try:
            os.remove(os.path.join(directory, name))
        except OSError:
            pass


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
