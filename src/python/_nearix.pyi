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
    """A point: the handle that NearestNeighborsGNAT.add returns and remove takes back."""

    def __init__(self) -> None: ...
    def __repr__(self) -> str: ...
    def __getitem__(self, arg0: int, /) -> float: ...
    def __len__(self) -> int: ...
    def __iter__(self) -> Iterator[float]: ...
    def push_back(self, arg0: float, /) -> None: ...
    def clear(self) -> None: ...
    # Pickles and copies as its coordinates: the copy is a new point.
    def __getstate__(self) -> builtins.list[float]: ...
    def __setstate__(self, arg0: builtins.list[float], /) -> None: ...
    def __reduce__(self) -> tuple: ...

class NearestNeighborsGNAT(metaclass=_ExtensionType):
    """Nearest-neighbour index whose only view of the points is a distance function."""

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
    # (distances, numbers), each (len(X), k), nearest first in every row.
    # workers: -1 for every core, or a number of threads (compiled metrics).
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
    ) -> tuple[numpy.typing.NDArray[numpy.float64], _Numbers] | _Numbers: ...
    # numbers, or (numbers, distances): one array per row, nearest first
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
    ) -> _Rows | tuple[_Rows, _Rows]: ...
    def __len__(self) -> int: ...
    # The stored point of this number (None when there is none); remove takes it.
    def handle(self, number: int) -> Vector | None: ...
    # Whether number is the number of a live point; as for a dict's keys, an
    # object equal to such a number (2.0) is in, any other object is not.
    def __contains__(self, number: object) -> bool: ...
    # remove(handle(n)) for each number in order, with the same distance
    # calls: True where a point was removed, False for numbers no live point
    # has (negative and past 32 bits included), in the shape given.
    def remove_numbers(self, numbers: _NumberList) -> _Flags: ...
    # Rebuilds the tree from the live points: finishes a split that a failed
    # insertion left owed, drops removed entries.
    def rebuild(self) -> None: ...
    # (format version, index file text, random generator state, marked entry
    # slots, metric, incremental removal): a copy or unpickled index is the
    # same index, with new points.
    def __getstate__(self) -> tuple: ...
    def __setstate__(self, arg0: tuple, /) -> None: ...
    def __reduce__(self) -> tuple: ...
    def __copy__(self) -> NearestNeighborsGNAT: ...
    def __deepcopy__(self, memo: object) -> NearestNeighborsGNAT: ...
