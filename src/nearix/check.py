"""Checks that a distance function is a metric, on a sample of points.

The index is exact only under a metric: it skips whole subtrees by the
triangle inequality, finds a stored point by searching for it at distance 0,
and measures every distance one way only. A function that breaks one of these
rules gives wrong answers without any error; ``check_metric`` looks for such
breaks on points the user supplies, before they cost an answer.

The search spends a bounded number of calls (``max_calls``) in four parts:

* a full matrix of distances, both ways, over a random subset of the sample,
  which settles identity, symmetry, sign and finiteness on every pair of the
  subset and the triangle inequality on every one of its triples;
* rows: other points of the sample, for about a third of the calls, each measured
  against the whole subset, which checks it against every pair of the subset,
  as the middle of a triangle and as one of its ends; for a point whose
  distances break the rule against a few others, this finds the worst of them;
* neighbourhoods: most of the calls go to pairs of measured points that
  share a near neighbour, refining each point's few nearest known points the
  way a neighbour graph is refined; every new distance closes a triangle with
  every point both ends are known from. Where two short sides meet is where a
  function that is a metric only at large scales (a normalised edit distance,
  a squared distance) breaks;
* random triples from the whole sample, each side against the other two.

For a ``BlockMetric`` a tenth of the calls go first to its block form: a few
points as queries against a block of others, once without a cutoff and once
at a cutoff within the block's distances, compared row by row with the pair
function (which the index uses for everything but a leaf's points).
"""

from __future__ import annotations

import math
from collections.abc import Callable, Sequence
from dataclasses import dataclass, field
from typing import Any, Literal, SupportsFloat

import numpy as np
import numpy.typing as npt

from nearix._distance import as_python_distance
from nearix.metrics import BlockMetric, resolve, takes_strings

__all__ = ["MetricReport", "MetricViolationError", "Violation", "check_metric"]

Rule = Literal["identity", "symmetry", "non-negativity", "finiteness", "triangle inequality", "block form"]
RULES: tuple[Rule, ...] = (
    "identity", "symmetry", "non-negativity", "finiteness", "triangle inequality", "block form"
)

# What breaking each rule does to the index's answers.
CONSEQUENCES: dict[Rule, str] = {
    "identity": "a point is not at distance 0 from itself: `remove` may not find a stored point "
    "(it searches for it at distance 0), and a query for a stored point may not return that point first.",
    "symmetry": "the index measures each distance one way only (query or inserted point first): "
    "answers depend on that order, and the index may miss true neighbours.",
    "non-negativity": "negative distances break the bounds the tree prunes with: "
    "the index may miss true neighbours or return them out of order.",
    "finiteness": "NaN compares false with everything and infinity makes bounds NaN: "
    "the index may miss true neighbours or return them in any order.",
    "triangle inequality": "the tree skips subtrees by the triangle inequality: "
    "queries may miss true neighbours, so answers are no longer exact.",
    "block form": "the index measures a leaf's points with the block form and every other distance with the "
    "pair function: answers take the block form's distances, pruned by bounds of the pair function's, "
    "so they may be wrong, missing or out of order.",
}

# A Python function, a compiled function (numba, ctypes, a capsule), a
# ready-made metric or its name: anything set_distance_function takes.
Distance = Callable[[list[float], list[float]], SupportsFloat] | str | Any
Sample = npt.NDArray[Any] | Sequence[Sequence[float] | npt.NDArray[Any] | str]
# Random triples drawn at a time.
_TRIPLES_PER_DRAW = 1024


