"""``nearix.Index``: one index that speaks in point numbers, with the metric
given at construction and defaults for data that changes.

It holds one ``NearestNeighborsGNAT`` and speaks the calls of the sharded
index (``nearix.dask.DistributedIndex``): ``add_list`` gives numbers,
``remove``/``remove_numbers`` take them, ``query`` and ``query_radius`` answer
with them. Under the metrics of sequences (``"levenshtein"``, ``"hamming"``)
a ``str`` stands for the sequence of its code points wherever a point is
given, and ``index[n]`` gives back the ``str`` that was added.
"""

from __future__ import annotations

import inspect
import os
import threading
from collections.abc import Sequence
from numbers import Integral
from typing import Any, SupportsIndex

import numpy as np
import numpy.typing as npt

from _nearix import NearestNeighborsGNAT
from nearix import metrics as _metrics
from nearix._parameters import INDEX_PARAMETERS, keyword_parameters

__all__ = ["DEFAULTS", "Index"]

# The defaults for changing data, chosen by bench/bench_front_door.py's
# sliding window (see docs/index-class.md for its figures): removal without
# whole-tree rebuilds, larger leaves, and four kept distances a point for the
# leaf filter. The other parameters keep the index's own defaults.
DEFAULTS: dict[str, int | bool] = {
    "incremental_removal": True,
    "max_num_pts_per_leaf": 100,
    "pivot_distances": 4,
}
# Query threads under a compiled metric: every core this process may use.
DEFAULT_WORKERS = -1

# The largest point number; larger ones (and negative ones) name no point.
_LARGEST_NUMBER = 2**32 - 1
_NO_POINT = 2**32

Points = npt.NDArray[Any] | Sequence[Sequence[float] | npt.NDArray[Any] | str]
Numbers = int | SupportsIndex | Sequence[SupportsIndex] | npt.NDArray[np.integer[Any]]


