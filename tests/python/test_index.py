"""nearix.Index: the numbers-only calls over one index, the same as the
sharded index's (on the in-process engine), with names, strings and the
defaults for changing data."""

import inspect
import pickle

import numpy as np
import pytest

import nearix
from _nearix import NearestNeighborsGNAT
from nearix import Index, metrics
from nearix._parameters import INDEX_PARAMETERS
from nearix._sharded import ShardedIndex
from thread_engine import ThreadEngine

RNG = np.random.default_rng(5)
POINTS = RNG.random((60, 3))
QUERIES = RNG.random((12, 3))


@pytest.fixture
def pair():
    """The same points in a nearix.Index and in a two-shard index."""
    engine = ThreadEngine(workers=2)
    sharded = ShardedIndex(engine, metrics.euclidean, shards=2, max_num_pts_per_leaf=8)
    single = Index("euclidean", max_num_pts_per_leaf=8, workers=1)
    assert np.array_equal(single.add_list(POINTS[:40]), sharded.add_list(POINTS[:40]))
    assert np.array_equal(single.add_list(list(POINTS[40:])), sharded.add_list(list(POINTS[40:])))
    yield single, sharded
    engine.shutdown()


def outcome(call):
    try:
        return ("answer", call())
    except Exception as e:
        return (type(e).__name__, str(e))


def same(a, b):
    if isinstance(a, tuple) and isinstance(b, tuple):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, np.ndarray) and a.dtype == object:
        return a.shape == b.shape and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, np.ndarray) or isinstance(b, np.ndarray):
        a, b = np.asarray(a), np.asarray(b)
        return a.dtype == b.dtype and a.shape == b.shape and np.array_equal(a, b)
    return type(a) is type(b) and a == b


def check_same(pair, call):
    single, sharded = pair
    got, expected = outcome(lambda: call(single)), outcome(lambda: call(sharded))
    assert same(got, expected), (got, expected)


CALLS = {
    "query": lambda ix: ix.query(QUERIES, k=5),
    "query without distances": lambda ix: ix.query(QUERIES, 3, False),
    "query k=0": lambda ix: ix.query(QUERIES, k=0),
    "query_radius sorted": lambda ix: ix.query_radius(QUERIES, 0.4, return_distance=True, sort_results=True),
    "query_radius per row": lambda ix: ix.query_radius(QUERIES, np.linspace(0, 0.5, len(QUERIES)), True, True),
    "sort_results without distances": lambda ix: ix.query_radius(QUERIES, 0.4, sort_results=True),
    "remove one": lambda ix: (ix.remove(3), ix.remove(3), len(ix), 3 in ix),
    "remove many": lambda ix: (ix.remove([5, 7, 5, 999]), ix.remove(np.array([[8], [9]])), ix.size()),
    "remove then query": lambda ix: (ix.remove(list(range(0, 60, 2))), ix.query(QUERIES, k=4)),
    "membership": lambda ix: [n in ix for n in (0, 59, 60, -1, "0", None, np.int64(4))],
    "size": lambda ix: (ix.size(), len(ix)),
    "query_radius rows": lambda ix: ix.query_radius(QUERIES, 0.4, return_distance=True),
    "membership of equal numbers": lambda ix: [n in ix for n in (2.0, True, 7.0)],
    "k > size": lambda ix: ix.query(QUERIES, k=61),
    "remove bools": lambda ix: (ix.remove([True, 5]), ix.size()),
    "remove floats": lambda ix: (ix.remove([2.7]), ix.size()),
    "remove outside the numbers": lambda ix: (ix.remove([-1, 2**63, 10**30]), ix.size()),
    "remove_numbers": lambda ix: (ix.remove_numbers([4, 4, 70]), ix.size()),
}


@pytest.mark.parametrize("name", CALLS)
def test_the_same_calls_answer_alike(pair, name):
    check_same(pair, CALLS[name])


@pytest.mark.parametrize("name", ["query_radius rows", "membership of equal numbers", "k > size"])
def test_the_conventions_are_the_single_index_s(pair, name):
    single, _ = pair
    plain = NearestNeighborsGNAT(max_num_pts_per_leaf=8)
    plain.set_distance_function(metrics.euclidean)
    plain.add_list(POINTS)
    call = CALLS[name]
    assert same(outcome(lambda: call(single)), outcome(lambda: call(plain))), name


@pytest.mark.parametrize(
    "numbers, message",
    [
        ([True, 5], "remove_numbers takes integer point numbers, not bool."),
        ([5, 2.0], "remove_numbers takes integer point numbers, not float."),
        (True, "remove_numbers takes integer point numbers, not bool."),
        (2.7, "remove_numbers takes integer point numbers, not float."),
        (np.array([True]), "remove_numbers takes integer point numbers, not an array of dtype bool."),
        ("3", "remove_numbers takes a sequence or array of point numbers, not str."),
    ],
)
def test_removal_refusals_remove_nothing(numbers, message):
    index = Index()
    index.add_list(POINTS[:10])
    with pytest.raises(TypeError) as caught:
        index.remove(numbers)
    assert str(caught.value) == message
    assert len(index) == 10


