"""One nearest-neighbour index spread over the workers of a Dask cluster.

``DistributedIndex`` is ``nearix._sharded.ShardedIndex`` run by Dask: each
replica of a shard is a Dask actor on its own worker. The rules (numbering,
routing, slicing, merging, failover, saving) live in ``nearix._sharded`` and
the modules it is built from; this module only starts actors and calls them.

It reaches the workers through three pieces of distributed that its
documentation does not promise: ``distributed.core.send_recv``,
``ConnectionPool`` and the workers' ``actor_execute`` and
``actor_attribute`` handlers. The ``dask`` extra is bounded to the versions
tested, and a test fails when one of them is gone.

Needs ``dask.distributed`` (``pip install ".[dask]"`` from a clone); the
workers need ``nearix`` installed too, since the shards run its index there.
"""

from __future__ import annotations

# distributed's Client methods have no annotations.
# mypy: disable-error-code="no-untyped-call"

import asyncio
import concurrent.futures as cf
import time
from typing import Any

import cloudpickle

from distributed import Client, Future
from distributed.core import ConnectionPool, send_recv
from distributed.protocol.serialize import to_serialize

from nearix._engine import unsendable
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
    A connection that breaks during a call loses the worker only when the
    worker no longer answers at all: a call whose arguments or answer do not
    cross (a row that does not pickle, an error that does not unpickle here)
    fails with its own error, and the actor keeps its points.

    ``call_timeout`` (seconds, None for none) bounds the wait for one call's
    answer. A worker that does not answer in time (stopped, hung, or
    swapping) counts as lost for this engine: its replica is dropped and
    rebuilt elsewhere, and the engine starts no actor there again. Without
    it, a stopped worker holds every call until the cluster gives the
    worker up (distributed's worker time-out). It must be well above the
    time of one slice of work (``call_seconds``) and of a replica's copy.
    """

    def __init__(self, client: Client, connect_timeout: float = 5.0, call_timeout: float | None = None) -> None:
        if call_timeout is not None and not call_timeout > 0:
            raise ValueError(f"call_timeout must be positive or None, got {call_timeout}")
        self._client = client
        self._connect_timeout = connect_timeout
        self._call_timeout = call_timeout
        self._unresponsive: set[str] = set()
        self._pool: ConnectionPool = client.sync(self._start_pool, connect_timeout)

    async def _start_pool(self, timeout: float) -> ConnectionPool:
        pool = ConnectionPool(connection_args=self._client.connection_args, timeout=timeout)
        await pool.start()
        return pool

    def workers(self) -> list[str]:
        # Asked of the scheduler itself: the client's cached scheduler_info()
        # is refreshed in the background without its workers.
        return sorted(set(self._client.sync(self._live_workers)) - self._unresponsive)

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
        # gone (or stopped): look for it between waits.
        started = time.monotonic()
        while True:
            try:
                future.result(timeout=1)
                return _Actor(future, worker)
            except TimeoutError:
                if self._call_timeout is not None and time.monotonic() - started > self._call_timeout:
                    self._unresponsive.add(worker)
                if worker not in self.workers():
                    future.release()
                    raise WorkerLost(f"worker {worker} left (or did not answer) while an actor was started on it") from None

    def call(self, actor: _Actor, method: str, *args: Any) -> cf.Future[Any]:
        result: cf.Future[Any] = cf.Future()

        async def execute() -> None:
            try:
                reply = await self._execute(actor, method, args)
            except Exception as error:
                result.set_exception(error)
                return
            if reply["status"] == "OK":
                result.set_result(reply["result"])
            else:
                result.set_exception(reply["exception"])

        loop = self._client.loop
        assert loop is not None, "the client is closed"
        loop.add_callback(execute)
        return result

    async def _connect(self, worker: str) -> Any:
        while True:
            try:
                return await self._pool.connect(worker)
            except OSError as exc:
                # Not sent: trying again is safe while the worker is there.
                if worker not in await self._live_workers():
                    raise WorkerLost(f"worker {worker} is gone: {exc}") from exc

    async def _execute(self, actor: _Actor, method: str, args: tuple[Any, ...]) -> dict[str, Any]:
        # Straight to the worker rather than through the actor's proxy: a
        # proxy whose worker is lost waits for its task to be recomputed,
        # which, pinned to that worker, never happens.
        comm = await self._connect(actor.worker)
        try:
            async with asyncio.timeout(self._call_timeout) as deadline:
                reply: dict[str, Any] = await send_recv(
                    comm=comm,
                    op="actor_execute",
                    function=method,
                    actor=actor.future.key,
                    args=[to_serialize(arg) for arg in args],
                    kwargs={},
                )
            return reply
        except TimeoutError as exc:
            if deadline.expired():
                self._unresponsive.add(actor.worker)
                raise WorkerLost(
                    f"worker {actor.worker} did not answer {method} within call_timeout={self._call_timeout} s"
                ) from None
            raise await self._broken_off(actor, method, exc) from exc
        except OSError as exc:
            raise await self._broken_off(actor, method, exc) from exc
        except Exception as exc:
            # The message did not cross: an argument that does not serialise
            # here, or an answer (an error) that does not deserialise here.
            unsent = unsendable(method, args, cloudpickle.dumps)
            if unsent is not None:
                raise unsent from exc
            raise RuntimeError(
                f"{method} on worker {actor.worker} failed, and its answer cannot be read here: {exc!r}"
            ) from exc
        finally:
            self._pool.reuse(actor.worker, comm)

    async def _broken_off(self, actor: _Actor, method: str, exc: BaseException) -> Exception:
        """The error for a call whose connection broke: WorkerLost when the
        actor no longer answers a question of its own, else the call's."""
        if actor.worker not in await self._live_workers():
            return WorkerLost(f"worker {actor.worker} is gone: {exc!r}")
        try:
            comm = await self._pool.connect(actor.worker, timeout=self._connect_timeout)
            try:
                async with asyncio.timeout(self._call_timeout or self._connect_timeout):
                    probe = await send_recv(comm=comm, op="actor_attribute", actor=actor.future.key, attribute="__class__")
            finally:
                self._pool.reuse(actor.worker, comm)
        except (OSError, TimeoutError):
            return WorkerLost(f"worker {actor.worker}: {exc!r}")
        if probe.get("status") != "OK":
            return WorkerLost(f"worker {actor.worker} no longer holds the actor: {exc!r}")
        return RuntimeError(
            f"the connection of {method} to worker {actor.worker} broke off, and the worker and its actor "
            f"are still there (its arguments may not deserialise there): {exc!r}"
        )

    def stop(self, actor: _Actor) -> None:
        actor.future.release()

    def close(self) -> None:
        self._client.sync(self._pool.close)


class DistributedIndex(ShardedIndex):
    """An exact nearest-neighbour index over the workers of ``client``:
    ``ShardedIndex`` (its documentation gives the parameters) on Dask.
    ``call_timeout`` bounds the wait for one call to a worker
    (``DaskEngine`` says how)."""

    def __init__(self, client: Client, metric: Any, *, call_timeout: float | None = None, **options: Any) -> None:
        super().__init__(DaskEngine(client, call_timeout=call_timeout), metric, **options)
