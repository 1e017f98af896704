"""Compiled distance functions: the ready-made metrics, user functions given
through ctypes, numba, capsules and LowLevelCallable-style tuples, the calls
they receive, and Ctrl-C during long operations."""

import copy
import ctypes
import gc
import math
import os
import pickle
import re
import subprocess
import threading

import numpy as np
import pytest

import _nearix
from _nearix import NearestNeighborsGNAT, metrics
from interrupts import ctrl_c_once_the_lock_is_let_go

DOUBLES = ctypes.POINTER(ctypes.c_double)
SIGNATURE5 = ctypes.CFUNCTYPE(
    ctypes.c_double, DOUBLES, ctypes.c_ssize_t, DOUBLES, ctypes.c_ssize_t, ctypes.c_void_p
)
SIGNATURE4 = ctypes.CFUNCTYPE(ctypes.c_double, DOUBLES, ctypes.c_ssize_t, DOUBLES, ctypes.c_ssize_t)


# --- plain Python definitions of the ready-made metrics -----------------------

def euclidean(a, b):
    return math.sqrt(sum((x - y) * (x - y) for x, y in zip(a, b)))


def manhattan(a, b):
    return sum(abs(x - y) for x, y in zip(a, b))


def chebyshev(a, b):
    return max((abs(x - y) for x, y in zip(a, b)), default=0.0)


def haversine(a, b):
    h = math.sin((a[0] - b[0]) / 2) ** 2 + math.cos(a[0]) * math.cos(b[0]) * math.sin((a[1] - b[1]) / 2) ** 2
    return 2 * math.asin(math.sqrt(min(h, 1.0)))


def hamming(a, b):
    return sum(x != y for x, y in zip(a, b)) / len(a) if a else 0.0


def levenshtein(a, b):
    row = list(range(len(b) + 1))
    for i, x in enumerate(a, 1):
        diagonal, row[0] = row[0], i
        for j, y in enumerate(b, 1):
            diagonal, row[j] = row[j], min(row[j] + 1, row[j - 1] + 1, diagonal + (x != y))
    return float(row[-1])


DEFINITIONS = {
    "euclidean": euclidean,
    "manhattan": manhattan,
    "chebyshev": chebyshev,
    "haversine": haversine,
    "hamming": hamming,
    "levenshtein": levenshtein,
}


def random_pairs(name, rng):
    """Random and edge inputs the metric accepts."""
    if name == "haversine":
        lat = lambda: rng.uniform(-math.pi / 2, math.pi / 2)  # noqa: E731
        lon = lambda: rng.uniform(-math.pi, math.pi)  # noqa: E731
        pairs = [([lat(), lon()], [lat(), lon()]) for _ in range(200)]
        edges = [
            ([0.0, 0.0], [0.0, math.pi]),  # antipodal
            ([math.pi / 2, 0.0], [-math.pi / 2, 1.0]),  # pole to pole
            ([0.3, 0.2], [0.3, 0.2]),
            ([0.3, 0.2], [0.3, 0.2 + 1e-9]),
        ]
        return pairs + edges
    if name in ("hamming", "levenshtein"):
        pairs = []
        for _ in range(200):
            na = int(rng.integers(0, 12))
            nb = na if name == "hamming" else int(rng.integers(0, 12))
            pairs.append(
                (rng.integers(0, 3, na).astype(float).tolist(), rng.integers(0, 3, nb).astype(float).tolist())
            )
        words = [([float(ord(c)) for c in s], [float(ord(c)) for c in t])
                 for s, t in [("kitten", "sitting"), ("", "abc"), ("flaw", "lawn"), ("é😀", "e😀")]]
        edges = [([], []), ([1.0, 2.0], [1.0, 2.0])]
        if name == "levenshtein":
            # Around the kernel's 64-value words, with values that compare
            # specially as doubles (-0.0 == 0.0, NaN equal to nothing).
            alphabet = [0.0, -0.0, math.nan, 97.0, 233.0, 128512.0]
            for n in (16, 17, 63, 64, 65, 128, 129):
                a = rng.choice(alphabet, n).tolist()
                pairs += [(a, rng.choice(alphabet, n + int(rng.integers(-2, 3))).tolist()),
                          (a, a[1:] + [97.0])]
        return pairs + (words if name == "levenshtein" else []) + edges
    pairs = []
    for _ in range(200):
        d = int(rng.integers(1, 20))
        scale = 10.0 ** rng.integers(-5, 6)
        pairs.append(((rng.standard_normal(d) * scale).tolist(), (rng.standard_normal(d) * scale).tolist()))
    edges = [([], []), ([1.0], [1.0]), ([0.0, -0.0], [-0.0, 0.0]), ([1e300], [-1e300]), ([5e-324], [0.0])]
    return pairs + edges


