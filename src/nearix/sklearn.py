"""The index as a scikit-learn transformer: a sparse graph of neighbours under
any distance function, for estimators that take ``metric="precomputed"``.

``GNATTransformer`` follows scikit-learn's ``KNeighborsTransformer`` (and, with
``radius``, ``RadiusNeighborsTransformer``): ``fit(X)`` builds an index of the
rows of ``X``, ``transform(X)`` returns a CSR matrix of shape
``(len(X), n_samples_fit)`` whose row ``i`` holds the distances from ``X[i]`` to
its neighbours among the fitted rows, nearest first. Put it in front of
``DBSCAN``, ``Isomap``, ``TSNE`` and the other estimators that take
``metric="precomputed"`` with a sparse graph::

    from sklearn.cluster import DBSCAN
    from sklearn.pipeline import make_pipeline
    from nearix.sklearn import GNATTransformer

    pipeline = make_pipeline(GNATTransformer(radius=0.3, metric=f), DBSCAN(eps=0.3, metric="precomputed"))
    labels = pipeline.fit_predict(X)

Needs scikit-learn (``pip install nearix[sklearn]``).
"""

from __future__ import annotations

import inspect
from collections.abc import Callable
from numbers import Integral, Real
from typing import Any, SupportsFloat, SupportsIndex

import numpy as np
import numpy.typing as npt
import scipy.sparse as sp
from sklearn import get_config
from sklearn.base import BaseEstimator, ClassNamePrefixFeaturesOutMixin, TransformerMixin
from sklearn.utils.validation import check_is_fitted, validate_data

from _nearix import NearestNeighborsGNAT, metrics
from nearix._parameters import INDEX_PARAMETERS, keyword_parameters
from nearix.metrics import resolve

__all__ = ["GNATTransformer"]

Metric = Callable[[list[float], list[float]], SupportsFloat | SupportsIndex] | tuple[object, ...] | str

MODES = ("distance", "connectivity")
# The index's own parameters, passed to NearestNeighborsGNAT as they are:
# the constructor's, read from the compiled class.
INDEX_PARAMS = tuple(INDEX_PARAMETERS)
# The transformer's own parameters and their defaults, before the index's.
OWN_PARAMS: dict[str, Any] = {"mode": "distance", "n_neighbors": 5, "radius": None, "metric": metrics.euclidean}