@dataclass(frozen=True)
class Violation:
    """One broken rule: the points involved (positions in the sample), the
    distances measured between them, and by how much the rule is broken.

    For the triangle inequality ``points`` is ``(a, b, c)`` and ``distances``
    is ``(d(a, c), d(a, b), d(b, c))``, broken by
    ``excess = d(a, c) - d(a, b) - d(b, c)``. For symmetry they are ``(a, b)``
    and ``(d(a, b), d(b, a))``; for the block form ``(a, b)`` and the pair
    function's ``d(a, b)``, the block form's, and the cutoff it was given; for
    the other rules a single distance."""

    rule: Rule
    points: tuple[int, ...]
    distances: tuple[float, ...]
    excess: float

    def __str__(self) -> str:
        p = [f"p[{i}]" for i in self.points]
        d = [_number(x) for x in self.distances]
        if self.rule == "triangle inequality":
            a, b, c = p
            return f"d({a}, {c}) = {d[0]} > d({a}, {b}) + d({b}, {c}) = {d[1]} + {d[2]} (by {_number(self.excess)})"
        if self.rule == "symmetry":
            a, b = p
            return f"d({a}, {b}) = {d[0]} but d({b}, {a}) = {d[1]}"
        if self.rule == "identity":
            return f"d({p[0]}, {p[0]}) = {d[0]}"
        if self.rule == "block form":
            a, b = p
            return f"d({a}, {b}) = {d[0]} but the block form gives {d[1]} (cutoff {d[2]})"
        return f"d({', '.join(p)}) = {d[0]}"


@dataclass
class MetricReport:
    """What ``check_metric`` found.

    ``violations`` holds, for each rule broken, the worst cases found (worst
    first, at most ``max_examples``); ``counts`` how many cases broke each rule
    and ``checked`` how many were tested. ``calls`` is the number of calls made
    to the distance function. ``ok`` is true when no rule was found broken:
    a check on a sample cannot prove a function is a metric, only find where
    it is not."""

    points: int
    calls: int
    rtol: float
    atol: float
    checked: dict[Rule, int] = field(default_factory=lambda: dict.fromkeys(RULES, 0))
    counts: dict[Rule, int] = field(default_factory=lambda: dict.fromkeys(RULES, 0))
    violations: dict[Rule, list[Violation]] = field(default_factory=dict)

    @property
    def ok(self) -> bool:
        return not any(self.counts.values())

    def consequences(self) -> dict[Rule, str]:
        """What each broken rule means for the index's answers."""
        return {rule: CONSEQUENCES[rule] for rule in RULES if self.counts[rule]}

    def __str__(self) -> str:
        head = f"check_metric: {self.points} points, {self.calls} distance calls"
        if self.ok:
            block = self.checked["block form"]
            return (
                f"{head}: no violation found (identity on {self.checked['identity']} points, "
                f"symmetry on {self.checked['symmetry']} pairs, sign and finiteness of "
                f"{self.checked['finiteness']} distances, the triangle inequality on "
                f"{self.checked['triangle inequality']} triples"
                + (f", the block form on {block} rows" if block else "")
                + ")."
            )
        lines = [f"{head}: violations found."]
        for rule in RULES:
            if not self.counts[rule]:
                continue
            lines.append(f"{rule}: {self.counts[rule]} of {self.checked[rule]} {_plural(rule)} checked")
            lines.extend(f"    {v}" for v in self.violations.get(rule, []))
            lines.append(f"  means: {CONSEQUENCES[rule]}")
        return "\n".join(lines)


class MetricViolationError(ValueError):
    """Raised by ``check_metric(..., raise_on_violation=True)``; ``report``
    is the full report."""

    def __init__(self, report: MetricReport) -> None:
        super().__init__(str(report))
        self.report = report


