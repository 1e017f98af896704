"""The actor that holds one shard: one index on one worker, with the global
number of each of its local numbers."""

from __future__ import annotations

import hashlib
import os
import pickle
import functools
import time
from collections.abc import Callable
from typing import Any, TypeVar

import numpy as np
import numpy.typing as npt

from _nearix import NearestNeighborsGNAT

__all__ = ["Shard"]

Method = TypeVar("Method", bound=Callable[..., Any])

try:  # what cluster engines send with: classes made at run time go by value
    from cloudpickle import dumps as _dumps
except ImportError:  # pragma: no cover - the in-process engine
    _dumps = pickle.dumps


def readable_errors(method: Method) -> Method:
    """An error of the method that would not survive the trip to the caller
    (an exception that does not pickle, or whose class cannot be made again
    from its pickled arguments) is raised as a RuntimeError with its text
    instead, so that the caller sees the error rather than a broken reply."""

    @functools.wraps(method)
    def guarded(*args: Any, **kwargs: Any) -> Any:
        try:
            return method(*args, **kwargs)
        except Exception as exc:
            try:
                pickle.loads(_dumps(exc))
            except Exception:
                text, notes = f"{type(exc).__qualname__}: {exc}", getattr(exc, "__notes__", [])
            else:
                raise
        # Raised outside the handler, so that it carries no context: where
        # tracebacks and causes are pickled too, the failed one would go along.
        readable = RuntimeError(text)
        for note in notes:
            readable.add_note(note)
        raise readable

    return guarded  # type: ignore[return-value]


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

    @readable_errors
    def state(self) -> tuple[int, int]:
        return len(self._globals), self._index.size()

    @readable_errors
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

    @readable_errors
    def rebuild(self) -> tuple[tuple[int, int], float]:
        start = time.perf_counter()
        self._index.rebuild()
        return self.state(), time.perf_counter() - start

    @readable_errors
    def numbers_from(self, entry: int) -> npt.NDArray[np.int64]:
        """The global numbers of the entries from ``entry`` on."""
        return self._globals[entry:].copy()

    @readable_errors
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

    @readable_errors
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
    @readable_errors
    def query(
        self, points: Any, k: int, workers: int = 1
    ) -> tuple[tuple[npt.NDArray[np.float64], npt.NDArray[np.int64]], float]:
        start = time.perf_counter()
        distances, numbers = self._index.query(points, k=k, return_distance=True, workers=workers)
        return (distances, self._globals[numbers]), time.perf_counter() - start

    @readable_errors
    def query_radius(
        self, points: Any, radii: npt.NDArray[np.float64], return_distance: bool, workers: int = 1
    ) -> tuple[tuple[list[npt.NDArray[np.int64]], list[npt.NDArray[np.float64]] | None], float]:
        start = time.perf_counter()
        found = self._index.query_radius(points, radii, return_distance=return_distance, workers=workers)
        numbers, distances = found if return_distance else (found, None)
        answer = [self._globals[row] for row in numbers], None if distances is None else list(distances)
        return answer, time.perf_counter() - start

    @readable_errors
    def dump(self) -> bytes:
        """The whole state, for a new replica to ``restore``. The metric
        stays out of it: every actor already holds its own."""
        return pickle.dumps((_index_state(self._index), self._globals, self._live), protocol=pickle.HIGHEST_PROTOCOL)

    @readable_errors
    def restore(self, state: bytes) -> tuple[int, int]:
        index_state, globals_, live = pickle.loads(state)
        # The state takes this actor's metric in the place of the one left
        # out: installed on an empty index, it measures no distance.
        index = NearestNeighborsGNAT.__new__(NearestNeighborsGNAT)
        index.__setstate__((*index_state[:4], self._metric, *index_state[5:]))
        self._index, self._globals, self._live = index, globals_, live
        return self.state()

    @readable_errors
    def save(self, index_file: str, numbers_file: str) -> dict[str, Any]:
        self._index.save(index_file)
        with open(numbers_file, "wb") as out:
            np.save(out, np.stack([self._globals, self._live.astype(np.int64)]))
            out.flush()
            os.fsync(out.fileno())
        _fsync_file(index_file)
        fsync_directory(os.path.dirname(os.path.abspath(index_file)))
        return {
            "index_sha256": _sha256(index_file),
            "numbers_sha256": _sha256(numbers_file),
            "size": self._index.size(),
        }

    @readable_errors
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
        else:  # an older save kept only the numbers: the index's own
            # numbering tells the live ones, without a distance call
            globals_ = numbers.astype(np.int64)
            live = np.fromiter((local in index for local in range(len(globals_))), dtype=bool, count=len(globals_))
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


def fsync_directory(name: str) -> None:
    """Makes the names created or renamed in directory ``name`` durable: a
    file's own fsync does not write its directory entry."""
    _fsync_file(name)
