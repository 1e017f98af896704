"""Ready-made compiled metrics for NearestNeighborsGNAT.set_distance_function.

Each is a Metric, compiled into the module: euclidean, manhattan, chebyshev, haversine
(great-circle distance on the unit sphere of (latitude, longitude) in radians), hamming (the
fraction of positions that differ) and levenshtein (the edit distance between sequences of
numbers). An index measures them without any Python call, and they pickle by name.
"""

from collections.abc import Sequence
from typing import Any, SupportsFloat, final

from _nearix import _ExtensionType

@final
class Metric(metaclass=_ExtensionType):
    """A compiled metric: pass it to set_distance_function.

    Only the module's own instances exist; calling Metric() raises TypeError.
    """

    def __init__(self, *args: object, **kwargs: object) -> None: ...
    def __call__(self, arg0: Sequence[SupportsFloat], arg1: Sequence[SupportsFloat], /) -> float:
        """The distance between two points, as an index using this metric measures it.

        Raises TypeError when a point is not a sequence of numbers, and ValueError when the lengths
        do not suit the metric (levenshtein takes any, haversine two each, the others equal ones).
        """
    def __repr__(self) -> str:
        """The metric's dotted name, such as '_nearix.metrics.euclidean'."""
    @property
    def name(self) -> str:
        """The metric's name, which is also its attribute in _nearix.metrics."""
    def __reduce__(self) -> str:
        """The metric's name: pickle stores the metric by reference to its attribute in _nearix.metrics."""

@final
class BlockMetric(metaclass=_ExtensionType):
    """A compiled metric of your own with a block form: BlockMetric(distance, measure, bind=None,
    release=None), for set_distance_function.

    distance is the pair function, of the signature set_distance_function takes for a compiled
    one. measure measures the rows of a block against a query, bind (optional) prepares the query
    once per search and release frees what bind made; each is a ctypes function, a numba cfunc,
    a numba function compiled as one, a capsule or a LowLevelCallable, of the signature
    docs/block-metrics.md gives. An index measures the points of a leaf with measure, every
    other distance with distance; each row measured counts as one distance call. It pickles when
    its functions do (numba functions do).
    """

    def __init__(self, distance: Any, measure: Any, bind: Any = None, release: Any = None) -> None:
        """Checks every function's signature and keeps them. Raises TypeError for a function of
        another signature (or a Python callable as distance), ValueError for release without bind
        or a NULL ctypes function pointer.
        """
    def __call__(self, a: Sequence[SupportsFloat], b: Sequence[SupportsFloat]) -> float:
        """The pair function's distance from a to b."""
    def distances(
        self, query: Sequence[SupportsFloat], rows: Sequence[Sequence[SupportsFloat]], cutoff: float = ...
    ) -> list[float]:
        """The distances from query to every row as the block form gives them to an index: one bind,
        one measure per run of rows of one length, one release. A row certainly beyond cutoff may
        read inf; a row measure leaves unwritten reads nan; when bind declines the query (returns
        NULL), the pair function's distances.
        """
    @property
    def distance(self) -> Any:
        """The pair function, as given."""
    @property
    def measure(self) -> Any:
        """The block function, as given."""
    @property
    def bind(self) -> Any:
        """The bind function as given, or None."""
    @property
    def release(self) -> Any:
        """The release function as given, or None."""
    def __repr__(self) -> str:
        """BlockMetric(distance=..., measure=..., bind=..., release=...)."""
    def __copy__(self) -> BlockMetric:
        """The same object: a BlockMetric never changes."""
    def __deepcopy__(self, memo: object) -> BlockMetric:
        """The same object: a BlockMetric never changes."""
    def __reduce__(self) -> tuple[Any, ...]:
        """Pickles the functions as given: (BlockMetric, (distance, measure, bind, release))."""

euclidean: Metric
manhattan: Metric
chebyshev: Metric
haversine: Metric
hamming: Metric
levenshtein: Metric