class Index:
    """An exact nearest-neighbour index that names its points by number.

    ``metric`` is a ready-made metric's name (``"euclidean"``,
    ``"manhattan"``, ``"chebyshev"``, ``"haversine"``, ``"hamming"``,
    ``"levenshtein"``), one of ``nearix.metrics``, a Python function
    ``f(a, b)`` of two lists of floats, or a compiled function (numba,
    ctypes, capsule), as ``NearestNeighborsGNAT.set_distance_function`` takes
    it. The keyword parameters are the index's own; the defaults differ from
    ``NearestNeighborsGNAT``'s for data that changes (``DEFAULTS``).
    ``workers`` is the number of threads ``query`` and ``query_radius`` use
    under a compiled metric (-1: every core; a Python metric runs on one).
    ``seed`` seeds the choice of pivots. Calls from several threads are
    served one at a time.

    Raises ValueError for an unknown metric name or a bad parameter, and
    what ``NearestNeighborsGNAT`` and ``set_distance_function`` raise.
    """

    _index: NearestNeighborsGNAT
    _metric: Any
    _params: dict[str, Any]
    _workers: int
    _seed: int | None
    _strings: bool
    _next: int
    _text: dict[int, str]
    _lock: threading.RLock

    def __init__(
        self, metric: Any = "euclidean", *, workers: int = DEFAULT_WORKERS, seed: int | None = None, **params: Any
    ) -> None:
        unknown = sorted(set(params) - set(INDEX_PARAMETERS))
        if unknown:
            raise TypeError(
                f"Index() got an unexpected keyword argument {unknown[0]!r}; "
                f"the index's parameters are {', '.join(INDEX_PARAMETERS)}."
            )
        if isinstance(workers, bool) or not isinstance(workers, Integral) or not (workers == -1 or workers > 0):
            raise ValueError(f"workers must be -1 (every core) or a positive number of threads, got {workers!r}.")
        self._metric = _metrics.resolve(metric)
        self._params = {**INDEX_PARAMETERS, **DEFAULTS, **params}
        self._workers = int(workers)
        self._seed = seed
        self._index = NearestNeighborsGNAT(**self._params)
        if seed is not None:
            self._index.set_seed(seed)
        self._index.set_distance_function(self._metric)
        self._strings = _metrics.takes_strings(self._metric)
        # The numbers given so far (the index's next number), and the str
        # of every live point added as one.
        self._next = 0
        self._text = {}
        # Numbers are counted here: additions and removals go one at a time.
        self._lock = threading.RLock()

    # -- what it is --------------------------------------------------------

    @property
    def metric(self) -> Any:
        """The installed metric (a name given is the ready-made metric)."""
        return self._metric

    @property
    def params(self) -> dict[str, Any]:
        """The index's parameters, as passed to ``NearestNeighborsGNAT``."""
        return dict(self._params)

    @property
    def workers(self) -> int:
        return self._workers

    def __repr__(self) -> str:
        return f"<nearix.Index: {self.size()} points, metric={self._metric!r}, workers={self._workers}>"

    # -- adding and removing -----------------------------------------------

    def add_list(self, points: Points) -> npt.NDArray[np.int64]:
        """Adds the points (a 2-D array, one point per row, or a list of
        points) and returns their numbers, in row order. Numbers are never
        reused.

        Raises as ``NearestNeighborsGNAT.add_list`` does; when the metric
        fails part-way, the points stored before the failure keep their
        numbers (the error's note says which)."""
        rows, texts = self._rows(points)
        with self._lock:
            first = self._next
            try:
                self._index.add_list(rows)
            except BaseException:
                self._next = self._stored_from(first)
                self._keep_text(texts, first, self._next)
                raise
            self._next = first + len(rows)
            self._keep_text(texts, first, self._next)
            return np.arange(first, self._next, dtype=np.int64)

    def remove(self, numbers: Numbers) -> bool | npt.NDArray[np.bool_]:
        """Removes the points of these numbers. Returns, for each, whether a
        live point had it: a bool for one number, a bool array in the shape
        of ``numbers`` otherwise.

        Raises TypeError for bools, floats and strings, before anything is
        removed."""
        if _is_one_number(numbers):
            return bool(self.remove_numbers([numbers])[0])  # type: ignore[list-item]
        return self.remove_numbers(numbers)  # type: ignore[arg-type]

    def remove_numbers(self, numbers: Sequence[SupportsIndex] | npt.NDArray[np.integer[Any]]) -> npt.NDArray[np.bool_]:
        """Removes the points with these numbers, in order, and returns a
        bool array in their shape: True where a point was removed, False for
        a number no live point has (removed, never given, negative, above
        2**32 - 1).

        Raises TypeError for one bare number, bools, floats or strings,
        before anything is removed."""
        checked = _checked_numbers(numbers)
        with self._lock:
            removed: npt.NDArray[np.bool_] = self._index.remove_numbers(checked)
            if self._text:
                for number in np.asarray(numbers, dtype=object)[removed].tolist():
                    self._text.pop(int(number), None)
            return removed

    # -- searching ------------------------------------------------------------

    def query(
        self, points: Points, k: int = 1, return_distance: bool = True
    ) -> tuple[npt.NDArray[np.float64], npt.NDArray[np.int64]] | npt.NDArray[np.int64]:
        """The k nearest points of each row, nearest first: ``(distances,
        numbers)``, two arrays of shape (rows, k), or only ``numbers``
        without ``return_distance``. Raises as ``NearestNeighborsGNAT.query``
        does."""
        rows, _ = self._rows(points)
        return self._index.query(rows, k, return_distance, workers=self._workers)

    def query_radius(
        self, points: Points, r: Any, return_distance: bool = False, sort_results: bool = False
    ) -> npt.NDArray[np.object_] | tuple[npt.NDArray[np.object_], npt.NDArray[np.object_]]:
        """Every point within ``r`` (a radius, or one per row) of each row,
        nearest first: an object array of int64 number arrays, one per row,
        or ``(numbers, distances)`` with ``return_distance``. Raises as
        ``NearestNeighborsGNAT.query_radius`` does."""
        rows, _ = self._rows(points)
        return self._index.query_radius(
            rows, r, return_distance, sort_results, workers=self._workers
        )

    def __getitem__(self, number: int) -> npt.NDArray[np.float64] | str:
        """The point numbered ``number``: the ``str`` it was added as, or its
        coordinates. Raises KeyError when no live point has the number."""
        if number not in self:
            raise KeyError(number)
        text = self._text.get(int(number))
        if text is not None:
            return text
        return np.array(list(self._index.handle(int(number))))  # type: ignore[arg-type]

    # -- counting ---------------------------------------------------------------

    def size(self) -> int:
        """The number of live points."""
        return self._index.size()

    def __len__(self) -> int:
        return self._index.size()

    def __contains__(self, number: object) -> bool:
        """Whether ``number`` is a live point's number; an object equal to
        one (``2.0``) is in, any other object is not, without an error."""
        return number in self._index

    # -- files and pickles ---------------------------------------------------

    def save(self, path: str | os.PathLike[str]) -> None:
        """Writes the index to ``path`` in the index file format (which
        ``NearestNeighborsGNAT.load`` reads too), and, when points were added
        as str, their numbers beside it in ``path + ".str"``. The metric is
        not saved."""
        strings = os.fspath(path) + ".str"
        with self._lock:
            self._index.save(path)
            if self._text:
                temporary = f"{strings}.{os.getpid()}.tmp"
                with open(temporary, "wb") as file:
                    np.save(file, np.fromiter(self._text, dtype=np.int64, count=len(self._text)))
                os.replace(temporary, strings)
            elif os.path.exists(strings):
                os.remove(strings)

    def load(self, path: str | os.PathLike[str]) -> None:
        """Replaces the points by those saved at ``path``, keeping this
        index's metric and workers. Raises as ``NearestNeighborsGNAT.load``
        does, leaving the index as it was."""
        next_number = _next_number_in(path)
        strings = os.fspath(path) + ".str"
        text_numbers = np.load(strings, allow_pickle=False) if os.path.exists(strings) else None
        with self._lock:
            self._index.load(path)
            self._next = next_number
            self._text = {}
            if text_numbers is not None:
                for number in text_numbers.tolist():
                    handle = self._index.handle(number)
                    if handle is not None:
                        self._text[number] = "".join(map(chr, map(int, handle)))

    def __getstate__(self) -> dict[str, Any]:
        with self._lock:
            return self._state()

    def _state(self) -> dict[str, Any]:
        return {
            "index": self._index,
            "metric": self._metric,
            "params": self._params,
            "workers": self._workers,
            "seed": self._seed,
            "next": self._next,
            "text": self._text,
        }

    def __setstate__(self, state: dict[str, Any]) -> None:
        self._index = state["index"]
        self._metric = state["metric"]
        self._params = state["params"]
        self._workers = state["workers"]
        self._seed = state["seed"]
        self._next = state["next"]
        self._text = state["text"]
        self._strings = _metrics.takes_strings(self._metric)
        self._lock = threading.RLock()

    # -- helpers -------------------------------------------------------------

    def _rows(self, points: Points) -> tuple[Any, dict[int, str]]:
        """The points as the index takes them: a str becomes the list of its
        code points under a metric of sequences (and is kept by its row)."""
        if not self._strings or not isinstance(points, list):
            return points, {}
        texts = {i: p for i, p in enumerate(points) if isinstance(p, str)}
        if not texts:
            return points, {}
        return [list(map(ord, p)) if isinstance(p, str) else p for p in points], texts

    def _keep_text(self, texts: dict[int, str], first: int, end: int) -> None:
        for row, text in texts.items():
            if first + row < end:
                self._text[first + row] = text

    def _stored_from(self, first: int) -> int:
        """The next number after a failed insertion: the points it stored
        are numbered from ``first`` on, and are all live."""
        number = first
        while self._index.handle(number) is not None:
            number += 1
        return number