# scikit-learn ships no type information, so its classes are Any to mypy.
class GNATTransformer(ClassNamePrefixFeaturesOutMixin, TransformerMixin, BaseEstimator):  # type: ignore[misc]
    """Transform X into a sparse graph of its nearest neighbours under any
    distance function, found by a GNAT index.

    Parameters
    ----------
    mode : {"distance", "connectivity"}, default="distance"
        "distance" stores the distances, "connectivity" stores ones.
    n_neighbors : int, default=5
        The neighbours of each row, when ``radius`` is None. As in
        ``KNeighborsTransformer``, each fitted sample counts as its own
        neighbour, and one extra neighbour is found in "distance" mode: rows
        then hold ``n_neighbors + 1`` entries.
    radius : float or None, default=None
        When set, every fitted row within ``radius`` (inclusive) is a
        neighbour, as in ``RadiusNeighborsTransformer``, and ``n_neighbors``
        is ignored.
    metric : callable, compiled metric or str, default=nearix.metrics.euclidean
        Anything ``NearestNeighborsGNAT.set_distance_function`` takes: a
        Python function called as ``f(a, b)`` with two lists of floats, one of
        ``nearix.metrics`` or its name (``"haversine"``), or a compiled
        function. For exact answers it must be a metric (see
        ``nearix.check_metric``).
    degree, min_degree, max_degree, max_num_pts_per_leaf, removed_cache_size, \
rebalancing, incremental_removal, pivot_distances
        The index's tree parameters, with its defaults, as for
        ``NearestNeighborsGNAT`` (every parameter of its constructor).
    n_jobs : int or None, default=None
        Threads for ``transform`` under a compiled metric, passed to the
        index's queries as ``workers``: None or 1 for one, -1 for every core.
        A Python metric always runs on one.
    seed : int or None, default=None
        Seeds the index's choice of pivots (``set_seed``); the answers do not
        depend on it, only the number of distance calls.

    Attributes
    ----------
    index_ : NearestNeighborsGNAT
        The index of the fitted rows; row ``j`` of the fitted data is point
        number ``j``.
    n_samples_fit_ : int
        Number of fitted rows, the number of columns of the graph.
    n_features_in_ : int
        Number of features seen during fit.
    feature_names_in_ : ndarray of shape (``n_features_in_``,)
        Names of features seen during fit, when they are all strings.
    """

    def __init__(self, **params: Any) -> None:
        # The signature below lists the parameters; scikit-learn reads it.
        unknown = sorted(set(params) - set(_PARAMETER_DEFAULTS))
        if unknown:
            raise TypeError(f"GNATTransformer.__init__() got an unexpected keyword argument {unknown[0]!r}")
        for name, default in _PARAMETER_DEFAULTS.items():
            setattr(self, name, params.get(name, default))

    def __sklearn_clone__(self) -> GNATTransformer:
        """An unfitted copy with the same parameters. The metric is shared,
        not copied: compiled functions (numba cfuncs, ctypes functions,
        capsules) cannot be deep-copied, and a metric holds no state."""
        params = self.get_params(deep=False)
        metric = params.pop("metric")
        from sklearn.base import clone

        return type(self)(metric=metric, **{name: clone(value, safe=False) for name, value in params.items()})

    def fit(self, X: npt.ArrayLike, y: object = None) -> GNATTransformer:
        """Build the index of the rows of X (2-D, numeric, finite).

        Returns self. Raises ValueError for a bad parameter or bad data, and
        whatever the index or the distance function raises.
        """
        self._check_params()
        data = validate_data(self, X, dtype=np.float64, order="C")
        index = NearestNeighborsGNAT(**{name: getattr(self, name) for name in INDEX_PARAMS})
        if self.seed is not None:
            index.set_seed(self.seed)
        index.set_distance_function(resolve(self.metric))
        index.add_list(data)
        self.index_ = index
        self.n_samples_fit_ = data.shape[0]
        self._n_features_out = self.n_samples_fit_
        return self

    def transform(self, X: npt.ArrayLike) -> Any:
        """The graph of the neighbours of each row of X among the fitted rows.

        Returns a sparse CSR matrix of shape ``(len(X), n_samples_fit_)``: row
        ``i`` holds an explicit entry for each neighbour of ``X[i]`` (the
        distance, or 1.0 in "connectivity" mode), nearest first; a fitted
        sample's own entry is an explicit 0 in "distance" mode. Raises
        NotFittedError before fit, ValueError for bad data or (k-neighbour
        mode) more neighbours than fitted rows.
        """
        check_is_fitted(self)
        data = validate_data(self, X, dtype=np.float64, order="C", reset=False)
        if self.radius is None:
            graph = self._kneighbors_graph(data)
        else:
            graph = self._radius_graph(data, self.radius)
        return _in_configured_sparse_type(graph)

    def fit_transform(self, X: npt.ArrayLike, y: object = None) -> Any:
        """``fit(X).transform(X)``: each row's graph includes the row itself."""
        return self.fit(X, y).transform(X)

    def _kneighbors_graph(self, data: npt.NDArray[np.float64]) -> sp.csr_matrix:
        k = self.n_neighbors + (self.mode == "distance")
        if k > self.n_samples_fit_:
            raise ValueError(
                f"Expected n_neighbors <= n_samples_fit, but n_neighbors = {k}, "
                f"n_samples_fit = {self.n_samples_fit_}, n_samples = {data.shape[0]}"
            )
        distances, numbers = self.index_.query(data, k=k, workers=self._workers())
        values = distances.ravel() if self.mode == "distance" else np.ones(numbers.size)
        indptr = np.arange(0, numbers.size + 1, k)
        return sp.csr_matrix((values, numbers.ravel(), indptr), shape=(data.shape[0], self.n_samples_fit_))

    def _radius_graph(self, data: npt.NDArray[np.float64], radius: float) -> sp.csr_matrix:
        numbers, distances = self.index_.query_radius(data, radius, return_distance=True, workers=self._workers())
        lengths = np.fromiter((len(row) for row in numbers), dtype=np.int64, count=len(numbers))
        indptr = np.concatenate(([0], np.cumsum(lengths)))
        columns = np.concatenate([*numbers, np.empty(0, dtype=np.int64)])
        if self.mode == "distance":
            values = np.concatenate([*distances, np.empty(0)])
        else:
            values = np.ones(len(columns))
        return sp.csr_matrix((values, columns, indptr), shape=(data.shape[0], self.n_samples_fit_))

    def _workers(self) -> int:
        return 1 if self.n_jobs is None else int(self.n_jobs)

    def _check_params(self) -> None:
        name = type(self).__name__
        if self.n_jobs is not None and (
            not isinstance(self.n_jobs, Integral) or isinstance(self.n_jobs, bool) or not (self.n_jobs == -1 or self.n_jobs > 0)
        ):
            raise ValueError(
                f"The 'n_jobs' parameter of {name} must be None, -1 or an int in the range [1, inf). "
                f"Got {self.n_jobs!r} instead."
            )
        if self.mode not in MODES:
            raise ValueError(
                f"The 'mode' parameter of {name} must be a str among {{'connectivity', 'distance'}}. "
                f"Got {self.mode!r} instead."
            )
        if self.radius is None:
            if not isinstance(self.n_neighbors, Integral) or isinstance(self.n_neighbors, bool) or self.n_neighbors < 1:
                raise ValueError(
                    f"The 'n_neighbors' parameter of {name} must be an int in the range [1, inf). "
                    f"Got {self.n_neighbors!r} instead."
                )
        elif not isinstance(self.radius, Real) or isinstance(self.radius, bool) or not self.radius >= 0:
            raise ValueError(
                f"The 'radius' parameter of {name} must be None or a float in the range [0, inf). "
                f"Got {self.radius!r} instead."
            )


# Every parameter and its default: the transformer's own, then the index's
# (its constructor's, so a new index parameter reaches the transformer), then
# the threads and the seed.
_PARAMETER_DEFAULTS: dict[str, Any] = {**OWN_PARAMS, **INDEX_PARAMETERS, "n_jobs": None, "seed": None}
GNATTransformer.__init__.__signature__ = inspect.Signature(  # type: ignore[attr-defined]
    [
        inspect.Parameter("self", inspect.Parameter.POSITIONAL_OR_KEYWORD),
        *(inspect.Parameter(name, inspect.Parameter.KEYWORD_ONLY, default=value) for name, value in OWN_PARAMS.items()),
        *keyword_parameters(),
        inspect.Parameter("n_jobs", inspect.Parameter.KEYWORD_ONLY, default=None),
        inspect.Parameter("seed", inspect.Parameter.KEYWORD_ONLY, default=None),
    ]
)


def _in_configured_sparse_type(graph: sp.csr_matrix) -> Any:
    """A sparse array or matrix, as scikit-learn's ``sparse_interface`` option
    asks (versions without the option take the matrix)."""
    if get_config().get("sparse_interface") == "sparray":
        return sp.csr_array(graph)
    return graph