def check_metric(
    f: Distance,
    sample: Sample,
    *,
    max_calls: int = 20_000,
    rtol: float = 1e-9,
    atol: float = 1e-12,
    max_examples: int = 5,
    seed: int | None = 0,
    raise_on_violation: bool = False,
) -> MetricReport:
    """Test the distance function ``f`` on the points of ``sample`` and report
    where it is not a metric.

    ``f`` is anything ``set_distance_function`` takes, or a ready-made
    metric's name (``"euclidean"``): a Python function is called as the index
    calls it, ``f(a, b)`` with two new lists of floats, and its result is
    converted as the index converts it; a compiled function (numba ``cfunc``
    or ``njit``, ctypes, a capsule or ``LowLevelCallable``) is called with
    the coordinates as the index passes them. ``sample`` is a 2-D array (one
    point per row) or a sequence of points, which may differ in length (under
    ``levenshtein`` and ``hamming`` a ``str`` stands for its code points);
    its points are converted only as the calls need them.

    Checked: identity (``f(a, a) == 0``), symmetry, non-negativity,
    finite results and the triangle inequality, on a full distance matrix of
    a subset of the sample, on adversarially chosen triples (every other
    point measured against the whole subset, then the triangles around each
    point's nearest neighbours) and
    on random triples; at most ``max_calls`` calls in all (with the default,
    every point of a sample of up to about 850 is measured against the
    subset, and most calls go to pairs of points with a near neighbour in
    common). A rule counts as broken only
    by more than ``atol + rtol * scale``, where ``scale`` is the size of the
    distances compared, so that rounding is not reported. For a
    ``BlockMetric``, a tenth of the calls compare its block form with its pair
    function (rule ``"block form"``): every row must read the pair's distance
    exactly, or ``inf`` where that is beyond the cutoff given; no tolerance.

    Returns a ``MetricReport`` (its ``str`` is a readable summary). Raises
    ``MetricViolationError`` (a ``ValueError``) carrying the report when
    ``raise_on_violation`` is true and a rule is broken; ``TypeError`` when
    ``f`` is not a distance function, or what ``set_distance_function``
    raises for one it refuses; ``ValueError`` for an unknown metric name;
    ``RuntimeError`` when ``f`` returns what the index does not take as a
    number (a str); ``ValueError`` for a sample of fewer than two
    points or a ``max_calls`` too small to compare two points; and whatever
    ``f`` raises.
    """
    distance = as_python_distance(f)
    points = _Sample(sample, strings=takes_strings(resolve(f)))
    n = len(points)
    if n < 2:
        raise ValueError(f"check_metric needs a sample of at least 2 points, got {n}.")
    if max_calls < 4:
        raise ValueError(f"max_calls must be at least 4 (two points both ways and each with itself), got {max_calls}.")
    block = f if isinstance(f, BlockMetric) else None
    # Each row of the block form's check costs a pair call and two block rows.
    block_rows = max_calls // 10 // 3 if block is not None else 0
    checker = _Checker(
        distance, points, max_calls - 3 * block_rows, rtol, atol, max_examples, np.random.default_rng(seed)
    )
    report = checker.run()
    if block is not None and block_rows:
        checker.check_block_form(block, block_rows)
        checker.select_worst()
    if raise_on_violation and not report.ok:
        raise MetricViolationError(report)
    return report


