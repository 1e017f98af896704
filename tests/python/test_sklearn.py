"""GNATTransformer gives the graphs of scikit-learn's neighbour transformers
under any metric, passes scikit-learn's estimator checks, and feeds the
estimators that take metric="precomputed" the same neighbours a brute-force
search under the same metric gives them."""

import copy
import math
import pickle

import numpy as np
import pytest

pytest.importorskip("sklearn")
import scipy.sparse as sp  # noqa: E402
from sklearn import clone, config_context  # noqa: E402
from sklearn.cluster import DBSCAN  # noqa: E402
from sklearn.datasets import make_s_curve  # noqa: E402
from sklearn.exceptions import NotFittedError  # noqa: E402
from sklearn.manifold import TSNE, Isomap  # noqa: E402
from sklearn.neighbors import KNeighborsTransformer, RadiusNeighborsTransformer  # noqa: E402
from sklearn.pipeline import make_pipeline  # noqa: E402
from sklearn.utils.estimator_checks import parametrize_with_checks  # noqa: E402

from nearix import metrics  # noqa: E402
from nearix.sklearn import GNATTransformer  # noqa: E402

RNG = np.random.default_rng(5)
X = RNG.normal(size=(120, 3))
Q = RNG.normal(size=(25, 3))


def manhattan(a, b):
    return sum(abs(x - y) for x, y in zip(a, b))


def assert_same_graph(ours, theirs):
    """Same entries (explicit zeros included) in the same rows; the order
    within a row may differ only between equal distances."""
    assert ours.format == "csr" and ours.shape == theirs.shape
    np.testing.assert_array_equal(ours.indptr, theirs.indptr)
    for i in range(ours.shape[0]):
        row = slice(ours.indptr[i], ours.indptr[i + 1])
        mine = sorted(zip(ours.indices[row], ours.data[row]))
        want = sorted(zip(theirs.indices[row], theirs.data[row]))
        assert [j for j, _ in mine] == [j for j, _ in want], i
        np.testing.assert_allclose([d for _, d in mine], [d for _, d in want], rtol=1e-12)


@pytest.mark.parametrize("mode", ["distance", "connectivity"])
@pytest.mark.parametrize("metric", [metrics.manhattan, manhattan], ids=["compiled", "python"])
def test_kneighbors_graph_is_scikit_learns(mode, metric):
    ours = GNATTransformer(n_neighbors=6, mode=mode, metric=metric, max_num_pts_per_leaf=8).fit(X)
    theirs = KNeighborsTransformer(n_neighbors=6, mode=mode, metric="manhattan").fit(X)
    # On the fitted data each row is its own nearest neighbour (an explicit 0
    # in "distance" mode, which then holds n_neighbors + 1 entries).
    assert_same_graph(ours.transform(X), theirs.transform(X))
    assert_same_graph(ours.fit_transform(X), theirs.fit_transform(X))
    assert_same_graph(ours.transform(Q), theirs.transform(Q))
    graph = ours.transform(X)
    assert graph.nnz == len(X) * (7 if mode == "distance" else 6)
    assert all(graph.indices[graph.indptr[i]] == i for i in range(len(X)))
    # Nearest first within each row, as kneighbors_graph gives them.
    queried = ours.transform(Q)
    rows = np.split(queried.data, queried.indptr[1:-1])
    assert mode == "connectivity" or all(list(row) == sorted(row) for row in rows)


@pytest.mark.parametrize("mode", ["distance", "connectivity"])
def test_radius_graph_is_scikit_learns(mode):
    ours = GNATTransformer(radius=1.2, mode=mode, metric=manhattan, max_num_pts_per_leaf=8).fit(X)
    theirs = RadiusNeighborsTransformer(radius=1.2, mode=mode, metric="manhattan").fit(X)
    assert_same_graph(ours.transform(X), theirs.transform(X))
    assert_same_graph(ours.transform(Q), theirs.transform(Q))
    # A radius of 0 keeps each fitted row's own explicit entry.
    zero = GNATTransformer(radius=0.0).fit_transform(X)
    assert zero.nnz == len(X)
    assert (zero.diagonal() == (0.0 if mode == "distance" else 0.0)).all()