def _signature() -> inspect.Signature:
    keywords = keyword_parameters(dict(DEFAULTS))
    return inspect.Signature(
        [
            inspect.Parameter("self", inspect.Parameter.POSITIONAL_OR_KEYWORD),
            inspect.Parameter("metric", inspect.Parameter.POSITIONAL_OR_KEYWORD, default="euclidean"),
            inspect.Parameter("workers", inspect.Parameter.KEYWORD_ONLY, default=DEFAULT_WORKERS, annotation=int),
            inspect.Parameter("seed", inspect.Parameter.KEYWORD_ONLY, default=None, annotation=int | None),
            *keywords,
        ]
    )


# help(Index) and inspect show the index's parameters with these defaults.
Index.__init__.__signature__ = _signature()  # type: ignore[attr-defined]


def _is_one_number(numbers: object) -> bool:
    if isinstance(numbers, np.ndarray):
        return False
    return isinstance(numbers, (bool, np.bool_, float, np.floating)) or hasattr(numbers, "__index__")


def _checked_numbers(numbers: Any) -> Any:
    """Numbers the index's remove_numbers takes: a sequence is read element
    by element (an int or an object with __index__ is a number, a bool or a
    float is refused, a number outside 0 to 2**32 - 1 names no point);
    arrays and anything else go to the index as they are."""
    if isinstance(numbers, (np.ndarray, str, bytes)) or not isinstance(numbers, Sequence):
        return numbers
    elements = np.asarray(numbers, dtype=object)
    checked = np.empty(elements.shape, dtype=np.int64)
    flat = checked.reshape(-1)
    for i, element in enumerate(elements.reshape(-1).tolist()):
        flat[i] = _number_of(element)
    return checked


def _number_of(element: object) -> int:
    if isinstance(element, (bool, np.bool_)) or not hasattr(element, "__index__"):
        raise TypeError(f"remove_numbers takes integer point numbers, not {type(element).__name__}.")
    value = element.__index__()
    return value if 0 <= value <= _LARGEST_NUMBER else _NO_POINT


def _next_number_in(path: str | os.PathLike[str]) -> int:
    """The ``nextDataIndex`` of an index file's header, or 0 when the file
    has none (load then refuses it with its own message)."""
    try:
        with open(path, "rb") as file:
            for _ in range(16):
                line = file.readline()
                if line.startswith(b"nextDataIndex: "):
                    return int(line.split(b":", 1)[1])
    except (OSError, ValueError):
        pass
    return 0
