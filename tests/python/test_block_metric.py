"""A compiled metric of your own with a block form (`BlockMetric`): from C
through ctypes and LowLevelCallable, and from numba, each held to its pair
function alone on the same tree (answers, their order, distance calls);
the cutoff it is given, a bind that declines, rows left unwritten, a block
form that disagrees, and every refusal."""

import copy
import ctypes
import math
import pickle
import re
import shutil
import subprocess
from pathlib import Path

import numpy as np
import pytest

from _nearix import NearestNeighborsGNAT
from nearix import check_metric
from nearix.metrics import BlockMetric, euclidean
from test_parallel import progress_of_a_counter_during

ROOT = Path(__file__).resolve().parents[2]
PAGE = ROOT / "docs" / "block-metrics.md"
DOUBLES = ctypes.POINTER(ctypes.c_double)
LENGTH = ctypes.c_ssize_t
PAIR = ctypes.CFUNCTYPE(ctypes.c_double, DOUBLES, LENGTH, DOUBLES, LENGTH, ctypes.c_void_p)
MEASURE_ARGS = [ctypes.c_void_p, DOUBLES, LENGTH, DOUBLES, LENGTH, LENGTH, LENGTH, ctypes.c_double, DOUBLES]
MEASURE = ctypes.CFUNCTYPE(None, *MEASURE_ARGS)
BIND = ctypes.CFUNCTYPE(ctypes.c_void_p, DOUBLES, LENGTH, ctypes.c_void_p)
RELEASE = ctypes.CFUNCTYPE(None, ctypes.c_void_p)

# Beside the page's Euclidean, forms that show what the index hands over.
TEST_SOURCE = r"""
#include <stdlib.h>

void euclidean_rows(void *, const double *, intptr_t, const double *, intptr_t, intptr_t, intptr_t,
                    double, double *);

long binds, releases, measures, odd_cutoffs, finite_cutoffs, misbound;
/* Counted from the threads of a batch at once. */
#define COUNT(counter) __atomic_add_fetch(&(counter), 1, __ATOMIC_RELAXED)

struct bound { const double *query; intptr_t length; };

void *counting_bind(const double *query, intptr_t length, void *user_data) {
    struct bound *b = malloc(sizeof *b);
    b->query = query;
    b->length = length;
    COUNT(binds);
    return b;
}

void counting_release(void *bound) {
    COUNT(releases);
    free(bound);
}

void bound_rows(void *bound, const double *query, intptr_t len_query, const double *rows, intptr_t len_rows,
                intptr_t count, intptr_t stride, double cutoff, double *out) {
    const struct bound *b = bound;
    COUNT(measures);
    if (b->query != query || b->length != len_query) COUNT(misbound);
    if (!(cutoff >= 0.0)) COUNT(odd_cutoffs);
    if (cutoff != INFINITY) COUNT(finite_cutoffs);
    euclidean_rows(NULL, query, len_query, rows, len_rows, count, stride, cutoff, out);
}

void *declining_bind(const double *query, intptr_t length, void *user_data) {
    COUNT(binds);
    return NULL;
}

void silent_rows(void *bound, const double *query, intptr_t len_query, const double *rows, intptr_t len_rows,
                 intptr_t count, intptr_t stride, double cutoff, double *out) {
    COUNT(measures);
}

void doubled_rows(void *bound, const double *query, intptr_t len_query, const double *rows, intptr_t len_rows,
                  intptr_t count, intptr_t stride, double cutoff, double *out) {
    euclidean_rows(NULL, query, len_query, rows, len_rows, count, stride, INFINITY, out);
    for (intptr_t r = 0; r < count; ++r) out[r] *= 2.0;
}
"""


def _page_block(after, language):
    section = PAGE.read_text().split(after, 1)[1]
    return section.split(f"```{language}\n", 1)[1].split("```", 1)[0]