def test_sparse_interface_follows_scikit_learns_option():
    with config_context(sparse_interface="sparray"):
        assert isinstance(GNATTransformer().fit_transform(X), sp.csr_array)
    assert isinstance(GNATTransformer().fit_transform(X), sp.csr_matrix)


def test_index_parameters_and_seed_reach_the_index():
    model = GNATTransformer(degree=3, min_degree=2, max_degree=5, max_num_pts_per_leaf=7, seed=11).fit(X)
    assert "degree=3" in repr(model.index_) and len(model.index_) == len(X)
    again = GNATTransformer(degree=3, min_degree=2, max_degree=5, max_num_pts_per_leaf=7, seed=11).fit(X)
    assert model.index_.list()[0].tolist() == again.index_.list()[0].tolist()


def test_clone_get_set_params_and_pickle():
    model = GNATTransformer(n_neighbors=4, metric=metrics.manhattan, incremental_removal=True)
    params = model.get_params()
    assert params["n_neighbors"] == 4 and params["metric"] is metrics.manhattan
    assert params["incremental_removal"] is True and params["seed"] is None
    copy_ = clone(model)
    assert copy_.get_params() == params
    model.set_params(n_neighbors=3, mode="connectivity").fit(X)
    restored = pickle.loads(pickle.dumps(model))
    assert restored.get_params() == model.get_params()
    assert (restored.transform(Q) != model.transform(Q)).nnz == 0
    assert (copy.deepcopy(model).transform(Q) != model.transform(Q)).nnz == 0


@pytest.mark.parametrize(
    "params, match",
    [
        ({"mode": "weights"}, "'mode' parameter"),
        ({"n_neighbors": 0}, "'n_neighbors' parameter"),
        ({"n_neighbors": 2.5}, "'n_neighbors' parameter"),
        ({"radius": -1.0}, "'radius' parameter"),
        ({"radius": math.nan}, "'radius' parameter"),
        ({"n_neighbors": 200}, "Expected n_neighbors <= n_samples_fit"),
    ],
)
def test_rejects_bad_parameters(params, match):
    with pytest.raises(ValueError, match=match):
        GNATTransformer(**params).fit_transform(X)


def test_errors():
    with pytest.raises(NotFittedError):
        GNATTransformer().transform(X)
    model = GNATTransformer().fit(X)
    with pytest.raises(ValueError, match="features"):
        model.transform(X[:, :2])
    with pytest.raises(ValueError, match="NaN"):
        model.transform(np.full((1, 3), np.nan))

    def failing(a, b):
        raise ZeroDivisionError("metric")

    with pytest.raises(ZeroDivisionError, match="metric"):
        GNATTransformer(metric=failing, max_num_pts_per_leaf=4).fit(X)


# scikit-learn's checks for every transformer, in both modes and with a
# Python metric. None is skipped here; scikit-learn itself skips its array-API
# check unless SCIPY_ARRAY_API is set.
@parametrize_with_checks(
    [
        GNATTransformer(),
        GNATTransformer(mode="connectivity", metric=manhattan),
        GNATTransformer(radius=1.0),
    ]
)
def test_scikit_learn_estimator_checks(estimator, check):
    check(estimator)


# --- Pipelines: the same results as the estimator given the callable. -------

BLOBS = np.concatenate([RNG.normal(c, 0.3, size=(80, 2)) for c in [(0, 0), (3, 0), (0, 3)]])
BLOBS = np.concatenate([BLOBS, RNG.uniform(-2, 5, size=(30, 2))])


def test_dbscan_pipeline_labels_equal_dbscan_with_the_callable():
    calls = 0

    def counted(a, b):
        nonlocal calls
        calls += 1
        return manhattan(a, b)

    pipeline = make_pipeline(
        GNATTransformer(radius=0.5, metric=counted, max_num_pts_per_leaf=10), DBSCAN(eps=0.5, metric="precomputed")
    )
    labels = pipeline.fit_predict(BLOBS)
    expected = DBSCAN(eps=0.5, metric=manhattan).fit_predict(BLOBS)
    np.testing.assert_array_equal(labels, expected)
    assert len(set(labels) - {-1}) >= 3 and calls > 0


