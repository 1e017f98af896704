"""Exact nearest neighbours in a metric space of your own, with a GNAT tree.

The index itself lives in the compiled module ``_nearix``; this package is
the name to import it by.
"""

from importlib.metadata import PackageNotFoundError, version

from _nearix import NearestNeighborsGNAT, Vector
from nearix import metrics
from nearix._index import Index
from nearix.check import check_metric

__all__ = ["Index", "NearestNeighborsGNAT", "Vector", "check_metric", "metrics", "__version__"]

try:
    __version__: str = version("nearix")
except PackageNotFoundError:  # imported from a source tree, not installed
    __version__ = "0+unknown"