@pytest.mark.parametrize("name", sorted(DEFINITIONS))
def test_ready_made_metrics_agree_with_plain_definitions(name):
    metric = getattr(metrics, name)
    rng = np.random.default_rng(12)
    for a, b in random_pairs(name, rng):
        expected = DEFINITIONS[name](a, b)
        assert metric(a, b) == pytest.approx(expected, rel=1e-12, abs=0.0), (a, b)
        assert metric(np.array(a), np.array(b)) == metric(a, b)


@pytest.mark.parametrize("name", sorted(DEFINITIONS))
def test_ready_made_metrics_answer_queries_like_their_definitions(name):
    rng = np.random.default_rng(3)
    points = [p for pair in random_pairs(name, rng) for p in pair]
    if name != "levenshtein":
        points = [p for p in points if len(p) == len(points[0])]
    compiled, python = NearestNeighborsGNAT(max_num_pts_per_leaf=8), NearestNeighborsGNAT(max_num_pts_per_leaf=8)
    compiled.set_distance_function(getattr(metrics, name))
    python.set_distance_function(DEFINITIONS[name])
    for index in (compiled, python):
        index.add_list(points)
    radius = 2.0 if name == "levenshtein" else 0.5
    for q in points[:20]:
        # Ties come back in no particular order.
        assert sorted(compiled.nearest_r(q, radius)[0]) == sorted(python.nearest_r(q, radius)[0])


def test_levenshtein_queries_one_after_another_answer_like_a_scan():
    # The kernel keeps a query's values between calls: queries of every kind in turn (stored points
    # among them, empty ones, values beyond Latin text, signed zeros, NaN, points past 64 values)
    # must each be measured as themselves.
    rng = np.random.default_rng(21)
    alphabet = [97.0, 98.0, 99.0, 0.0, -0.0, 233.0, 20013.0, 0.5, -3.0, math.nan]
    words = [rng.choice(alphabet, rng.integers(0, 14)).tolist() for _ in range(500)]
    words += [rng.choice(alphabet, int(n)).tolist() for n in rng.integers(60, 140, 20)]
    index = NearestNeighborsGNAT(max_num_pts_per_leaf=8)
    index.set_distance_function(metrics.levenshtein)
    index.add_list(words)
    queries = words[::20] + [rng.choice(alphabet, rng.integers(0, 14)).tolist() for _ in range(20)] + [[]]
    for workers in (1, 2):
        distances, _ = index.query(queries, k=4, workers=workers)
        for q, row in zip(queries, distances):
            assert row.tolist() == sorted(levenshtein(q, w) for w in words)[:4], q


def test_a_stored_word_changed_through_its_vector_is_measured_by_its_new_letters():
    # Leaves keep their words prepared under levenshtein; a stored word changed through its Vector
    # (push_back, clear) must be measured by what it holds now, on every path of the search. The
    # tree's bounds still know the old letters, so only a search measuring every entry (k = all) is
    # sure to reach it.
    rng = np.random.default_rng(5)
    words = [rng.choice([97.0, 98.0, 99.0], rng.integers(1, 9)).tolist() for _ in range(300)]
    for leaf_filter in (0, 3):
        index = NearestNeighborsGNAT(max_num_pts_per_leaf=10, pivot_distances=leaf_filter)
        index.set_distance_function(metrics.levenshtein)
        handles = index.add_list(words)
        stored = handles[40]
        for letters in ([500.0, 501.0], [502.0] * len(stored), []):
            stored.clear()
            for x in letters:
                stored.push_back(x)
            expected = sorted(levenshtein(letters, list(h)) for h in handles)
            for workers in (1, 2):
                distances, numbers = index.query([letters], k=index.size(), workers=workers)
                assert distances[0].tolist() == expected
                assert 40 in numbers[0][distances[0] == 0].tolist()


