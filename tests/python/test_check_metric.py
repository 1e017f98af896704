"""check_metric finds the rules a distance function breaks, with the worst
cases, within its call budget, and finds nothing on true metrics."""

import math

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