@pytest.fixture(scope="module")
def lib(tmp_path_factory):
    """The page's C, as printed and built as it says, with the test's forms."""
    build = re.search(r"built with `([^`]+)`", PAGE.read_text().split("### In C", 1)[1]).group(1)
    if shutil.which(build.split()[0]) is None:
        pytest.skip(f"no C compiler named {build.split()[0]}")
    directory = tmp_path_factory.mktemp("block")
    (directory / "myblock.c").write_text(_page_block("### In C", "c") + TEST_SOURCE)
    subprocess.run(build, shell=True, cwd=directory, check=True)
    library = ctypes.CDLL(str(directory / "libmyblock.so"))
    for name, restype, argtypes in [
        ("euclidean", ctypes.c_double, [DOUBLES, LENGTH, DOUBLES, LENGTH, ctypes.c_void_p]),
        ("euclidean_rows", None, MEASURE_ARGS),
        ("bound_rows", None, MEASURE_ARGS),
        ("silent_rows", None, MEASURE_ARGS),
        ("doubled_rows", None, MEASURE_ARGS),
        ("counting_bind", ctypes.c_void_p, [DOUBLES, LENGTH, ctypes.c_void_p]),
        ("declining_bind", ctypes.c_void_p, [DOUBLES, LENGTH, ctypes.c_void_p]),
        ("counting_release", None, [ctypes.c_void_p]),
    ]:
        function = getattr(library, name)
        function.restype, function.argtypes = restype, argtypes
    return library


def counters(lib):
    names = ("binds", "releases", "measures", "odd_cutoffs", "finite_cutoffs", "misbound")
    return {name: ctypes.c_long.in_dll(lib, name).value for name in names}


def reset(lib):
    for name in counters(lib):
        ctypes.c_long.in_dll(lib, name).value = 0


def _low_level(function, prototype):
    scipy = pytest.importorskip("scipy")
    return scipy.LowLevelCallable(prototype(ctypes.cast(function, ctypes.c_void_p).value))


def _numba_parts():
    numba = pytest.importorskip("numba")

    @numba.njit(error_model="numpy")
    def pair(a, len_a, b, len_b, user_data):
        total = 0.0
        for i in range(len_a):
            total += (a[i] - b[i]) * (a[i] - b[i])
        return math.sqrt(total)

    @numba.njit(error_model="numpy")
    def rows(bound, query, len_query, rows, len_rows, count, stride, cutoff, out):
        stop = cutoff * cutoff * (1.0 + 1e-12) if cutoff > 1e-150 else math.inf
        for r in range(count):
            total = 0.0
            for i in range(len_query):
                total += (query[i] - rows[r * stride + i]) * (query[i] - rows[r * stride + i])
                if total > stop:
                    break
            out[r] = math.inf if total > stop else math.sqrt(total)

    return pair, rows


def _block_metrics(lib):
    """Each way of giving the block form: (pair function, BlockMetric)."""
    pair, rows = lib.euclidean, lib.euclidean_rows
    yield "ctypes", pair, BlockMetric(pair, rows)
    yield "ctypes with bind", pair, BlockMetric(pair, lib.bound_rows, lib.counting_bind, lib.counting_release)
    yield "LowLevelCallable", pair, BlockMetric(
        _low_level(pair, PAIR), _low_level(lib.bound_rows, MEASURE),
        _low_level(lib.counting_bind, BIND), _low_level(lib.counting_release, RELEASE))
    numba_pair, numba_rows = _numba_parts()
    yield "numba", numba_pair, BlockMetric(numba_pair, numba_rows)
    yield "numba cfunc", numba_pair, BlockMetric(numba_pair, numba_rows_cfunc(numba_rows))


def numba_rows_cfunc(dispatcher):
    from nearix._numba_metric import compiled_block_part

    return compiled_block_part(dispatcher, "measure")


def _plain(x):
    """Answers as nested lists, to compare with ==."""
    if isinstance(x, np.ndarray):
        return [_plain(v) for v in x] if x.dtype == object else x.tolist()
    if isinstance(x, (list, tuple)):
        return [_plain(v) for v in x]
    return x


