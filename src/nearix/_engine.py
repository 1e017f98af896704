"""What the sharded index needs from a cluster, and the two ways a call to it
fails apart from the call's own error."""

from __future__ import annotations

import concurrent.futures as cf
from collections.abc import Iterable
from typing import Any, Protocol

__all__ = ["Engine", "ShardUnavailable", "WorkerLost"]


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