@pytest.mark.parametrize(
    "name, a, b, lengths",
    [
        ("euclidean", [1.0, 2.0], [1.0], "2 and 1"),
        ("manhattan", [], [3.0], "0 and 1"),
        ("chebyshev", [1.0], [1.0, 2.0, 3.0], "1 and 3"),
        ("hamming", [1.0, 2.0], [1.0, 2.0, 3.0], "2 and 3"),
        ("haversine", [1.0, 2.0, 3.0], [1.0, 2.0, 3.0], "3 and 3"),
        ("haversine", [0.5, 0.5], [0.5], "2 and 1"),
    ],
)
def test_lengths_the_metric_cannot_measure_raise_value_error(name, a, b, lengths):
    with pytest.raises(ValueError, match=f"lengths {lengths}$"):
        getattr(metrics, name)(a, b)
    index = NearestNeighborsGNAT()
    index.set_distance_function(getattr(metrics, name))
    index.add(b)
    with pytest.raises(ValueError, match=f"lengths {lengths}$"):
        index.nearest(a)
    assert index.size() == 1


def test_ready_made_metrics_are_module_objects_that_pickle_by_name():
    for name in DEFINITIONS:
        metric = getattr(metrics, name)
        assert metric.name == name
        assert repr(metric) == f"_nearix.metrics.{name}"
        assert pickle.loads(pickle.dumps(metric)) is metric
        assert copy.deepcopy(metric) is metric
    assert isinstance(metrics.euclidean, metrics.Metric)
    import _nearix.metrics as imported
    assert imported is _nearix.metrics


# --- user compiled functions ------------------------------------------------------

def _scaled_euclidean(a, na, b, nb, user_data):
    scale = ctypes.cast(user_data, DOUBLES)[0] if user_data else 1.0
    return scale * math.dist(a[:na], b[:nb])