def _workload(index, rng, tmp_path):
    """What an index does, with its calls after each step."""
    points = rng.random((3000, 8))
    queries = np.vstack([points[:20], rng.random((30, 8))])
    seen = []

    def step(*answers):
        seen.append((_plain(answers), index.distance_calls))

    handles = index.add_list(points)
    step()
    step(index.query(queries, k=10))
    step(index.query(queries, k=3, workers=3))
    step(index.query_radius(queries, 0.35, return_distance=True))
    step(index.nearest(queries[25]), index.nearest_k(queries[26], 7), index.nearest_r(queries[27], 0.4))
    for h in handles[::7]:
        index.remove(h)
    step(index.query(queries, k=10))
    # A load lays the leaves out in order: their rows go over in place.
    path = tmp_path / "index.txt"
    index.save(str(path))
    index.load(str(path))
    step(index.query(queries, k=10), index.query_radius(queries, 0.3, return_distance=True, sort_results=True))
    return seen


PARAMETERS = [{}, {"pivot_distances": 4}, {"incremental_removal": True, "max_num_pts_per_leaf": 20}]


@pytest.mark.parametrize("parameters", PARAMETERS, ids=["default", "filter", "incremental"])
def test_a_block_form_answers_and_counts_as_its_pair_function_alone(lib, tmp_path, parameters):
    for name, pair, metric in _block_metrics(lib):
        reset(lib)
        runs = []
        for f in (pair, metric):
            index = NearestNeighborsGNAT(**parameters)
            index.set_seed(4)
            index.set_distance_function(f)
            runs.append(_workload(index, np.random.default_rng(9), tmp_path))
        for (expected, calls), (got, got_calls) in zip(*runs):
            assert got_calls == calls, name
            assert got == expected, name
        seen = counters(lib)
        if "bind" in name or name == "LowLevelCallable":
            assert seen["measures"] > 0 and seen["binds"] == seen["releases"] > 0, name
            assert seen["misbound"] == seen["odd_cutoffs"] == 0, name
            assert seen["finite_cutoffs"] > 0, name


def test_distances_honour_the_cutoff_and_show_what_the_index_is_given(lib):
    metric = BlockMetric(lib.euclidean, lib.euclidean_rows)
    rows = [[3.0, 4.0], [6.0, 8.0], [0.0, 0.0], [1.0], [5.0, 12.0]]
    assert metric([0.0, 0.0], [6.0, 8.0]) == 10.0
    assert metric.distances([0.0, 0.0], rows) == [5.0, 10.0, 0.0, pytest.approx(math.nan, nan_ok=True), 13.0]
    assert metric.distances([0.0, 0.0], rows, 5.0)[:3] == [5.0, math.inf, 0.0]
    for no_cutoff in (math.nan, -1.0, math.inf):
        assert metric.distances([0.0, 0.0], rows, no_cutoff)[:3] == [5.0, 10.0, 0.0]
    assert metric.distances([0.0, 0.0], []) == []


def test_a_bind_that_declines_leaves_the_pair_function_to_measure(lib):
    metric = BlockMetric(lib.euclidean, lib.bound_rows, lib.declining_bind, lib.counting_release)
    reset(lib)
    points = np.random.default_rng(3).random((2000, 4))
    results = []
    for f in (lib.euclidean, metric):
        index = NearestNeighborsGNAT()
        index.set_distance_function(f)
        index.add_list(points)
        results.append((index.query(points[:40] + 0.01, k=5), index.distance_calls))
    np.testing.assert_equal(results[1], results[0])
    assert metric.distances([0.0] * 4, points[:3].tolist()) == [lib.euclidean(
        (ctypes.c_double * 4)(), 4, (ctypes.c_double * 4)(*p), 4, None) for p in points[:3]]
    seen = counters(lib)
    assert seen["binds"] > 0 and seen["measures"] == seen["releases"] == 0


def _raising_rows(*args):
    raise ZeroDivisionError("inside a ctypes callback")


