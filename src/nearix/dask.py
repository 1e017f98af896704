"""One nearest-neighbour index spread over the workers of a Dask cluster.

``DistributedIndex`` is ``nearix._sharded.ShardedIndex`` run by Dask: each
replica of a shard is a Dask actor on its own worker. The rules (numbering,
routing, slicing, merging, failover, saving) live in ``nearix._sharded``;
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
from distributed.actor import ProxyRPC
from distributed.core import ConnectionPool
from distributed.protocol import to_serialize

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

    Calls go straight to the workers over connections of their own, which
    give up on a worker that cannot be reached after ``connect_timeout``
    seconds (Dask's own default waits 30)."""

    def __init__(self, client: Client, connect_timeout: float = 5.0) -> None:
        self._client = client
        self._connect_timeout = connect_timeout
        self._pool: ConnectionPool | None = None
        if client.direct_to_workers is not False:
            self._pool = client.sync(self._start_pool)

    async def _start_pool(self) -> ConnectionPool:
        pool = ConnectionPool(connection_args=self._client.connection_args, timeout=self._connect_timeout)
        await pool.start()
        return pool

    def _rpc(self, worker: str) -> Any:
        if self._pool is None:
            return ProxyRPC(self._client.scheduler, worker)
        return self._pool(worker)

    def workers(self) -> list[str]:
        return sorted(self._client.scheduler_info()["workers"])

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
        # The call goes straight to the worker rather than through the
        # actor's proxy: a proxy whose worker is lost waits for its task to
        # be recomputed, which, pinned to that worker, never happens.
        result: cf.Future[Any] = cf.Future()

        async def execute() -> None:
            try:
                rpc = self._rpc(actor.worker)
                reply = await rpc.actor_execute(
                    function=method, actor=actor.future.key, args=[to_serialize(arg) for arg in args], kwargs={}
                )
            except Exception as exc:
                result.set_exception(WorkerLost(f"worker {actor.worker}: {exc!r}"))
                return
            if reply["status"] == "OK":
                result.set_result(reply["result"])
            else:
                result.set_exception(reply["exception"])

        self._client.loop.add_callback(execute)
        return result

    def stop(self, actor: _Actor) -> None:
        actor.future.release()

    def close(self) -> None:
        pool, self._pool = self._pool, None
        if pool is not None:
            self._client.sync(pool.close)


class DistributedIndex(ShardedIndex):
    """An exact nearest-neighbour index over the workers of ``client``:
    ``ShardedIndex`` (its documentation gives the parameters) on Dask."""

    def __init__(self, client: Client, metric: Any, **options: Any) -> None:
        super().__init__(DaskEngine(client), metric, **options)
