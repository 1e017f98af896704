"""One nearest-neighbour index spread over the workers of a Dask cluster.

``DistributedIndex`` is ``nearix._sharded.ShardedIndex`` run by Dask: each
replica of a shard is a Dask actor on its own worker. The rules (numbering,
routing, slicing, merging, failover, saving) live in ``nearix._sharded`` and the
modules it is built from;
this module only starts actors and calls them.

Needs ``dask.distributed`` (``pip install ".[dask]"`` from a clone); the
workers need ``nearix`` installed too, since the shards run its index there.
"""

from __future__ import annotations

# distributed's Client methods have no annotations.
# mypy: disable-error-code="no-untyped-call"

import concurrent.futures as cf
from typing import Any

from distributed import Client, Future
from distributed.core import ConnectionPool, send_recv
from distributed.protocol.serialize import to_serialize

from nearix._sharded import ShardedIndex, ShardUnavailable, WorkerLost

__all__ = ["DaskEngine", "DistributedIndex", "ShardUnavailable", "WorkerLost"]


class _Actor:
    """A started actor: its worker, its key, and the future of the task
    that made it, which keeps the actor alive while this object holds it."""

    def __init__(self, future: Future[Any], worker: str) -> None:
        self.future = future
        self.worker = worker


class DaskEngine:
    """Runs ``ShardedIndex``'s actors on the workers of a Dask ``client``.

    Calls go straight to the workers (the client must reach them). A worker
    that cannot be reached for ``connect_timeout`` seconds counts as lost
    once the scheduler no longer lists it; until then the call tries again.
    """

    def __init__(self, client: Client, connect_timeout: float = 5.0) -> None:
        self._client = client
        self._pool: ConnectionPool = client.sync(self._start_pool, connect_timeout)

    async def _start_pool(self, timeout: float) -> ConnectionPool:
        pool = ConnectionPool(connection_args=self._client.connection_args, timeout=timeout)
        await pool.start()
        return pool

    def workers(self) -> list[str]:
        # Asked of the scheduler itself: the client's cached scheduler_info()
        # is refreshed in the background without its workers.
        return sorted(self._client.sync(self._live_workers))

    async def _live_workers(self) -> list[str]:
        scheduler = self._client.scheduler
        assert scheduler is not None, "the client is closed"
        identity = await scheduler.identity(n_workers=-1)
        return list(identity["workers"])

    def start(self, cls: type, args: tuple[Any, ...], worker: str) -> _Actor:
        future = self._client.submit(
            cls, *args, actor=True, workers=[worker], allow_other_workers=False, pure=False
        )
        # Pinned to one worker, the task waits forever once that worker is
        # gone: look for it between waits.
        while True:
            try:
                future.result(timeout=1)
                return _Actor(future, worker)
            except TimeoutError:
                if worker not in self.workers():
                    future.release()
                    raise WorkerLost(f"worker {worker} left while an actor was started on it") from None

    def call(self, actor: _Actor, method: str, *args: Any) -> cf.Future[Any]:
        result: cf.Future[Any] = cf.Future()

        async def execute() -> None:
            try:
                reply = await self._execute(actor, method, args)
            except WorkerLost as lost:
                result.set_exception(lost)
                return
            if reply["status"] == "OK":
                result.set_result(reply["result"])
            else:
                result.set_exception(reply["exception"])

        loop = self._client.loop
        assert loop is not None, "the client is closed"
        loop.add_callback(execute)
        return result

    async def _execute(self, actor: _Actor, method: str, args: tuple[Any, ...]) -> dict[str, Any]:
        # Straight to the worker rather than through the actor's proxy: a
        # proxy whose worker is lost waits for its task to be recomputed,
        # which, pinned to that worker, never happens.
        while True:
            try:
                comm = await self._pool.connect(actor.worker)
                break
            except OSError as exc:
                # Not sent: trying again is safe while the worker is there.
                if actor.worker not in await self._live_workers():
                    raise WorkerLost(f"worker {actor.worker} is gone: {exc}") from exc
        try:
            reply: dict[str, Any] = await send_recv(
                comm=comm,
                op="actor_execute",
                function=method,
                actor=actor.future.key,
                args=[to_serialize(arg) for arg in args],
                kwargs={},
            )
            return reply
        except Exception as exc:
            raise WorkerLost(f"worker {actor.worker}: {exc!r}") from exc
        finally:
            self._pool.reuse(actor.worker, comm)

    def stop(self, actor: _Actor) -> None:
        actor.future.release()

    def close(self) -> None:
        self._client.sync(self._pool.close)


class DistributedIndex(ShardedIndex):
    """An exact nearest-neighbour index over the workers of ``client``:
    ``ShardedIndex`` (its documentation gives the parameters) on Dask."""

    def __init__(self, client: Client, metric: Any, **options: Any) -> None:
        super().__init__(DaskEngine(client), metric, **options)