class _Checker:
    def __init__(
        self,
        f: Callable[[list[float], list[float]], float],
        points: _Sample,
        max_calls: int,
        rtol: float,
        atol: float,
        max_examples: int,
        rng: np.random.Generator,
    ) -> None:
        self.f = f
        self.points = points
        self.max_calls = max_calls
        self.rtol = rtol
        self.atol = atol
        self.max_examples = max_examples
        self.rng = rng
        self.report = MetricReport(points=len(points), calls=0, rtol=rtol, atol=atol)
        self.found: dict[Rule, list[Violation]] = {rule: [] for rule in RULES}
        self.cache: dict[tuple[int, int], float] = {}
        self.subset: npt.NDArray[np.intp] = np.arange(0)

    def run(self) -> MetricReport:
        n = len(self.points)
        # A smaller subset leaves more calls for rows, so more of the sample
        # is measured: m * m + (n - m) * m calls cover n points.
        m = max(2, min(n, math.isqrt(self.max_calls // 256)))
        subset = np.sort(self.rng.choice(n, size=m, replace=False)) if m < n else np.arange(n)
        self.subset = subset
        matrix = self.distance_matrix(subset)
        for b in range(m):
            self.check_triangles(matrix, matrix[:, b : b + 1], matrix[b : b + 1, :], subset[:, None], subset[b], subset)
        rest = self.others(subset)
        if len(rest):
            # Identity is one call a point: as much of the rest as a tenth of
            # the calls allow.
            for i in rest[: self.max_calls // 10]:
                self.distance(int(i), int(i))
            rows = self.rows(matrix, subset, rest, reserve=self.max_calls - self.max_calls * 7 // 20)
            self.neighbourhoods(matrix, rows, until=self.max_calls - self.max_calls // 50)
            self.random_triples(set(subset.tolist()))
        self.select_worst()
        return self.report

    def select_worst(self) -> None:
        for rule in RULES:
            worst = _worst_distinct(self.found[rule], self.max_examples)
            if worst:
                self.report.violations[rule] = worst

    def others(self, subset: npt.NDArray[np.intp]) -> npt.NDArray[np.intp]:
        """Points outside the subset in random order, as many as the calls
        could measure (each costs at least one), not the whole sample."""
        n = len(self.points)
        wanted = min(n, len(subset) + self.max_calls)
        drawn = self.rng.choice(n, size=wanted, replace=False) if wanted < n else self.rng.permutation(n)
        return drawn[~np.isin(drawn, subset)]

    # --- measuring ----------------------------------------------------------

    def distance(self, i: int, j: int) -> float:
        """d(p[i], p[j]), measured once and checked for sign and finiteness
        (and, for i == j, identity; once both ways are known, symmetry)."""
        key = (i, j)
        if key in self.cache:
            return self.cache[key]
        value = self.f(self.points.point(i), self.points.point(j))
        self.report.calls += 1
        self.cache[key] = value
        self.check_value(i, j, value)
        earlier = self.cache.get((j, i))
        if i != j and earlier is not None:
            self.check_symmetry(j, i, earlier, value)
        return value

    def check_value(self, i: int, j: int, value: float) -> None:
        pair = (i,) if i == j else (i, j)
        self.tally("finiteness", not math.isfinite(value), pair, (value,), math.inf)
        if math.isnan(value):
            return
        self.tally("non-negativity", value < -self.atol, pair, (value,), -value)
        if i == j:
            self.tally("identity", abs(value) > self.atol, pair, (value,), abs(value))

    def check_symmetry(self, a: int, b: int, ab: float, ba: float) -> None:
        """Once both directions of a pair are measured, d(a, b) first."""
        if not (math.isfinite(ab) and math.isfinite(ba)):
            return
        gap = abs(ab - ba)
        self.tally("symmetry", gap > self.atol + self.rtol * max(abs(ab), abs(ba)), (a, b), (ab, ba), gap)

    def tally(
        self, rule: Rule, broken: bool, points: tuple[int, ...], distances: tuple[float, ...], excess: float
    ) -> None:
        self.report.checked[rule] += 1
        if broken:
            self.report.counts[rule] += 1
            self.keep(Violation(rule, points, distances, excess))

    def keep(self, violation: Violation) -> None:
        found = self.found[violation.rule]
        found.append(violation)
        # Bounded memory: trim to the worst few once the list grows.
        if len(found) > 4 * self.max_examples + 16:
            found[:] = _worst_distinct(found, self.max_examples)

    def distance_matrix(self, subset: npt.NDArray[np.intp]) -> npt.NDArray[np.float64]:
        m = len(subset)
        matrix = np.empty((m, m))
        for a in range(m):
            for c in range(m):
                matrix[a, c] = self.distance(int(subset[a]), int(subset[c]))
        return matrix

    def row(self, x: int, subset: npt.NDArray[np.intp]) -> npt.NDArray[np.float64]:
        return np.array([self.distance(x, int(s)) for s in subset])

    # --- the block form ---------------------------------------------------------

    def check_block_form(self, metric: BlockMetric, rows: int) -> None:
        """A few points as queries, each against a block of others, compared
        with the pair function row by row: without a cutoff every row must
        read the pair's distance exactly (NaN where it is NaN); at a cutoff
        (the block's median distance), a row may read inf instead where the
        pair's distance is greater."""
        n = len(self.points)
        queries = min(8, n, rows)
        per_query = max(1, rows // queries)
        order = self.rng.permutation(n)
        for q in order[:queries].tolist():
            others = [int(j) for j in order[queries : queries + per_query]] or [q]
            pair = [self.distance(q, j) for j in others]
            block_points = [self.points.point(j) for j in others]
            finite = sorted(d for d in pair if math.isfinite(d))
            cutoffs = [math.inf] + ([finite[len(finite) // 2]] if finite else [])
            for cutoff in cutoffs:
                measured = metric.distances(self.points.point(q), block_points, cutoff)
                self.report.calls += len(others)
                for j, exact, got in zip(others, pair, measured):
                    self.check_block_row(q, j, exact, got, cutoff)

    def check_block_row(self, q: int, j: int, exact: float, got: float, cutoff: float) -> None:
        same = got == exact or (math.isnan(got) and math.isnan(exact))
        beyond = got == math.inf and exact > cutoff
        excess = abs(got - exact) if math.isfinite(got) and math.isfinite(exact) else math.inf
        self.tally("block form", not (same or beyond), (q, j), (exact, got, cutoff), excess)

    # --- the triangle inequality ----------------------------------------------

    def check_triangles(self, ac: Any, ab: Any, bc: Any, a: Any, b: Any, c: Any) -> None:
        """d(a, c) <= d(a, b) + d(b, c) for every triple of the broadcast
        arrays of distances and positions, skipping repeated points and
        non-finite distances."""
        ac, ab, bc, a, b, c = np.broadcast_arrays(
            np.asarray(ac, dtype=np.float64),
            np.asarray(ab, dtype=np.float64),
            np.asarray(bc, dtype=np.float64),
            np.asarray(a),
            np.asarray(b),
            np.asarray(c),
        )
        with np.errstate(invalid="ignore", over="ignore"):
            valid = np.isfinite(ac) & np.isfinite(ab) & np.isfinite(bc) & (a != b) & (b != c) & (a != c)
            excess = np.where(valid, ac - ab - bc, -np.inf)
            limit = self.atol + self.rtol * np.maximum(np.abs(ac), np.abs(ab) + np.abs(bc))
        checked = int(valid.sum())
        self.report.checked["triangle inequality"] += checked
        broken = valid & (excess > limit)
        count = int(broken.sum())
        if not count:
            return
        self.report.counts["triangle inequality"] += count
        where = np.flatnonzero(broken)
        for k in where[np.argsort(-excess.ravel()[where])[: self.max_examples]]:
            self.keep(
                Violation(
                    "triangle inequality",
                    (int(a.flat[k]), int(b.flat[k]), int(c.flat[k])),
                    (float(ac.flat[k]), float(ab.flat[k]), float(bc.flat[k])),
                    float(excess.flat[k]),
                )
            )

    def check_all_orientations(self, x: Any, y: Any, z: Any, xy: Any, yz: Any, xz: Any) -> None:
        """The three inequalities of the triangles (x, y, z), each side
        against the other two (distances taken as measured, one way)."""
        self.check_triangles(xz, xy, yz, x, y, z)
        self.check_triangles(xy, xz, yz, x, z, y)
        self.check_triangles(yz, xy, xz, y, x, z)

    def rows(
        self, matrix: npt.NDArray[np.float64], subset: npt.NDArray[np.intp], rest: npt.NDArray[np.intp], reserve: int
    ) -> dict[int, npt.NDArray[np.float64]]:
        """Points of the rest measured against the whole subset: each row of
        m calls checks the point against all m * m pairs of the subset, as
        the middle of the triangle and as one of its ends."""
        m = len(subset)
        rows: dict[int, npt.NDArray[np.float64]] = {}
        for x in rest:
            if self.report.calls + m > self.max_calls - reserve:
                break
            row = self.row(int(x), subset)
            rows[int(x)] = row
            self.check_triangles(matrix, row[:, None], row[None, :], subset[:, None], x, subset)
            self.check_triangles(row[None, :], row[:, None], matrix, x, subset[:, None], subset)
        return rows

    def neighbourhoods(
        self, matrix: npt.NDArray[np.float64], rows: dict[int, npt.NDArray[np.float64]], until: int
    ) -> None:
        """Triangles around the nearest pairs: a function that is a metric
        at large scales breaks, if anywhere, where two short sides meet, so
        the calls go to pairs of points that share a near neighbour (each
        point's few nearest known points, and the points that count it among
        theirs), the way a neighbour graph is refined. Each new distance
        closes a triangle with every point both ends are known from; the
        graph is refined until the calls reach ``until``."""
        subset = self.subset.tolist()
        known: dict[int, dict[int, float]] = {}

        def learn(x: int, y: int, d: float) -> None:
            known.setdefault(x, {})[y] = d
            known.setdefault(y, {})[x] = d

        for i, s in enumerate(subset):
            for j in range(i + 1, len(subset)):
                learn(s, subset[j], float(matrix[i, j]))
        for x, row in rows.items():
            for s, d in zip(subset, row.tolist()):
                learn(x, s, d)
        points = list(known)
        size = _NEIGHBOURS
        nearest = {x: _nearest_known(known[x], size) for x in points}
        while size < len(points):
            reverse: dict[int, list[int]] = {x: [] for x in points}
            for x in points:
                for y in nearest[x]:
                    reverse[y].append(x)
            updated = False
            for b in self.rng.permutation(len(points)).tolist():
                centre = points[b]
                others = reverse[centre]
                if len(others) > size:
                    others = [others[i] for i in self.rng.choice(len(others), size=size, replace=False).tolist()]
                around = list(dict.fromkeys(nearest[centre] + others))
                for i, a in enumerate(around):
                    for c in around[i + 1 :]:
                        if c in known[a]:
                            continue
                        if self.report.calls >= until:
                            return
                        ac = self.distance(a, c)
                        self.close_triangles(known, a, c, ac)
                        learn(a, c, ac)
                        updated |= _offer(nearest[a], known[a], c, size)
                        updated |= _offer(nearest[c], known[c], a, size)
            if not updated:
                # The graph settled: widen every point's neighbourhood.
                size += 2
                nearest = {x: _nearest_known(known[x], size) for x in points}

    def close_triangles(self, known: dict[int, dict[int, float]], a: int, c: int, ac: float) -> None:
        """The triangles a new distance d(a, c) closes with every point whose
        distances to both a and c are known."""
        both = list(known[a].keys() & known[c].keys())
        if len(both) <= _FEW_TRIANGLES:
            # NumPy's cost per call is more than a few triangles' in Python.
            for b in both:
                ab, bc = known[a][b], known[c][b]
                self.check_triangle(a, b, c, ac, ab, bc)
                self.check_triangle(a, c, b, ab, ac, bc)
                self.check_triangle(b, a, c, bc, ab, ac)
            return
        sides_a = np.array([known[a][b] for b in both])
        sides_c = np.array([known[c][b] for b in both])
        self.check_all_orientations(a, np.array(both), c, sides_a, sides_c, ac)

    def random_triples(self, subset: set[int]) -> None:
        """Triples with at least one point outside the subset (the matrix
        covered the others), until the calls run out."""
        n = len(self.points)
        # Each triple costs up to three calls; on a small sample all pairs may
        # be known already, and then no triple is worth drawing again.
        while True:
            # Drawn a block at a time, so memory follows the calls made.
            for a, b, c in self.rng.integers(0, n, size=(_TRIPLES_PER_DRAW, 3)).tolist():
                if self.max_calls - self.report.calls < 3 or len(self.cache) >= n * n:
                    return
                if a == b or b == c or a == c or (a in subset and b in subset and c in subset):
                    continue
                ab, bc, ac = self.distance(a, b), self.distance(b, c), self.distance(a, c)
                for x, y, z, xz, xy, yz in ((a, b, c, ac, ab, bc), (a, c, b, ab, ac, bc), (b, a, c, bc, ab, ac)):
                    self.check_triangle(x, y, z, xz, xy, yz)

    def check_triangle(self, a: int, b: int, c: int, ac: float, ab: float, bc: float) -> None:
        """One triple, without NumPy's per-call cost."""
        if not (math.isfinite(ac) and math.isfinite(ab) and math.isfinite(bc)):
            return
        excess = ac - ab - bc
        broken = excess > self.atol + self.rtol * max(abs(ac), abs(ab) + abs(bc))
        self.tally("triangle inequality", broken, (a, b, c), (ac, ab, bc), excess)


# The neighbours a point starts with in the neighbourhood search.
_NEIGHBOURS = 3
# Up to this many triangles a new distance closes are checked one by one.
_FEW_TRIANGLES = 32


def _nearest_known(distances: dict[int, float], size: int) -> list[int]:
    """The ``size`` points nearest by the known finite distances."""
    finite = [(d, y) for y, d in distances.items() if math.isfinite(d)]
    return [y for _, y in sorted(finite)[:size]]


def _offer(nearest: list[int], distances: dict[int, float], candidate: int, size: int) -> bool:
    """Puts ``candidate`` among the nearest when it is nearer than the
    farthest of them; whether it did."""
    d = distances[candidate]
    if not math.isfinite(d) or candidate in nearest:
        return False
    if len(nearest) >= size and d >= distances[nearest[-1]]:
        return False
    nearest.append(candidate)
    nearest.sort(key=distances.__getitem__)
    del nearest[size:]
    return True


def _worst_first(violation: Violation) -> float:
    return -violation.excess


def _worst_distinct(found: list[Violation], count: int) -> list[Violation]:
    """The worst ``count`` cases, one per pair of points compared: the many
    third points that break one long side say no more than the worst of them."""
    chosen: dict[frozenset[int], Violation] = {}
    for violation in sorted(found, key=_worst_first):
        key = frozenset((violation.points[0], violation.points[-1]))
        if key not in chosen:
            chosen[key] = violation
            if len(chosen) == count:
                break
    return list(chosen.values())


class _Sample:
    """The sample's points, each made into a new list of floats when a call
    needs it (as the index makes two for every call), so that checking a
    large sample costs memory for the calls made, not for the sample."""

    def __init__(self, sample: Sample, strings: bool) -> None:
        if isinstance(sample, np.ndarray) and sample.ndim != 2:
            raise ValueError(f"sample must be a 2-D array (one point per row), got {sample.ndim} dimension(s).")
        self.sample = sample
        self.strings = strings

    def __len__(self) -> int:
        return len(self.sample)

    def point(self, i: int) -> list[float]:
        p = self.sample[i]
        if isinstance(p, np.ndarray):
            return np.asarray(p, dtype=np.float64).tolist()  # type: ignore[no-any-return]
        if self.strings and isinstance(p, str):
            return [float(ord(ch)) for ch in p]
        return [float(x) for x in p]


def _number(x: float) -> str:
    return f"{x:.6g}"


def _plural(rule: Rule) -> str:
    return {
        "identity": "points",
        "symmetry": "pairs",
        "non-negativity": "distances",
        "finiteness": "distances",
        "triangle inequality": "triples",
        "block form": "rows",
    }[rule]
