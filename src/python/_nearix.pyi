"""Metric nearest-neighbour index (a GNAT tree) under a distance function of your own, Python or compiled."""

import builtins
import os
from collections.abc import Callable, Iterator, Sequence
from typing import Any, Literal, SupportsFloat, SupportsIndex, TypeAlias, overload, type_check_only

import numpy
import numpy.typing

# A point: a 1-D array of any numeric dtype, or a list of numbers.
_Point: TypeAlias = builtins.list[float] | builtins.list[int] | numpy.typing.NDArray[Any]
# Many points: a 2-D array (one point per row), or a list of points.
_Points: TypeAlias = (
    numpy.typing.NDArray[Any]
    | builtins.list[builtins.list[float]]
    | builtins.list[builtins.list[int]]
    | builtins.list[numpy.typing.NDArray[Any]]
    | builtins.list[_Point]
)
_Radii: TypeAlias = float | builtins.list[float] | numpy.typing.NDArray[Any]
_Coordinates: TypeAlias = numpy.typing.NDArray[numpy.float64]
_Numbers: TypeAlias = numpy.typing.NDArray[numpy.int64]
# One array per row, in a 1-D array of objects.
_Rows: TypeAlias = numpy.typing.NDArray[numpy.object_]
# Point numbers: integers in a sequence, or an integer array of any shape.
_NumberList: TypeAlias = Sequence[SupportsIndex] | numpy.typing.NDArray[numpy.integer[Any]]
_Flags: TypeAlias = numpy.typing.NDArray[numpy.bool_]

from _nearix import metrics as metrics

@type_check_only
class _ExtensionType(type):
    """The metaclass that the binding library gives its classes."""

class Vector(metaclass=_ExtensionType):
    """A point: the handle that NearestNeighborsGNAT.add returns and remove takes back.

    Vector() makes an empty standalone point. A handle is the stored point itself:
    remove identifies a point by its handle, not by its coordinates.
    """

    def __init__(self) -> None: ...
    def __repr__(self) -> str: ...
    def __getitem__(self, arg0: int, /) -> float: ...
    def __len__(self) -> int: ...
    def __iter__(self) -> Iterator[float]: ...
    def push_back(self, arg0: float, /) -> None: ...
    def clear(self) -> None: ...
    def __getstate__(self) -> builtins.list[float]:
        """The point's coordinates, as a list of floats: what copy and pickle rebuild it from."""
    def __setstate__(self, arg0: builtins.list[float], /) -> None:
        """Sets the coordinates of a new point from __getstate__'s list: an unpickled or copied Vector
        is a new point, which no index holds.
        """
    def __reduce__(self) -> tuple:
        """Pickles the point through __getstate__, at every pickle protocol.

        Returns (copyreg.__newobj__, (Vector,), coordinates).
        """

