"""Exact nearest neighbours in a metric space of your own, with a GNAT tree.

The index itself lives in the compiled module ``_nearix``; this package is
the name to import it by.
"""

from importlib.metadata import PackageNotFoundError, version

import _nearix
from _nearix import NearestNeighborsGNAT, Vector

__all__ = ["NearestNeighborsGNAT", "Vector", "__version__"]

try:
    __version__: str = version("nearix")
except PackageNotFoundError:  # imported from a source tree, not installed
    __version__ = "0+unknown"

# The ready-made compiled metrics, in builds of _nearix that have them.
if hasattr(_nearix, "metrics"):
    metrics = getattr(_nearix, "metrics")
    __all__.append("metrics")