@pytest.mark.filterwarnings("ignore::pytest.PytestUnraisableExceptionWarning")  # the callback's, as printed
def test_rows_left_unwritten_read_nan_and_are_never_answers(lib):
    # An exception in a ctypes callback is printed and ignored: it writes nothing either.
    raising = BlockMetric(lib.euclidean, MEASURE(_raising_rows))
    assert all(math.isnan(d) for d in raising.distances([0.0, 0.0], [[1.0, 1.0], [2.0, 2.0]]))
    metric = BlockMetric(lib.euclidean, lib.silent_rows)
    assert all(math.isnan(d) for d in metric.distances([0.0, 0.0], [[1.0, 1.0], [2.0, 2.0]]))
    index = NearestNeighborsGNAT(max_num_pts_per_leaf=50)
    index.set_distance_function(metric)
    index.add_list(np.random.default_rng(4).random((1000, 3)))
    numbers, distances = index.query_radius([[0.5, 0.5, 0.5]], 10.0, return_distance=True)
    # Only pivots, measured by the pair function, are left to answer.
    assert 0 < len(numbers[0]) < 1000 and np.isfinite(distances[0]).all()


def test_a_block_form_that_disagrees_gives_its_answers_and_check_metric_reports_it(lib):
    metric = BlockMetric(lib.euclidean, lib.doubled_rows)
    points = np.random.default_rng(6).random((500, 3))
    index = NearestNeighborsGNAT(max_num_pts_per_leaf=50)
    index.set_distance_function(metric)
    index.add_list(points)
    distances, numbers = index.query([[0.5, 0.5, 0.5]], k=20)
    true = np.linalg.norm(points[numbers[0]] - 0.5, axis=1)
    assert np.isclose(distances[0], 2 * true).any()
    report = check_metric(metric, points)
    assert not report.ok and report.counts["block form"] > 0
    assert "but the block form gives" in str(report) and report.calls <= 20_000
    sound = check_metric(BlockMetric(lib.euclidean, lib.euclidean_rows), points)
    assert sound.ok and sound.checked["block form"] > 0
    assert "the block form on" in str(sound)


def test_a_query_under_a_block_form_lets_other_threads_run(lib):
    index = NearestNeighborsGNAT()
    index.set_distance_function(BlockMetric(lib.euclidean, lib.euclidean_rows))
    rng = np.random.default_rng(8)
    index.add_list(rng.random((60_000, 8)))
    # Holding the lock, the query would leave the counter a handful of steps.
    assert progress_of_a_counter_during(lambda: index.query(rng.random((20_000, 8)), k=10)) > 10_000


def test_an_index_under_numba_block_functions_pickles_and_answers_the_same():
    numba_pair, numba_rows = _numba_parts()
    index = NearestNeighborsGNAT()
    index.set_distance_function(BlockMetric(numba_pair, numba_rows))
    index.add_list(np.random.default_rng(1).random((1000, 4)))
    queries = np.random.default_rng(2).random((20, 4))
    restored = pickle.loads(pickle.dumps(index))
    np.testing.assert_equal(restored.query(queries, k=5), index.query(queries, k=5))
    assert isinstance(restored.__getstate__()[4], BlockMetric)


def _int_restype(lib):
    function = ctypes.CDLL(lib._name).euclidean_rows  # a CDLL function's restype is c_int
    function.argtypes = MEASURE_ARGS
    return function