class NearestNeighborsGNAT(metaclass=_ExtensionType):
    """Nearest-neighbour index whose only view of the points is a distance function.

    NearestNeighborsGNAT(degree=8, min_degree=4, max_degree=12, max_num_pts_per_leaf=50,
                         removed_cache_size=500, rebalancing=False, incremental_removal=False,
                         pivot_distances=0)

    degree is the number of children of the root's first split, min_degree and max_degree bound
    the degree of lower nodes, max_num_pts_per_leaf is the size at which a leaf splits, and
    removed_cache_size the number of removed points that triggers a rebuild of the tree.
    rebalancing=True rebuilds the whole tree when the index reaches degree * max_num_pts_per_leaf
    points and at every doubling after that. incremental_removal=True removes points without
    rebuilding the whole tree: a removed pivot stays in its node as a routing point.
    pivot_distances=L keeps, for every leaf point, its distances to up to L pivots above it, so that
    searches skip points the triangle inequality rules out (4 * L bytes a point; answers unchanged).

    Raises ValueError for degree=0 or pivot_distances above 64, and TypeError for a negative value or
    one of 2**32 or more.
    """

    def __init__(
        self,
        degree: int = 8,
        min_degree: int = 4,
        max_degree: int = 12,
        max_num_pts_per_leaf: int = 50,
        removed_cache_size: int = 500,
        rebalancing: bool = False,
        incremental_removal: bool = False,
        pivot_distances: int = 0,
    ) -> None: ...
    # Called as f(a, b) with two fresh lists of floats; the result goes
    # through float() (ints and objects with __float__ or __index__ work).
    # Also a compiled function: a metric of _nearix.metrics, a numba cfunc,
    # numba.njit function of the C signature or ctypes function pointer, a
    # LowLevelCallable-style tuple, or a capsule named with the signature
    # (capsules have no static type before 3.13).
    def set_distance_function(
        self,
        arg0: Callable[[builtins.list[float], builtins.list[float]], SupportsFloat | SupportsIndex]
        | Callable[[Any, int, Any, int, Any], SupportsFloat]
        | Callable[[Any, int, Any, int], SupportsFloat]
        | tuple[object, ...],
        /,
    ) -> None: ...
    def set_seed(self, arg0: int, /) -> None: ...
    def add(self, data: _Point) -> Vector: ...
    def add_list(self, data_list: _Points) -> builtins.list[Vector]: ...
    def remove(self, point_ptr: Vector | None) -> bool:
        """Remove a point using its pointer/handle."""
    def clear(self) -> None: ...
    def size(self) -> int: ...
    # (index, coordinates)
    def nearest(self, data: _Point) -> tuple[int, _Coordinates]: ...
    # ([indices], [coordinates]) for the next two, nearest first
    def nearest_k(self, data: _Point, k: int) -> tuple[builtins.list[int], builtins.list[_Coordinates]]: ...
    def nearest_r(self, data: _Point, radius: float) -> tuple[builtins.list[int], builtins.list[_Coordinates]]: ...
    def save(self, filename: str | os.PathLike[str]) -> None: ...
    def load(self, filename: str | os.PathLike[str]) -> None: ...
    def list(self) -> builtins.list[_Coordinates]: ...
    @overload
    def query(
        self, X: _Points, k: int = 1, return_distance: Literal[True] = True, workers: int = 1
    ) -> tuple[numpy.typing.NDArray[numpy.float64], _Numbers]: ...
    @overload
    def query(self, X: _Points, k: int, return_distance: Literal[False], workers: int = 1) -> _Numbers: ...
    @overload
    def query(self, X: _Points, *, return_distance: Literal[False], workers: int = 1) -> _Numbers: ...
    @overload
    def query(
        self, X: _Points, k: int = 1, return_distance: bool = True, workers: int = 1
    ) -> tuple[numpy.typing.NDArray[numpy.float64], _Numbers] | _Numbers:
        """The k nearest points of every row of X.

        X is a 2-D array (one point per row) or a list of points. Each row is searched exactly as
        nearest_k(X[i], k) searches it. workers=1 searches the rows one after another; under a
        compiled metric, workers=-1 spreads them over every core the process may use, and a
        positive count over that many threads (a Python metric always runs them one by one).

        Returns (distances, numbers): two arrays of shape (len(X), k), float64 and int64, nearest
        first in every row; only numbers when return_distance is False. k=0 gives no columns.

        Raises ValueError when k exceeds the number of points in the index, when k is negative, or
        when X is neither a 2-D array nor a list of points, or when workers is neither -1 nor
        positive; TypeError when k is not an integer or return_distance not a bool.
        """
    @overload
    def query_radius(
        self,
        X: _Points,
        r: _Radii,
        return_distance: Literal[False] = False,
        sort_results: Literal[False] = False,
        workers: int = 1,
    ) -> _Rows: ...
    @overload
    def query_radius(
        self, X: _Points, r: _Radii, return_distance: Literal[True], sort_results: bool = False, workers: int = 1
    ) -> tuple[_Rows, _Rows]: ...
    @overload
    def query_radius(
        self, X: _Points, r: _Radii, return_distance: bool = False, sort_results: bool = False, workers: int = 1
    ) -> _Rows | tuple[_Rows, _Rows]:
        """Every point within r of every row of X.

        X is a 2-D array (one point per row) or a list of points; r is a number, or one radius per
        row. Each row is searched exactly as nearest_r(X[i], r[i]) searches it; workers as for query.

        Returns numbers, or (numbers, distances) when return_distance is True: 1-D object arrays
        holding one int64 (float64) array per row, nearest first. Rows come nearest first either
        way; sort_results=True requires return_distance=True.

        Raises ValueError when sort_results is True and return_distance False, when r holds neither
        one number nor one per row, when X is neither a 2-D array nor a list of points, or when
        workers is neither -1 nor positive;
        TypeError when r is not a number or sequence of numbers, or return_distance or
        sort_results not a bool.
        """
    def __len__(self) -> int:
        """The number of points in the index, as size() returns it."""
    def __repr__(self) -> str:
        """The size and the tree parameters: '<NearestNeighborsGNAT: 4 points, degree=8, ...>'."""
    def handle(self, number: int) -> Vector | None:
        """The stored point numbered number, as a Vector that remove takes, or None.

        Returns None for a number the index does not hold; a removed point keeps its handle until
        a rebuild purges it (incremental_removal). Measures no distance.

        Raises TypeError for a negative number.
        """
    @property
    def distance_calls(self) -> int:
        """The number of distance calls this index has made, counting every distance function it had.

        Read it before and after an operation: the difference is the number of calls the operation
        made, exactly, for Python and compiled distance functions alike. Calls made meanwhile by
        operations from other threads count too. Copies and unpickled indexes start at 0.
        """
    def __contains__(self, number: object) -> bool:
        """Whether number is the number of a live point (added and not removed). Measures no distance.

        As for a dict's keys, an object equal to such a number (2.0) is in, and any other object is
        not, without an error.
        """
    def remove_numbers(self, numbers: _NumberList) -> _Flags:
        """Removes the points with these numbers, in order, exactly as remove(handle(n)) for each would.

        Returns a bool array in the shape of numbers: True where a point was removed, False for a
        number no live point has (removed, never given, negative, 2**32 and above).

        Raises TypeError for one bare number, floats, bools or strings, before anything is removed.
        When the distance function fails part-way, the removals made stay, and a note says where
        it stopped.
        """
    def rebuild(self) -> None:
        """Rebuilds the tree from the live points, as set_distance_function does: drops removed
        entries and finishes a split that a failed or interrupted insertion left owed.

        Raises what the distance function raises; the points stay stored and numbered.
        """
    def __getstate__(self) -> tuple:
        """The state that copy and pickle rebuild the index from.

        Returns (format version 2, header, random generator state, marked entry slots, distance
        function or None, then the points and the tree as arrays), every array a bytes object in
        this machine's byte order. The distance function is the installed object itself; pickling
        the state pickles it.
        """
    def __setstate__(self, arg0: tuple, /) -> None:
        """Restores a state made by __getstate__, or by earlier releases (format version 1): the same
        parameters, counters, random generator state, points (new objects), numbers, tree, removed
        marks and distance function.
        Measures no distance.

        Raises ValueError for anything that is not such a state.
        """
    def __reduce__(self) -> tuple:
        """Pickles the index through __getstate__, at every pickle protocol.

        Returns (copyreg.__newobj__, (type(self),), state). Pickling it raises pickle's own error
        when the distance function cannot be pickled (a lambda, a local function).
        """
    def __copy__(self) -> NearestNeighborsGNAT:
        """An independent index: the same parameters, points (new objects), numbers, tree, removed
        marks and random generator state, sharing the distance function object. Measures no
        distance.
        """
    def __deepcopy__(self, memo: object) -> NearestNeighborsGNAT:
        """The same as __copy__: the points are new objects, the distance function object is shared."""
