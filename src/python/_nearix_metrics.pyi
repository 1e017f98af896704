"""Ready-made compiled metrics for NearestNeighborsGNAT.set_distance_function.

Each is a Metric, compiled into the module: euclidean, manhattan, chebyshev, haversine
(great-circle distance on the unit sphere of (latitude, longitude) in radians), hamming (the
fraction of positions that differ) and levenshtein (the edit distance between sequences of
numbers). An index measures them without any Python call, and they pickle by name.
"""

from collections.abc import Sequence
from typing import SupportsFloat, final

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

euclidean: Metric
manhattan: Metric
chebyshev: Metric
haversine: Metric
hamming: Metric
levenshtein: Metric
