"""The replicas of every shard and their failover: where actors start, when
a replica counts as lost, and how a shard is brought back to full strength
from a survivor's state.

A shard whose every replica was lost is in ``_lost``; its points are
unavailable until a load. Mixed into ``ShardedIndex``.
"""

from __future__ import annotations

from collections.abc import Iterable
from typing import Any

from nearix._engine import Engine, ShardUnavailable, WorkerLost
from nearix._shard import Shard

__all__ = ["Replica", "ReplicaSet"]


class Replica:
    """An actor holding one replica of a shard, on a known worker."""

    def __init__(self, actor: Any, worker: str) -> None:
        self.actor = actor
        self.worker = worker


class ReplicaSet:
    """Starts, drops, repairs and reconciles the actors of every shard."""

    _engine: Engine
    _metric: Any
    _params: dict[str, Any]
    _seed: int | None
    _replica_count: int
    _replicas: list[list[Replica]]
    _lost: set[int]
    _entries: list[int]
    _sizes: list[int]

    @property
    def shards(self) -> int:
        return len(self._replicas)

    def _start_shards(self, shards: int, workers: list[str]) -> list[list[Replica]]:
        """Starts shards × replicas actors; replica j of shard s goes to the
        next worker in turn, so the replicas of one shard never share one
        while there are enough workers. A worker lost on the way is
        replaced by the next one."""
        started: list[list[Replica]] = []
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

    def _start_replica(self, taken: list[str], preferred: str | None = None) -> Replica:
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
                return Replica(self._engine.start(Shard, (self._metric, self._params, self._seed), preferred), preferred)
            except WorkerLost:
                preferred = None
        raise WorkerLost("workers kept leaving while an actor was started")

    def _stop_all(self, replicas: list[list[Replica]]) -> None:
        for shard in replicas:
            for replica in shard:
                self._engine.stop(replica.actor)

    def _drop(self, s: int, replica: Replica) -> None:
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

    def _clone(self, s: int, source: Replica, targets: list[Replica]) -> bool:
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
