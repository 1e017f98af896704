"""The fan-out of a call over the shards' replicas, in slices paced by the
shards' own clocks, so that no call keeps a worker busy long enough to miss
its heartbeats. Mutations go to every replica in the same order; queries to
whichever replica of a shard is free. Mixed into ``ShardedIndex``.
"""

from __future__ import annotations

import concurrent.futures as cf
from collections import deque
from collections.abc import Callable
from typing import Any

from nearix._engine import NotSent, ShardUnavailable, WorkerLost
from nearix._replicas import Replica, ReplicaSet

__all__ = ["FanOut", "Pace"]


# A first call measures the cost of a row; later calls are sized from it.
FIRST_ROWS = 16
MAX_ROWS = 1 << 16
# Calls in flight per actor for queries: the next slice waits on the worker
# while the current one runs, so no round trip leaves the worker idle.
QUERY_WINDOW = 2


class Pace:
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


# The row of the caller's batch that position ``i`` of slice ``a`` of shard
# ``s``'s part is: ``row_of(s, a + i)``.
RowOf = Callable[[int, int], int]


def _same_row(s: int, position: int) -> int:
    return position


def call_error(kind: str, error: BaseException, s: int, a: int, row_of: RowOf) -> BaseException:
    """A call's own error as the caller should see it: a row that cannot be
    sent is named by its place in the caller's batch."""
    if isinstance(error, NotSent) and error.argument == 0 and error.element is not None:
        row = row_of(s, a + error.element)
        named = TypeError(f"{kind}: row {row} cannot be sent to a worker: {error.reason!r}")
        named.__cause__ = error
        return named
    return error


class FanOut(ReplicaSet):
    """Sends the slices of a batch to the replicas and gathers the answers."""

    _pace: Pace

    def _mutate(
        self,
        kind: str,
        lengths: dict[int, int],
        send: Callable[[int, int, int], tuple[str, tuple[Any, ...]]],
        settle: Callable[[int, int, int, Any], tuple[tuple[int, int], float]],
        row_of: RowOf = _same_row,
    ) -> BaseException | None:
        """Sends every shard's part to every replica of it, slice by slice in
        the same order; a replica lost on the way is dropped (and rebuilt
        afterwards from a survivor). After an error no new slice starts, and
        the replicas of each shard are made identical again. Returns the
        first error (ShardUnavailable when a shard lost its last replica),
        or None."""
        slices: dict[int, list[tuple[int, int]]] = {s: [] for s in lengths}
        progress = {id(r): 0 for s in lengths for r in self._replicas[s]}
        inflight: dict[cf.Future[Any], tuple[int, Replica, int]] = {}
        error: BaseException | None = None
        failed_shards: set[int] = set()

        def feed(s: int, replica: Replica) -> None:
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
                    error = error or call_error(kind, exc, s, slices[s][i][0], row_of)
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
        inflight: dict[cf.Future[Any], tuple[int, Replica, int, int]] = {}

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
                    except BaseException as exc:
                        raise call_error(kind, exc, s, a, _same_row)
                    settle(s, a, b, answer)
                    self._pace.observe(kind, b - a, seconds)
                feed()
        finally:
            self._repair()
