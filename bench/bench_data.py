"""Data sets, the counting Python metric and the exact oracle that every answer is checked against."""

from __future__ import annotations

import math
from dataclasses import dataclass
from pathlib import Path
from typing import Callable

import numpy as np



HERE = Path(__file__).resolve().parent
ROOT = HERE.parent

K = 10
SEED = 20240601
# (label, kind, dimension)
DATASETS = [
    ("uniform d=2", "uniform", 2),
    ("uniform d=8", "uniform", 8),
    ("uniform d=32", "uniform", 32),
    ("20 Gaussians d=16", "gaussians", 16),
]
CONFIGS = [
    ("defaults", {}),
    ("leaf 10", {"max_num_pts_per_leaf": 10}),
]
OPS = ["nearest", "nearest_k", "nearest_r"]
OP_LABELS = {"build": "build", "nearest": "nearest", "nearest_k": "nearest_k k=10", "nearest_r": "nearest_r ~10"}


# --------------------------------------------------------------------------
# The metric


def counting_distance() -> tuple[Callable[[object, object], float], Callable[[], int]]:
    """Euclidean distance through math.dist, and a function that returns the
    number of calls since it was last called."""
    calls = 0
    dist = math.dist

    def distance(a, b):
        nonlocal calls
        calls += 1
        return dist(a, b)

    def take() -> int:
        nonlocal calls
        n, calls = calls, 0
        return n

    return distance, take


# --------------------------------------------------------------------------
# Data and the exact answers


def make_data(kind: str, dim: int, n: int, num_queries: int) -> tuple[np.ndarray, np.ndarray]:
    """n points and num_queries queries drawn from one distribution, with a
    seed fixed by the data set and its size."""
    rng = np.random.default_rng([SEED, dim, n, 0 if kind == "uniform" else 1])
    total = n + num_queries
    if kind == "uniform":
        points = rng.random((total, dim))
    else:
        centres = rng.random((20, dim))
        labels = rng.integers(0, 20, size=total)
        points = centres[labels] + rng.normal(scale=0.05, size=(total, dim))
    return np.ascontiguousarray(points[:n]), np.ascontiguousarray(points[n:])


@dataclass
class Expected:
    nearest: float
    k: list[float]
    r: list[float]


def exact_answers(X: np.ndarray, lists: list[list[float]], Q: np.ndarray) -> tuple[float, list[Expected]]:
    """The radius that returns about K points (the median over the queries of
    the exact K-th nearest distance) and every query's exact answers. NumPy
    narrows the candidates; the distances themselves come from math.dist, as
    the callable's do, so that they compare equal to the last bit."""
    slack = 1 + 1e-9
    n = len(X)
    kk = min(K, n)
    tops = []
    for q in Q:
        dn = np.sqrt(((X - q) ** 2).sum(axis=1))
        bound = np.partition(dn, kk - 1)[kk - 1]
        qlist = q.tolist()
        cand = np.nonzero(dn <= bound * slack)[0]
        tops.append(sorted(math.dist(qlist, lists[i]) for i in cand)[:kk])
    radius = float(np.median([t[-1] for t in tops]))
    expected = []
    for q, top in zip(Q, tops):
        dn = np.sqrt(((X - q) ** 2).sum(axis=1))
        qlist = q.tolist()
        cand = np.nonzero(dn <= radius * slack)[0]
        within = sorted(d for d in (math.dist(qlist, lists[i]) for i in cand) if d <= radius)
        expected.append(Expected(top[0], top, within))
    return radius, expected


class Checker:
    """Compares answers with the exact ones and keeps every mismatch."""

    def __init__(self) -> None:
        self.checked = 0
        self.mismatches: list[str] = []

    def expect(self, where: str, op: str, qi: int, got: list[float], want: list[float]) -> None:
        self.checked += 1
        if got != want:
            self.mismatches.append(
                f"{where}, {op}, query {qi}: got {len(got)} distances {got[:3]}..., expected {len(want)} {want[:3]}..."
            )

    def expect_true(self, where: str, op: str, qi: int, ok: bool, what: str) -> None:
        if not ok:
            self.mismatches.append(f"{where}, {op}, query {qi}: {what}")


# --------------------------------------------------------------------------
# Timing


