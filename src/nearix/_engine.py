"""What the sharded index needs from a cluster, and the ways a call to an
actor fails apart from the error of the actor's method itself."""

from __future__ import annotations

import concurrent.futures as cf
import pickle
from collections.abc import Iterable
from typing import Any, Protocol

__all__ = ["Engine", "NotSent", "ShardUnavailable", "WorkerLost", "unsendable"]


class WorkerLost(Exception):
    """The worker of an actor went away, and the actor's state with it.

    Engines raise it from a call's future only when the actor's worker
    cannot be reached (or, with a call time-out, did not answer in time).
    An exception raised by the actor's method itself is re-raised as it is,
    and an argument that cannot be sent gives ``NotSent``: the actor keeps
    its state in both cases."""


class NotSent(TypeError):
    """An argument of a call cannot be serialised for the worker, so nothing
    was sent and the actor is as it was. ``argument`` is the argument's
    position; ``element`` the position of its first element that fails,
    when it is a list or tuple (a row of points), else None."""

    def __init__(self, method: str, argument: int, element: int | None, reason: BaseException) -> None:
        self.method, self.argument, self.element, self.reason = method, argument, element, reason
        where = f"argument {argument}" if element is None else f"element {element} of argument {argument}"
        super().__init__(f"{method}: {where} cannot be sent to a worker: {reason!r}")


def unsendable(
    method: str, args: tuple[Any, ...], dumps: Any = pickle.dumps
) -> NotSent | None:
    """The first argument of ``args`` that ``dumps`` refuses, as ``NotSent``
    (None when they all go). Engines call it once a send has failed."""
    for position, arg in enumerate(args):
        try:
            dumps(arg)
        except Exception as exc:
            if isinstance(arg, (list, tuple)):
                for element, item in enumerate(arg):
                    try:
                        dumps(item)
                    except Exception as inner:
                        return NotSent(method, position, element, inner)
            return NotSent(method, position, None, exc)
    return None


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
        calls one at a time. Never raises itself: every failure, ``NotSent``
        and ``WorkerLost`` included, comes from the future."""
        ...

    def stop(self, actor: Any) -> None:
        """Lets the actor go (its state is dropped)."""
        ...
