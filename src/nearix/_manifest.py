"""Saves of the sharded index: every shard's files, written by one replica
each, and the manifest that names them, switched last; loads that check the
manifest and the files before anything is replaced. Mixed into
``ShardedIndex``.
"""

from __future__ import annotations

import concurrent.futures as cf
import json
import os
import re
import threading
import uuid
from typing import Any, TypeGuard

import numpy as np
import numpy.typing as npt

from nearix._engine import ShardUnavailable, WorkerLost
from nearix._replicas import Replica, ReplicaSet
from nearix._shard import fsync_directory

__all__ = ["Saves"]

MANIFEST = "manifest.json"
MANIFEST_FORMAT = 2
READABLE_FORMATS = (1, 2)
SHARD_FILE = re.compile(r"shard-\d+(\.[0-9a-f]+)?\.(nearix|numbers\.npy)")

NO_NUMBERS = np.empty(0, dtype=np.int64)


class Saves(ReplicaSet):
    """``save`` and ``load`` over the replicas."""

    _lock: threading.RLock
    _next_number: int
    _live: npt.NDArray[np.bool_]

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
            fsync_directory(directory)
            keep = {name for pair in files for name in pair}
            _remove_quietly(directory, [n for n in os.listdir(directory) if SHARD_FILE.fullmatch(n) and n not in keep])

    def _save_shards(self, directory: str, files: list[tuple[str, str]]) -> list[dict[str, Any]]:
        """Has one replica of each shard write its files; when that
        replica's worker is lost, the next replica writes them."""
        written: list[dict[str, Any]] = [{} for _ in files]
        pending = {s: 0 for s in range(self.shards)}
        inflight: dict[cf.Future[Any], tuple[int, Replica]] = {}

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
        checks = manifest.get("checks") or [None] * shards  # format 1: none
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
        self, directory: str, replicas: list[list[Replica]], files: list[list[str]], checks: list[Any]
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


def _whole(value: object) -> TypeGuard[int]:
    # JSON's true and false are Python bools, which are ints too.
    return type(value) is int


def _is_digest(value: object) -> bool:
    return isinstance(value, str) and len(value) == 64 and all(c in "0123456789abcdef" for c in value)


def _read_manifest(directory: str) -> dict[str, Any]:
    """The manifest in ``directory``, checked whole: a malformed one (a
    wrong type, length or key anywhere) raises ValueError, so that a load
    refuses it before any actor reads a file. Format 1 saves had no checks;
    every later format has one per shard."""
    path = os.path.join(directory, MANIFEST)
    with open(path) as source:
        try:
            manifest = json.load(source)
        except json.JSONDecodeError as exc:
            raise ValueError(f"{path}: not a manifest ({exc})") from None
    if not isinstance(manifest, dict) or not _whole(manifest.get("format")) or manifest["format"] not in READABLE_FORMATS:
        raise ValueError(f"{path}: not a manifest of format {' or '.join(map(str, READABLE_FORMATS))}")
    shards, files, next_number = manifest.get("shards"), manifest.get("files"), manifest.get("next_number")
    if not _whole(shards) or shards < 1:
        raise ValueError(f"{path}: the shard count must be a positive whole number, got {shards!r}")
    if not _whole(next_number) or next_number < 0:
        raise ValueError(f"{path}: next_number must be a whole number of at least 0, got {next_number!r}")
    if not isinstance(files, list) or len(files) != shards:
        listed = len(files) if isinstance(files, list) else repr(files)
        raise ValueError(f"{path}: {shards} shards need {shards} pairs of files, it lists {listed}")
    checks = manifest.get("checks")
    if manifest["format"] == 1:
        if checks is not None:
            raise ValueError(f"{path}: a manifest of format 1 has no checks, this one has {checks!r}")
    elif not isinstance(checks, list) or len(checks) != shards:
        raise ValueError(f"{path}: {shards} shards need {shards} checks, got {checks!r}")
    else:
        for check in checks:
            if not (
                isinstance(check, dict)
                and set(check) == {"index_sha256", "numbers_sha256", "size"}
                and _is_digest(check["index_sha256"])
                and _is_digest(check["numbers_sha256"])
                and _whole(check["size"])
                and check["size"] >= 0
            ):
                raise ValueError(
                    f"{path}: a shard's check must hold index_sha256, numbers_sha256 (SHA-256 digests) and "
                    f"size (a whole number of at least 0), got {check!r}"
                )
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