MISUSE = [
    ("python distance", lambda lib: BlockMetric(math.dist, lib.euclidean_rows), TypeError,
     "distance must be a compiled pair"),
    ("ready-made distance", lambda lib: BlockMetric(euclidean, lib.euclidean_rows), TypeError,
     "distance must be a compiled pair"),
    ("block distance", lambda lib: BlockMetric(BlockMetric(lib.euclidean, lib.euclidean_rows), lib.euclidean_rows),
     TypeError, "distance must be a compiled pair"),
    ("distance of another signature", lambda lib: BlockMetric(lib.euclidean_rows, lib.euclidean_rows), TypeError,
     "a compiled distance function must have the signature"),
    ("python measure", lambda lib: BlockMetric(lib.euclidean, lambda *a: None), TypeError,
     "measure must be a compiled"),
    ("no measure", lambda lib: BlockMetric(lib.euclidean, None), TypeError, "measure must be a compiled"),
    ("measure returning int", lambda lib: BlockMetric(lib.euclidean, _int_restype(lib)), TypeError,
     "restype <class 'ctypes.c_int'>"),
    ("measure short of out",
     lambda lib: BlockMetric(lib.euclidean, ctypes.CFUNCTYPE(None, *MEASURE_ARGS[:-1])(("euclidean_rows", lib))),
     TypeError, "measure must be a compiled"),
    ("PYFUNCTYPE measure",
     lambda lib: BlockMetric(lib.euclidean, ctypes.PYFUNCTYPE(None, *MEASURE_ARGS)(lambda *a: None)), TypeError,
     "PYFUNCTYPE"),
    ("NULL measure", lambda lib: BlockMetric(lib.euclidean, MEASURE()), ValueError, "NULL"),
    ("bind returning nothing",
     lambda lib: BlockMetric(lib.euclidean, lib.euclidean_rows,
                             ctypes.CFUNCTYPE(None, DOUBLES, LENGTH, ctypes.c_void_p)(("counting_bind", lib))),
     TypeError, "bind must be a compiled"),
    ("release without bind", lambda lib: BlockMetric(lib.euclidean, lib.euclidean_rows, None, lib.counting_release),
     ValueError, "give bind too"),
    ("release of another signature",
     lambda lib: BlockMetric(lib.euclidean, lib.euclidean_rows, lib.counting_bind, lib.euclidean_rows), TypeError,
     "release must be a compiled"),
    ("pair as measure", lambda lib: BlockMetric(lib.euclidean, lib.euclidean), TypeError,
     "measure must be a compiled"),
]


@pytest.mark.parametrize("make, error, message", [case[1:] for case in MISUSE], ids=[case[0] for case in MISUSE])
def test_misuse_is_refused_when_the_block_metric_is_made(lib, make, error, message):
    with pytest.raises(error, match=re.escape(message)):
        make(lib)


@pytest.mark.parametrize(
    "name, accepted",
    [
        ("void (void *, const double *, intptr_t, const double *, intptr_t, intptr_t, intptr_t, double, double *)",
         True),
        ("void (void *b, double *q, long n, double *rows, Py_ssize_t m, ssize_t c, npy_intp s, double cut, "
         "double *out)", True),
        ("void (void *, const double *, intptr_t, const double *, intptr_t, intptr_t, intptr_t, double, "
         "const double *)", False),  # out must be written
        ("void (void *, const double *, intptr_t, const double *, intptr_t, intptr_t, intptr_t, float, double *)",
         False),
        ("double (void *, const double *, intptr_t, const double *, intptr_t, intptr_t, intptr_t, double, "
         "double *)", False),
        ("void (void *, const double *, intptr_t, const double *, intptr_t, intptr_t, intptr_t, double)", False),
    ],
)
def test_capsules_name_the_measure_signature_as_c_spells_it(lib, name, accepted):
    new = ctypes.pythonapi.PyCapsule_New
    new.restype, new.argtypes = ctypes.py_object, [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
    name_bytes = name.encode()
    capsule = new(ctypes.cast(lib.euclidean_rows, ctypes.c_void_p).value, name_bytes, None)
    if accepted:
        metric = BlockMetric(lib.euclidean, capsule)
        assert metric.distances([0.0, 0.0], [[3.0, 4.0]]) == [5.0]
    else:
        with pytest.raises(TypeError, match="measure must be a compiled function"):
            BlockMetric(lib.euclidean, capsule)
    _ = name_bytes  # the capsule's name lives as long as the capsule is used


def test_block_metrics_refuse_reinitialising_and_copy_as_themselves(lib):
    blank = BlockMetric.__new__(BlockMetric)
    with pytest.raises(TypeError, match="never initialised"):
        NearestNeighborsGNAT().set_distance_function(blank)
    with pytest.raises(TypeError, match="never initialised"):
        blank([0.0], [1.0])
    metric = BlockMetric(lib.euclidean, lib.euclidean_rows)
    with pytest.raises(RuntimeError, match="initialised already"):
        metric.__init__(lib.euclidean, lib.euclidean_rows)
    assert metric.measure is lib.euclidean_rows and metric.bind is None and metric.release is None
    # Its ctypes functions cannot be copied; nothing in it changes.
    assert copy.copy(metric) is metric and copy.deepcopy(metric) is metric