def test_removal_answers_for_numbers_that_name_no_point():
    index = Index()
    index.add_list(POINTS[:10])
    assert index.remove_numbers([-1, 2**63, 10**30, 2**32 - 1, 3, np.uint64(4)]).tolist() == [
        False, False, False, False, True, True
    ]
    assert index.remove(np.int64(5)) is True and index.remove(5) is False
    assert len(index) == 7


def test_words_are_points_under_the_metrics_of_sequences(tmp_path):
    index = Index("levenshtein")
    words = ["kitten", "sitting", "mitten", "bitten", "knitting"]
    numbers = index.add_list(words + [[104.0, 105.0]])
    distances, found = index.query(["sitten"], k=3)
    assert distances.tolist() == [[1.0, 1.0, 1.0]]
    assert sorted(index[n] for n in found[0]) == ["bitten", "kitten", "mitten"]
    assert isinstance(index[numbers[-1]], np.ndarray)
    assert index.remove(0) and 0 not in index
    with pytest.raises(KeyError):
        index[0]
    path = tmp_path / "words.nearix"
    index.save(path)
    loaded = Index("levenshtein")
    loaded.load(path)
    restored = pickle.loads(pickle.dumps(index))
    for copy in (loaded, restored):
        assert [copy[n] for n in numbers[1:-1]] == words[1:]
        assert copy.add_list(["bit"]).tolist() == [6]
        assert copy.query(["bit"], k=1)[1][0, 0] == 6
    # Other metrics take no str, with the index's own refusal.
    with pytest.raises(ValueError, match="Data point must be a 1D NumPy array or a list of floats."):
        Index("euclidean").add_list(["kitten"])


def test_a_failed_insertion_keeps_the_numbers_of_what_it_stored():
    calls = 0

    def failing(a, b):
        nonlocal calls
        calls += 1
        if calls > 200:
            raise ZeroDivisionError("metric")
        return abs(a[0] - b[0])

    index = Index(failing, max_num_pts_per_leaf=4)
    index.add_list([[float(i)] for i in range(5)])
    with pytest.raises(ZeroDivisionError):
        index.add_list([[float(i)] for i in range(5, 200)])
    stored = len(index)
    calls = -10**9
    assert index.add_list([[0.5]]).tolist() == [stored]


def test_names_parameters_and_defaults():
    with pytest.raises(ValueError, match="unknown metric 'cosine': the ready-made metrics are euclidean, manhattan"):
        Index("cosine")
    with pytest.raises(TypeError, match="unexpected keyword argument 'leaf_size'"):
        Index(leaf_size=3)
    with pytest.raises(ValueError, match="workers must be -1"):
        Index(workers=0)
    index = Index("manhattan", degree=5, seed=3)
    assert index.metric is metrics.manhattan
    assert index.params == {**INDEX_PARAMETERS, **nearix._index.DEFAULTS, "degree": 5}
    parameters = inspect.signature(Index).parameters
    assert list(parameters)[-len(INDEX_PARAMETERS):] == list(INDEX_PARAMETERS)
    assert parameters["incremental_removal"].default is True


def test_non_finite_coordinates_are_refused_under_ready_made_metrics():
    index = Index()
    index.add_list(POINTS[:5])
    with pytest.raises(ValueError, match=r"data_list\[1\]\[2\] is nan"):
        index.add_list([[0.0, 0.0, 0.0], [0.0, 0.0, np.nan]])
    with pytest.raises(ValueError, match=r"X\[0\]\[0\] is inf"):
        index.query(np.array([[np.inf, 0.0, 0.0]]), k=1)
    assert len(index) == 5


def test_additions_from_several_threads_get_distinct_numbers():
    import threading

    index = Index(lambda a, b: abs(a[0] - b[0]), max_num_pts_per_leaf=4)
    got = []

    def add():
        for _ in range(20):
            got.append(index.add_list([[float(i)] for i in range(7)]).tolist())

    threads = [threading.Thread(target=add) for _ in range(3)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert sorted(n for batch in got for n in batch) == list(range(420))
    assert all(batch == list(range(batch[0], batch[0] + 7)) for batch in got)


def test_saved_loaded_and_pickled_both_answer_alike(pair, tmp_path):
    single, sharded = pair
    for ix in pair:
        ix.remove([1, 2, 30])
    single.save(tmp_path / "single.nearix")
    sharded.save(tmp_path / "sharded")
    loaded_single = Index("euclidean", max_num_pts_per_leaf=8, workers=1)
    loaded_single.load(tmp_path / "single.nearix")
    loaded_sharded = ShardedIndex(sharded._engine, metrics.euclidean, shards=1, max_num_pts_per_leaf=8)
    loaded_sharded.load(tmp_path / "sharded")
    copies = (loaded_single, loaded_sharded)
    check_same(copies, CALLS["query"])
    check_same(copies, lambda ix: (ix.add_list(QUERIES[:3]), ix.size(), [n in ix for n in (1, 3, 62)]))
    check_same((pickle.loads(pickle.dumps(single)), sharded), CALLS["query"])
