"""check_metric finds the rules a distance function breaks, with the worst
cases, within its call budget, and finds nothing on true metrics."""

import ctypes
import math
import sys
from collections.abc import Sequence
from fractions import Fraction
from pathlib import Path

import numpy as np
import pytest

import nearix
from nearix import check_metric, metrics
from nearix.check import MetricViolationError

RNG = np.random.default_rng(7)
VECTORS = RNG.normal(size=(300, 3))
ANGLES = np.column_stack([RNG.uniform(-math.pi / 2, math.pi / 2, 200), RNG.uniform(-math.pi, math.pi, 200)])
BITS = RNG.integers(0, 2, size=(200, 12)).astype(float)
WORDS = ["kitten", "sitting", "mitten", "bitten", "smitten", "sit", "kit", "knit", "", "a", "ab", "ba", "abc"]
WORDS += ["".join(RNG.choice(list("abcde"), size=RNG.integers(0, 9))) for _ in range(60)]
STRINGS = [[float(ord(ch)) for ch in word] for word in WORDS]
# Words of four letters and one to eight characters: among them, a few
# triples in a hundred thousand break the triangle inequality of the
# normalised edit distance.
WORDS4 = sorted({"".join(RNG.choice(list("abcd"), size=RNG.integers(1, 9))) for _ in range(300)})


def squared_euclidean(a, b):
    return sum((x - y) ** 2 for x, y in zip(a, b))


def cosine(a, b):
    dot = sum(x * y for x, y in zip(a, b))
    return 1.0 - dot / (math.hypot(*a) * math.hypot(*b))


@pytest.mark.parametrize(
    "metric, sample",
    [
        (metrics.euclidean, VECTORS),
        (metrics.manhattan, VECTORS),
        (metrics.chebyshev, VECTORS),
        (metrics.haversine, ANGLES),
        (metrics.hamming, BITS),
        (metrics.levenshtein, STRINGS),
        (math.dist, VECTORS.tolist()),
    ],
    ids=lambda x: getattr(x, "__name__", None) or (str(x) if not isinstance(x, (list, np.ndarray)) else "sample"),
)
def test_true_metrics_pass(metric, sample):
    report = check_metric(metric, sample, max_calls=6000)
    assert report.ok, str(report)
    assert 0 < report.calls <= 6000
    assert report.checked["triangle inequality"] > 0 and report.checked["symmetry"] > 0
    assert "no violation found" in str(report)


@pytest.mark.parametrize("metric", [squared_euclidean, cosine])
def test_finds_broken_triangles(metric):
    report = check_metric(metric, VECTORS, max_calls=3000)
    assert not report.ok
    assert set(report.consequences()) == {"triangle inequality"}
    worst = report.violations["triangle inequality"]
    assert 1 <= len(worst) <= 5
    excesses = [v.excess for v in worst]
    assert excesses == sorted(excesses, reverse=True)
    for v in worst:
        a, b, c = (VECTORS[i].tolist() for i in v.points)
        assert v.distances == (metric(a, c), metric(a, b), metric(b, c))
        assert v.excess > 0
    text = str(report)
    assert "triangle inequality" in text and "may miss true neighbours" in text
    assert str(worst[0]) in text


@pytest.mark.parametrize("seed", range(3))
def test_finds_a_shortcut_through_one_point_of_the_sample(seed):
    # Points on a line at their distance, except one point that is at half
    # the distance from every other: a shortcut that only triples containing
    # it show. With the default budget every point of 300 is measured
    # against the subset of the full matrix, whether or not it is in it.
    line = [[float(i)] for i in range(300)]

    def f(a, b):
        scale = 0.5 if 150.0 in (a[0], b[0]) else 1.0
        return scale * abs(a[0] - b[0])

    report = check_metric(f, line, seed=seed)
    assert report.calls <= 20_000
    assert report.counts["triangle inequality"] > 0
    assert all(v.points[1] == 150 for v in report.violations["triangle inequality"])


def nan_far(a, b):
    return math.nan if abs(a[0] - b[0]) > 2 else abs(a[0] - b[0])


@pytest.mark.parametrize(
    "f, rule, shows",
    [
        (lambda a, b: abs(a[0] - b[0]) + 1.0, "identity", "d(p[0], p[0]) = 1"),
        (lambda a, b: abs(a[0] - b[0]) + 0.5 * max(a[0] - b[0], 0), "symmetry", "but d("),
        (lambda a, b: a[0] - b[0], "non-negativity", "= -"),
        (nan_far, "finiteness", "= nan"),
        (lambda a, b: math.inf if a != b else 0.0, "finiteness", "= inf"),
    ],
    ids=["identity", "symmetry", "negative", "nan", "inf"],
)
def test_finds_each_broken_rule(f, rule, shows):
    report = check_metric(f, [[float(i)] for i in range(10)])
    assert report.counts[rule] > 0
    text = str(report)
    assert f"{rule}: {report.counts[rule]} of {report.checked[rule]}" in text
    assert shows in text