def test_isomap_pipeline_equals_isomap_with_the_callable():
    ours = make_pipeline(
        GNATTransformer(n_neighbors=8, metric=manhattan),
        Isomap(n_neighbors=8, n_components=2, metric="precomputed", eigen_solver="dense"),
    )
    curve, _ = make_s_curve(200, random_state=0)
    embedding = ours.fit_transform(curve)
    theirs = Isomap(n_neighbors=8, n_components=2, metric=manhattan, eigen_solver="dense")
    expected = theirs.fit_transform(curve)
    np.testing.assert_allclose(ours[-1].dist_matrix_, theirs.dist_matrix_, rtol=1e-10)
    # Eigenvectors are defined up to sign.
    signs = np.sign(embedding[0]) * np.sign(expected[0])
    np.testing.assert_allclose(embedding * signs, expected, rtol=1e-6, atol=1e-8)


def test_tsne_pipeline_equals_tsne_with_the_callable():
    common = {"n_components": 2, "perplexity": 5, "init": "random", "random_state": 0, "max_iter": 250}
    n_neighbors = int(3 * common["perplexity"] + 1)
    data = BLOBS[:120]
    ours = make_pipeline(
        GNATTransformer(n_neighbors=n_neighbors, metric=manhattan), TSNE(metric="precomputed", **common)
    )
    embedding = ours.fit_transform(data)
    expected = TSNE(metric=manhattan, **common).fit_transform(data)
    np.testing.assert_allclose(embedding, expected, rtol=1e-6, atol=1e-6)


def test_every_index_parameter_is_a_transformer_parameter_with_the_index_s_default():
    import inspect

    from nearix._parameters import INDEX_PARAMETERS

    parameters = inspect.signature(GNATTransformer).parameters
    assert {name: parameters[name].default for name in INDEX_PARAMETERS} == INDEX_PARAMETERS
    model = GNATTransformer(pivot_distances=4, n_jobs=2, max_num_pts_per_leaf=9).fit(X)
    assert "pivot_distances=4" in repr(model.index_) and "max_num_pts_per_leaf=9" in repr(model.index_)
    assert (model.transform(Q) != GNATTransformer().fit(X).transform(Q)).nnz == 0
    with pytest.raises(ValueError, match="'n_jobs' parameter"):
        GNATTransformer(n_jobs=0).fit(X)
    with pytest.raises(TypeError, match="unexpected keyword argument 'leaf_size'"):
        GNATTransformer(leaf_size=3)


def _compiled_euclidean(kind):
    import ctypes

    doubles = ctypes.POINTER(ctypes.c_double)
    signature = ctypes.CFUNCTYPE(ctypes.c_double, doubles, ctypes.c_ssize_t, doubles, ctypes.c_ssize_t)
    function = signature(lambda a, na, b, nb: math.dist(a[:na], b[:nb]))
    if kind == "ctypes":
        return function
    if kind == "LowLevelCallable":
        return pytest.importorskip("scipy").LowLevelCallable(function)
    numba = pytest.importorskip("numba")
    from numba import types

    ptr = types.CPointer(types.float64)

    @numba.cfunc(types.float64(ptr, types.intp, ptr, types.intp))
    def cfunc(a, na, b, nb):
        s = 0.0
        for i in range(na):
            s += (a[i] - b[i]) ** 2
        return math.sqrt(s)

    return cfunc


@pytest.mark.parametrize("kind", ["cfunc", "ctypes", "LowLevelCallable", "name"])
def test_clone_shares_compiled_metrics_and_names(kind):
    metric = "euclidean" if kind == "name" else _compiled_euclidean(kind)
    model = GNATTransformer(n_neighbors=3, metric=metric, n_jobs=-1)
    copy_ = clone(model)
    assert copy_.metric is metric and copy_.get_params() == model.get_params()
    expected = GNATTransformer(n_neighbors=3).fit(X).transform(Q)
    assert abs(copy_.fit(X).transform(Q) - expected).max() < 1e-12
