"""The ready-made compiled metrics, importable by name.

``from nearix.metrics import euclidean`` gives the very object of
``_nearix.metrics``: an index measures it without any Python call, and it
pickles by name. ``resolve`` turns a metric's name into the metric, for the
additions that take a name wherever they take a metric (``nearix.Index``,
``nearix.sklearn.GNATTransformer``, ``nearix.check_metric``). ``BlockMetric``
wraps a compiled metric of your own that measures a block of rows at a time
(docs/block-metrics.md).
"""

from __future__ import annotations

from typing import Any

import _nearix.metrics as _compiled
from _nearix.metrics import BlockMetric, Metric, chebyshev, euclidean, hamming, haversine, levenshtein, manhattan

__all__ = [
    "BlockMetric",
    "Metric",
    "NAMES",
    "SEQUENCE_METRICS",
    "chebyshev",
    "euclidean",
    "hamming",
    "haversine",
    "levenshtein",
    "manhattan",
    "resolve",
]

# Every ready-made metric, by name, in the order the docs list them.
NAMES: tuple[str, ...] = tuple(
    name for name in ("euclidean", "manhattan", "chebyshev", "haversine", "hamming", "levenshtein")
    if isinstance(getattr(_compiled, name, None), Metric)
)
# The metrics of sequences, under which a str point stands for its code points.
SEQUENCE_METRICS: frozenset[str] = frozenset({"hamming", "levenshtein"})


def resolve(metric: Any) -> Any:
    """The metric a name stands for (``"euclidean"`` gives ``euclidean``);
    any other object as it is.

    Raises ValueError for a str that names no ready-made metric, listing the
    names."""
    if not isinstance(metric, str):
        return metric
    if metric not in NAMES:
        raise ValueError(f"unknown metric {metric!r}: the ready-made metrics are {', '.join(NAMES)}.")
    return getattr(_compiled, metric)


def is_ready_made(metric: Any) -> bool:
    """Whether ``metric`` is one of the module's ready-made metrics."""
    return isinstance(metric, Metric)


def takes_strings(metric: Any) -> bool:
    """Whether str points stand for their code points under ``metric``."""
    return is_ready_made(metric) and metric.name in SEQUENCE_METRICS