def test_rounding_is_not_a_violation():
    # Euclidean distance on points that differ in the last bits: d(a, c) may
    # exceed d(a, b) + d(b, c) by a rounding error only.
    base = np.full((50, 4), 1e8) + RNG.normal(size=(50, 4)) * 1e-6
    assert check_metric(metrics.euclidean, base).ok


def test_stays_within_the_call_budget_and_is_reproducible():
    calls = 0

    def counted(a, b):
        nonlocal calls
        calls += 1
        return squared_euclidean(a, b)

    first = check_metric(counted, VECTORS, max_calls=500, seed=3)
    assert calls == first.calls <= 500
    second = check_metric(counted, VECTORS, max_calls=500, seed=3)
    assert second.violations == first.violations and second.counts == first.counts


def test_raise_on_violation_carries_the_report():
    with pytest.raises(MetricViolationError, match="triangle inequality") as caught:
        check_metric(squared_euclidean, VECTORS, max_calls=1000, raise_on_violation=True)
    assert isinstance(caught.value, ValueError)
    assert not caught.value.report.ok
    assert check_metric(metrics.euclidean, VECTORS, max_calls=1000, raise_on_violation=True).ok


def test_the_function_gets_new_lists_of_floats():
    seen = []

    def spy(a, b):
        seen.append((a, b))
        assert type(a) is list and all(type(x) is float for x in a + b)
        a.append(99.0)  # must not leak into later calls
        return 0.0 if a[:-1] == b else 1.0

    check_metric(spy, np.array([[1, 2], [3, 4], [5, 6]]), max_calls=50)
    assert all(len(a) == 3 and len(b) == 2 for a, b in seen)


@pytest.mark.parametrize(
    "f, sample, max_calls, error, match",
    [
        (metrics.euclidean, [[1.0]], 100, ValueError, "at least 2 points"),
        (metrics.euclidean, np.zeros(3), 100, ValueError, "2-D array"),
        (metrics.euclidean, VECTORS, 3, ValueError, "max_calls"),
        ((object(), None), VECTORS, 100, TypeError, "callable"),
    ],
)
def test_rejects(f, sample, max_calls, error, match):
    with pytest.raises(error, match=match):
        check_metric(f, sample, max_calls=max_calls)


def test_errors_of_the_function_propagate():
    def broken(a, b):
        raise ZeroDivisionError("mine")

    with pytest.raises(ZeroDivisionError, match="mine"):
        check_metric(broken, VECTORS)


def test_exported_from_the_package():
    assert nearix.check_metric is check_metric and "check_metric" in nearix.__all__


# --- every kind of metric the index takes ---------------------------------------

DOUBLES = ctypes.POINTER(ctypes.c_double)
SIGNATURE5 = ctypes.CFUNCTYPE(ctypes.c_double, DOUBLES, ctypes.c_ssize_t, DOUBLES, ctypes.c_ssize_t, ctypes.c_void_p)


def _squared_c(a, na, b, nb, user_data):
    scale = ctypes.cast(user_data, DOUBLES)[0] if user_data else 1.0
    return scale * sum((a[i] - b[i]) ** 2 for i in range(na))


_SQUARED_C = SIGNATURE5(_squared_c)
_SCALE = ctypes.c_double(2.0)


