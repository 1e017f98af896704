"""Ready-made compiled metrics for NearestNeighborsGNAT.set_distance_function."""

from collections.abc import Sequence
from typing import SupportsFloat, final

from _nearix import _ExtensionType

@final
class Metric(metaclass=_ExtensionType):
    """A compiled metric: pass it to set_distance_function."""

    # Only the module's own instances exist: calling this raises TypeError.
    def __init__(self, *args: object, **kwargs: object) -> None: ...
    def __call__(self, arg0: Sequence[SupportsFloat], arg1: Sequence[SupportsFloat], /) -> float: ...
    @property
    def name(self) -> str: ...
    def __reduce__(self) -> str: ...

euclidean: Metric
manhattan: Metric
chebyshev: Metric
haversine: Metric
hamming: Metric
levenshtein: Metric