def _capsule(function, name, context=None):
    new = ctypes.pythonapi.PyCapsule_New
    new.restype, new.argtypes = ctypes.py_object, [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
    set_context = ctypes.pythonapi.PyCapsule_SetContext
    set_context.restype, set_context.argtypes = ctypes.c_int, [ctypes.py_object, ctypes.c_void_p]
    address = ctypes.cast(function, ctypes.c_void_p).value
    capsule = new(address, name, None)
    if context is not None:
        set_context(capsule, context)
    return capsule


# Keeps names (capsules hold a borrowed char*) and user data alive.
_KEEP = []


def _wrappers():
    """(id, make(scale) -> object for set_distance_function, passes user data)."""
    numba = pytest.importorskip("numba")
    from numba import types

    ptr, n = types.CPointer(types.float64), types.intp

    @numba.cfunc(types.float64(ptr, n, ptr, n, types.voidptr))
    def numba5(a, na, b, nb, user_data):
        s = 0.0
        for i in range(na):
            s += (a[i] - b[i]) ** 2
        return math.sqrt(s)

    @numba.cfunc(types.float64(ptr, n, ptr, n))
    def numba4(a, na, b, nb):
        s = 0.0
        for i in range(na):
            s += (a[i] - b[i]) ** 2
        return math.sqrt(s)

    def with_data(scale):
        data = ctypes.c_double(scale)
        _KEEP.append(data)
        return ctypes.cast(ctypes.pointer(data), ctypes.c_void_p)

    def capsule(scale, name=b"double (double *, intptr_t, double *, intptr_t, void *)"):
        function = SIGNATURE5(_scaled_euclidean)
        _KEEP.extend([function, name])
        return _capsule(function, name, with_data(scale))

    def low_level_callable(scale):
        scipy = pytest.importorskip("scipy")
        return scipy.LowLevelCallable(SIGNATURE5(_scaled_euclidean), with_data(scale))

    return [
        ("ctypes", lambda scale: SIGNATURE5(_scaled_euclidean), False),
        ("ctypes-4", lambda scale: SIGNATURE4(lambda a, na, b, nb: math.dist(a[:na], b[:nb])), False),
        ("numba", lambda scale: numba5, False),
        ("numba-4", lambda scale: numba4, False),
        ("numba-ctypes", lambda scale: numba5.ctypes, False),
        ("capsule", capsule, True),
        ("capsule-const-long", lambda scale: capsule(
            scale, b"double (const double *, long, const double *, long, const void *)"), True),
        ("LowLevelCallable", low_level_callable, True),
        ("LowLevelCallable-numba", lambda scale: pytest.importorskip("scipy").LowLevelCallable(
            numba5.ctypes, with_data(scale)), False),
    ]


@pytest.mark.parametrize("which", range(9))
def test_compiled_wrappers_are_called_with_both_points_and_user_data(which):
    name, make, passes_user_data = _wrappers()[which]
    rng = np.random.default_rng(which)
    points = rng.random((300, 4))
    index = NearestNeighborsGNAT(max_num_pts_per_leaf=10)
    index.set_distance_function(make(3.0))
    gc.collect()  # the index keeps the wrapper (and what it wraps) alive
    index.add_list(points)
    query = rng.random(4)
    numbers, found = index.nearest_k(query, 5)
    expected = np.argsort(np.linalg.norm(points - query, axis=1))[:5]
    assert numbers == expected.tolist(), name
    if passes_user_data:
        index.add([5.0, 5.0, 5.0, 5.0])
        assert index.nearest_r([5.0, 5.0, 5.0, 6.0], 2.5)[0] == []
        assert index.nearest_r([5.0, 5.0, 5.0, 6.0], 3.5)[0] == [300]


def _bad_wrappers():
    numba = pytest.importorskip("numba")
    from numba import types

    @numba.cfunc(types.float64(types.CPointer(types.float64), types.int32, types.CPointer(types.float64),
                               types.int32, types.voidptr))
    def int32_lengths(a, na, b, nb, user_data):
        return 0.0

    def ctypes_function(restype, *argtypes, kind=ctypes.CFUNCTYPE):
        return kind(restype, *argtypes)(lambda *args: 0.0)

    untyped = ctypes.CFUNCTYPE(ctypes.c_double)(lambda: 0.0)
    untyped.argtypes = None
    name = b"double (double *, int, double *, int, void *)"
    _KEEP.append(name)
    return [
        ctypes_function(ctypes.c_float, DOUBLES, ctypes.c_ssize_t, DOUBLES, ctypes.c_ssize_t, ctypes.c_void_p),
        ctypes_function(ctypes.c_double, DOUBLES, ctypes.c_int, DOUBLES, ctypes.c_int, ctypes.c_void_p),
        ctypes_function(ctypes.c_double, ctypes.POINTER(ctypes.c_float), ctypes.c_ssize_t,
                        ctypes.POINTER(ctypes.c_float), ctypes.c_ssize_t),
        ctypes_function(ctypes.c_double, DOUBLES, ctypes.c_ssize_t, DOUBLES),
        ctypes_function(ctypes.c_double, DOUBLES, ctypes.c_ssize_t, DOUBLES, ctypes.c_ssize_t, DOUBLES),
        ctypes_function(ctypes.c_double, DOUBLES, ctypes.c_ssize_t, DOUBLES, ctypes.c_ssize_t, ctypes.c_void_p,
                        kind=ctypes.PYFUNCTYPE),
        untyped,
        int32_lengths,
        _capsule(SIGNATURE5(_scaled_euclidean), name),
        _capsule(SIGNATURE5(_scaled_euclidean), None),
    ]


@pytest.mark.parametrize("which", range(10))
def test_compiled_functions_of_another_signature_are_refused(index, which):
    bad = _bad_wrappers()[which]
    index.set_distance_function(metrics.euclidean)
    index.add_list([[0.0], [1.0]])
    with pytest.raises(TypeError, match=r"must have the signature double \(const double \*a, intptr_t len_a, "
                                        r"const double \*b, intptr_t len_b, void \*user_data\)"):
        index.set_distance_function(bad)
    assert index.nearest([0.9])[0] == 1  # the installed metric stays


@pytest.mark.parametrize("argument", [None, 3, "euclidean", (1, 2), ["f"]], ids=repr)
def test_other_arguments_are_refused_as_before(index, argument):
    with pytest.raises(TypeError, match=r"incompatible function arguments.*\n.*arg0: Callable\) -> None"):
        index.set_distance_function(argument)


def test_plain_python_callables_keep_the_python_path(index):
    """A callable that merely shares an attribute name with the compiled
    wrappers gets lists of floats."""
    seen = []

    class Callable:
        ctypes = None  # an attribute name the compiled wrappers use

        def __call__(self, a, b):
            seen.append((type(a), type(b)))
            return math.dist(a, b)

    index.set_distance_function(Callable())
    index.add_list([[0.0], [1.0]])
    assert index.nearest([0.2])[0] == 0
    assert seen and set(seen) == {(list, list)}


# --- the same calls as the Python path -------------------------------------------

def _logging_pair(distance):
    """A ctypes callback and a Python callable computing `distance`, each
    logging its arguments."""
    compiled_log, python_log = [], []

    def compiled(a, na, b, nb, user_data):
        x, y = a[:na], b[:nb]
        compiled_log.append((tuple(x), tuple(y)))
        return distance(x, y)

    def python(a, b):
        python_log.append((tuple(a), tuple(b)))
        return distance(a, b)

    return SIGNATURE5(compiled), python, compiled_log, python_log


def _saved(index, path):
    """The saved file with its memory addresses numbered by first appearance,
    the only part that differs between two equal indexes."""
    index.save(str(path))
    addresses = {}
    return re.sub(rb"0x[0-9a-f]+", lambda m: b"@%d" % addresses.setdefault(m.group(), len(addresses)),
                  path.read_bytes())


def _script(index, metric, rng, tmp_path, tag):
    """Adds, removes, queries, a save and load, and rebuilds; returns the
    answers and the saved files.

    The files are saved when no removal is pending: pending removals are
    listed in an order that depends on memory addresses, and a load replays
    them in that order."""
    answers, files = [], []
    index.set_seed(7)
    index.set_distance_function(metric)
    first = index.add_list(rng.random((120, 3)))
    handles = [index.add(p) for p in rng.random((60, 3))]
    for h in handles[::3] + first[::7]:
        answers.append(index.remove(h))
    for q in rng.random((10, 3)):
        answers.append(index.nearest(q)[0])
        answers.append(index.nearest_k(q, 4)[0])
        answers.append(index.nearest_r(q, 0.3)[0])
    index.set_distance_function(metric)  # a rebuild of a non-empty index
    path = tmp_path / f"{tag}.txt"
    files.append(_saved(index, path))
    index.load(str(path))
    more = [index.add(p) for p in rng.random((30, 3))]
    for h in more[::4]:
        answers.append(index.remove(h))
    answers.append(index.nearest_k(rng.random(3), 6)[0])
    index.set_distance_function(metric)
    answers.append(index.nearest_r(rng.random(3), 0.4)[0])
    files.append(_saved(index, path))
    return answers, files


def test_compiled_function_receives_the_calls_of_the_python_path(tmp_path):
    compiled, python, compiled_log, python_log = _logging_pair(math.dist)
    params = dict(degree=4, min_degree=2, max_degree=6, max_num_pts_per_leaf=6, removed_cache_size=20)
    compiled_run = _script(NearestNeighborsGNAT(**params), compiled, np.random.default_rng(1), tmp_path, "c")
    python_run = _script(NearestNeighborsGNAT(**params), python, np.random.default_rng(1), tmp_path, "p")
    assert len(python_log) > 5000
    assert compiled_log == python_log
    assert compiled_run == python_run


def test_nan_from_a_compiled_function_acts_as_from_python():
    """Not a metric: the answers are only as good as the tree's order under
    NaN, but both paths see the same NaN."""
    compiled, python, compiled_log, python_log = _logging_pair(lambda a, b: math.nan)
    counts = []
    for metric, log in ((compiled, compiled_log), (python, python_log)):
        index = NearestNeighborsGNAT(max_num_pts_per_leaf=4)
        index.set_distance_function(metric)
        index.add_list(np.random.default_rng(2).random((40, 2)))
        assert index.nearest_r([0.5, 0.5], 10.0) == ([], [])
        assert len(index.nearest_k([0.5, 0.5], 3)[0]) == 3
        counts.append(len(log))
    assert counts[0] == counts[1] > 0


# --- Ctrl-C -------------------------------------------------------------------

def _interrupt_after(seconds):
    """SIGINT from another process, as from a terminal: a thread of this one
    could not run while the operation holds the interpreter lock."""
    return subprocess.Popen(["sh", "-c", f"sleep {seconds}; kill -INT {os.getpid()}"])


def _python_metric_add_list(index):
    index.set_distance_function(math.dist)
    points = np.random.default_rng(0).random((400_000, 8))
    return lambda: index.add_list(points), points[0]


def _compiled_metric_add_list(index):
    rng = np.random.default_rng(0)
    index.set_distance_function(metrics.levenshtein)
    points = [rng.integers(0, 4, 300).astype(float) for _ in range(5000)]
    return lambda: index.add_list(points), points[0]


def _compiled_metric_query(index):
    rng = np.random.default_rng(0)
    index.set_distance_function(metrics.levenshtein)
    index.add_list([rng.integers(0, 4, 20).astype(float) for _ in range(3000)])
    # Long enough that the words one against many still take over a second.
    query = rng.integers(0, 4, 200_000).astype(float)
    return lambda: index.nearest_k(query, 3000), query[:20]


@pytest.mark.parametrize("prepare", [_python_metric_add_list, _compiled_metric_add_list, _compiled_metric_query])
def test_ctrl_c_stops_a_long_operation_with_a_c_level_metric(index, prepare):
    if threading.current_thread() is not threading.main_thread():
        pytest.skip("signal handlers run in the main thread only")
    operation, probe = prepare(index)
    sender = _interrupt_after(0.3)
    try:
        with pytest.raises(KeyboardInterrupt):
            operation()
    finally:
        sender.kill()
        sender.wait()
    # The index stays usable, as after a metric exception. An interrupt that
    # comes while the rows are converted or numbered stores none of them.
    if index.size() == 0:
        index.add(probe)
    number, _ = index.nearest(probe)
    assert 0 <= number < index.size()


class _CutShort:
    """A coordinate whose conversion is cut short, as by Ctrl-C."""

    def __float__(self):
        raise KeyboardInterrupt


@pytest.mark.parametrize("rows, during", [
    # The last row's coordinate raises once the others are converted.
    (70_000, "conversion"),
    # The signal comes as the C++ part starts, and the first look for it
    # falls while a million points are numbered (or in the build).
    (1_000_000, "numbering"),
    # A build shorter than the time between looks: the first one falls while
    # the handles are made (or in the build).
    (9_000, "handles"),
])
def test_an_interrupted_add_list_keeps_all_its_points_or_none_and_stays_exact(index, rows, during):
    points = np.random.default_rng(6).random((rows, 2))
    index.set_distance_function(metrics.euclidean)
    if during == "conversion":
        data = list(points[:-1]) + [np.array([0.5, _CutShort()], dtype=object)]
        with pytest.raises(KeyboardInterrupt):
            index.add_list(data)
    else:
        with ctrl_c_once_the_lock_is_let_go(), pytest.raises(KeyboardInterrupt):
            index.add_list(points)
    kept = index.size()
    assert kept in (0, rows)
    for q in np.random.default_rng(7).random((3, 2)):
        numbers, _ = index.nearest_k(q, 5)
        expected = np.argsort(np.linalg.norm(points - q, axis=1))[:5].tolist() if kept else []
        assert numbers == expected
    # Numbering goes on after the points kept, and nothing else holds a number.
    assert index.handle(kept) is None
    if kept:
        assert list(index.handle(kept - 1)) == list(points[-1])
    index.add([2.0, 2.0])
    assert index.nearest([2.0, 2.0])[0] == kept