def _capsule(function, name, context):
    new = ctypes.pythonapi.PyCapsule_New
    new.restype, new.argtypes = ctypes.py_object, [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
    capsule = new(ctypes.cast(function, ctypes.c_void_p).value, name, None)
    set_context = ctypes.pythonapi.PyCapsule_SetContext
    set_context.restype, set_context.argtypes = ctypes.c_int, [ctypes.py_object, ctypes.c_void_p]
    set_context(capsule, ctypes.cast(ctypes.pointer(context), ctypes.c_void_p))
    return capsule


_CAPSULE_NAME = b"double (double *, intptr_t, double *, intptr_t, void *)"


def _numba_squared(kind):
    numba = pytest.importorskip("numba")
    from numba import types

    def squared(a, na, b, nb, user_data):
        s = 0.0
        for i in range(na):
            s += (a[i] - b[i]) ** 2
        return s

    if kind == "njit":
        return numba.njit(squared)
    ptr = types.CPointer(types.float64)
    return numba.cfunc(types.float64(ptr, types.intp, ptr, types.intp, types.voidptr))(squared)


SQUARED_KINDS = {
    "python": lambda: squared_euclidean,
    "ctypes": lambda: _SQUARED_C,
    "capsule": lambda: _capsule(_SQUARED_C, _CAPSULE_NAME, _SCALE),
    "LowLevelCallable": lambda: pytest.importorskip("scipy").LowLevelCallable(_SQUARED_C, ctypes.cast(ctypes.pointer(_SCALE), ctypes.c_void_p)),
    "numba-njit": lambda: _numba_squared("njit"),
    "numba-cfunc": lambda: _numba_squared("cfunc"),
}


@pytest.mark.parametrize("kind", sorted(SQUARED_KINDS))
def test_every_kind_of_metric_is_measured_as_the_index_measures_it(kind):
    f = SQUARED_KINDS[kind]()
    index = nearix.NearestNeighborsGNAT()
    index.set_distance_function(f)
    index.add_list(VECTORS[:2])
    (expected,), _ = index.query(VECTORS[:1], k=2)
    report = check_metric(f, VECTORS, max_calls=3000)
    assert set(report.consequences()) == {"triangle inequality"}, kind
    a, b = (v for v in report.violations["triangle inequality"][0].points[:2])
    # The distances reported are the index's own (the capsules' user data
    # scales them).
    assert report.violations["triangle inequality"][0].distances[1] == pytest.approx(
        expected[1] / squared_euclidean(VECTORS[0], VECTORS[1]) * squared_euclidean(VECTORS[a], VECTORS[b])
    )


@pytest.mark.parametrize("name", nearix.metrics.NAMES)
def test_ready_made_metrics_by_name_and_object(name):
    sample = {"haversine": ANGLES, "hamming": BITS, "levenshtein": WORDS}.get(name, VECTORS)
    by_name = check_metric(name, sample, max_calls=2000)
    assert by_name.ok, str(by_name)
    if name != "levenshtein":  # the object takes code points; the name takes the words too
        assert by_name.counts == check_metric(getattr(metrics, name), sample, max_calls=2000).counts


def test_refusals_are_the_index_s():
    with pytest.raises(ValueError, match="unknown metric 'euclidian': the ready-made metrics are euclidean, "):
        check_metric("euclidian", VECTORS)
    with pytest.raises(TypeError, match="needs a distance function"):
        check_metric(3, VECTORS)
    numba = pytest.importorskip("numba")

    @numba.njit
    def wrong(a, na, b, nb, user_data):
        return a + b  # does not compile for pointers

    with pytest.raises(TypeError, match="a compiled distance function must have the signature") as caught:
        check_metric(wrong, VECTORS)
    assert "not enough arguments" not in str(caught.value)


@pytest.mark.parametrize(
    "result, accepted",
    [("1.0", False), (b"1", False), (None, False), (1, True), (True, True), (np.float32(1.0), True), (Fraction(1), True)],
    ids=repr,
)
def test_results_are_converted_as_the_index_converts_them(result, accepted):
    def constant(a, b):
        return 0 if a == b else result

    index = nearix.NearestNeighborsGNAT()
    index.set_distance_function(constant)
    index.add([1.0])
    try:
        index.add_list([[2.0], [3.0]])
        index.nearest([4.0])
        index_error = None
    except RuntimeError as e:
        index_error = e.__notes__[0]
    assert (index_error is None) == accepted
    if accepted:
        check_metric(constant, [[1.0], [2.0], [3.0]], max_calls=50)
    else:
        with pytest.raises(RuntimeError) as caught:
            check_metric(constant, [[1.0], [2.0], [3.0]], max_calls=50)
        assert str(caught.value) == index_error


class LazySample(Sequence):
    """A sample too large to convert, that counts the points read."""

    def __init__(self, length):
        self.length = length
        self.read = 0

    def __len__(self):
        return self.length

    def __getitem__(self, i):
        self.read += 1
        rng = np.random.default_rng(int(i))
        return rng.random(8)


def test_memory_follows_the_calls_made():
    sample = LazySample(10**9)
    report = check_metric(metrics.euclidean, sample, max_calls=3000)
    assert report.ok and report.calls <= 3000
    assert sample.read == 2 * report.calls


def normalised_levenshtein(a, b):
    longest = max(len(a), len(b))
    return metrics.levenshtein(a, b) / longest if longest else 0.0


@pytest.mark.parametrize(
    "f, sample",
    [
        (normalised_levenshtein, [[float(ord(c)) for c in w] for w in WORDS4]),
        (squared_euclidean, RNG.random((2000, 8))),
    ],
    ids=["normalised levenshtein", "squared euclidean"],
)
def test_finds_the_classic_non_metrics_within_the_default_budget(f, sample):
    report = check_metric(f, sample)
    assert report.counts["triangle inequality"] > 0
    assert report.calls <= 20_000


def test_finds_the_one_break_of_the_normalised_edit_distance_among_words():
    # 375 words as the benchmarks make them: one triple in about 26 million
    # (grant, graerc, maerc) breaks the triangle inequality, where two short
    # sides meet at a near neighbour of both ends.
    sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "bench"))
    from bench_words import distinct_words

    words = distinct_words(np.random.default_rng(0), 375)
    report = check_metric(normalised_levenshtein, [[float(ord(c)) for c in w] for w in words])
    assert report.calls <= 20_000
    (violation,) = report.violations["triangle inequality"]
    assert {words[violation.points[0]], words[violation.points[2]]} == {"grant", "maerc"}
    assert words[violation.points[1]] == "graerc"
