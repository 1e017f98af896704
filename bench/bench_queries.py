"""Build and query benchmark of _nearix under a Python metric.

Every system gets the same data and the same Python callable: Euclidean
distance through math.dist, wrapped to count its calls. Measured in one run:

- _nearix's NearestNeighborsGNAT with its defaults and with
  max_num_pts_per_leaf=10;
- brute force: the callable over pre-built lists, N calls per query;
- scikit-learn's BallTree with the callable as its metric (BallTree hands the
  metric NumPy rows; they are passed on as lists, which is the faster way);
- two floors for each of _nearix's measurements: the callable alone, called
  as many times as _nearix called it, in a loop run by C (map over two
  argument lists drained by a zero-length deque), first on pre-built lists,
  then on two fresh lists per call, each built by list() from a pre-built
  tuple of the point's floats.

Every answer of every system is checked against an exact brute force; a
mismatch is reported and the run exits with status 1. The results go to the
terminal, to a markdown table and to a PNG plot in bench/results/.
bench/README.md explains every figure.

    python bench/bench_queries.py            # the full run (about seven minutes)
    python bench/bench_queries.py --quick    # a smoke run of under a minute
"""

from __future__ import annotations

import argparse
import collections
import ctypes
import datetime
import gc
import heapq
import itertools
import json
import math
import os
import platform
import subprocess
import sys
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import Callable

import numpy as np

from _nearix import NearestNeighborsGNAT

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


@dataclass
class Timing:
    items: int  # queries timed (or points, for a build)
    calls: int
    seconds: float
    found: int = 0  # points returned in total (nearest_r)

    @property
    def us(self) -> float:
        return self.seconds / self.items * 1e6

    @property
    def calls_per_item(self) -> float:
        return self.calls / self.items


def clock(work: Callable[[], object]) -> float:
    gc.collect()
    t0 = time.perf_counter()
    work()
    return time.perf_counter() - t0


def timed_batches(run: Callable[[list], list], queries: list, take: Callable[[], int], budget: int, first: int):
    """Times run() over the first `first` queries, then over the rest when
    all of them would stay within `budget` calls at the rate of the first
    ones. Returns the timing, the answers of the timed queries, and a function
    that runs those queries again."""
    first = min(first, len(queries))
    take()
    gc.collect()
    t0 = time.perf_counter()
    answers = run(queries[:first])
    seconds = time.perf_counter() - t0
    calls = take()
    timed = queries[:first]
    if first < len(queries) and calls * len(queries) <= budget * first:
        gc.collect()
        t0 = time.perf_counter()
        answers += run(queries[first:])
        seconds += time.perf_counter() - t0
        calls += take()
        timed = queries
    return Timing(len(answers), calls, seconds), answers, lambda: run(timed)


def rounds_for(seconds: float, spend: float) -> int:
    """Rounds of a measurement whose first round took `seconds`: as many as
    fit in `spend` seconds, from one to five."""
    return max(1, min(5, int(spend / max(seconds, 1e-9))))


def shortest_of_rounds(first: float, again: Callable[[], object], spend: float) -> float:
    """The shortest of a first timing and of repeats of it, as many as fit."""
    times = [first]
    for _ in range(rounds_for(first, spend) - 1):
        times.append(clock(again))
    return min(times)


@dataclass
class Floors:
    prebuilt: float  # seconds, scaled to _nearix's calls
    fresh: float
    sampled: bool  # measured on another number of calls and scaled
    rounds: int = 1


def against_floors(
    timing: Timing, again: Callable[[], object], f: Callable, take: Callable[[], int],
    firsts: list, seconds: list, firsts_t: list, seconds_t: list, args,
) -> Floors:
    """The two floors of one of _nearix's measurements: the callable alone,
    timing.calls times, over pairs taken in turn from (firsts, seconds): once
    on those pre-built lists, once on two fresh lists per call built from the
    matching tuples. A floor is measured on at least args.floor_least and at
    most args.floor_cap calls and scaled to timing.calls. _nearix and the
    floors are then measured again in turn, as many rounds as fit in
    args.spend seconds (five at most), and each keeps its shortest time;
    timing.seconds is updated."""
    calls = timing.calls
    m = max(args.floor_least, min(calls, args.floor_cap))
    a = list(itertools.islice(itertools.cycle(firsts), m))
    b = list(itertools.islice(itertools.cycle(seconds), m))
    at = list(itertools.islice(itertools.cycle(firsts_t), m))
    bt = list(itertools.islice(itertools.cycle(seconds_t), m))
    drain = collections.deque

    def prebuilt():
        drain(map(f, a, b), maxlen=0)

    def fresh():
        drain(map(f, map(list, at), map(list, bt)), maxlen=0)

    own, pre, new = [timing.seconds], [clock(prebuilt)], [clock(fresh)]
    rounds = rounds_for(own[0] + pre[0] + new[0], args.spend)
    for _ in range(rounds - 1):
        own.append(clock(again))
        pre.append(clock(prebuilt))
        new.append(clock(fresh))
    take()
    timing.seconds = min(own)
    scale = calls / m
    return Floors(min(pre) * scale, min(new) * scale, m != calls, rounds)


class FloorLoops:
    """The callable alone over pairs taken in turn from (firsts, seconds):
    on those pre-built lists, and on two fresh lists per call built by list()
    from the matching tuples. Each loop is run by C: map over two argument
    lists, drained by a zero-length deque."""

    def __init__(self, f: Callable, firsts: list, seconds: list, firsts_t: list, seconds_t: list, calls: int,
                 offset: int = 0) -> None:
        def turn(items, start):
            return list(itertools.islice(itertools.cycle(items), start, start + calls))

        self.f = f
        self.a, self.b = turn(firsts, 0), turn(seconds, offset)
        self.at, self.bt = turn(firsts_t, 0), turn(seconds_t, offset)

    def prebuilt(self) -> None:
        collections.deque(map(self.f, self.a, self.b), maxlen=0)

    def fresh(self) -> None:
        collections.deque(map(self.f, map(list, self.at), map(list, self.bt)), maxlen=0)


def time_queries_against_floors(
    op: Callable, f: Callable, qids: list, qrows: list, qlists: list, qtuples: list, lists: list, tuples: list,
    take: Callable[[], int], args,
) -> tuple[Timing, Floors, list]:
    """Times _nearix over the queries one by one and, after every stretch of
    about args.chunk_calls calls, the two floors for exactly the calls of that
    stretch (at most args.floor_cap of them, then scaled), so that _nearix
    and its floors share the machine's state of the moment. The first
    args.first_queries queries are always timed; the rest only when all of
    them would stay within args.budget calls at the rate of the first ones.
    Rounds are repeated while they fit in args.spend seconds (five at most),
    each stretch keeping its shortest times. Returns the timing, the floors
    and the answers of the timed queries (from the first round)."""
    answers = []
    stretches = []  # [query ids, calls, [own times], [pre-built], [fresh]]
    offset = 0

    def floors_for(ids, calls):
        nonlocal offset
        m = min(calls, args.floor_cap)
        loops = FloorLoops(f, [qlists[i] for i in ids], lists, [qtuples[i] for i in ids], tuples, m, offset)
        offset = (offset + m) % len(lists)
        scale = calls / m
        pre = clock(loops.prebuilt) * scale
        new = clock(loops.fresh) * scale
        take()
        return pre, new

    limit = len(qids)
    take()
    i = 0
    while i < limit:
        ids, own, calls = [], 0.0, 0
        while i < limit and calls < args.chunk_calls:
            qi = qids[i]
            t0 = time.perf_counter()
            ans = op(qrows[qi])
            own += time.perf_counter() - t0
            calls += take()
            answers.append((qi, ans))
            ids.append(qi)
            i += 1
            if i == min(args.first_queries, limit):
                break
        pre, new = floors_for(ids, calls)
        stretches.append([ids, calls, [own], [pre], [new]])
        if i == min(args.first_queries, limit) and i < limit:
            made = sum(st[1] for st in stretches)
            if made * len(qids) > args.budget * i:
                limit = i
    first_round = sum(st[2][0] + st[3][0] + st[4][0] for st in stretches)
    rounds = rounds_for(first_round, args.spend)
    for _ in range(rounds - 1):
        for st in stretches:
            t0 = time.perf_counter()
            for qi in st[0]:
                op(qrows[qi])
            st[2].append(time.perf_counter() - t0)
            take()
            pre, new = floors_for(st[0], st[1])
            st[3].append(pre)
            st[4].append(new)
    timing = Timing(len(answers), sum(st[1] for st in stretches), sum(min(st[2]) for st in stretches))
    floors = Floors(sum(min(st[3]) for st in stretches), sum(min(st[4]) for st in stretches),
                    any(st[1] > args.floor_cap for st in stretches), rounds)
    return timing, floors, answers


# --------------------------------------------------------------------------
# Results


@dataclass
class Row:
    dataset: str
    n: int
    op: str  # build, nearest, nearest_k, nearest_r
    config: str
    nearix: Timing
    floors: Floors
    brute: Timing | None
    balltree: Timing | None


@dataclass
class Results:
    rows: list[Row] = field(default_factory=list)
    radii: dict = field(default_factory=dict)  # (dataset, n) -> radius
    memory: dict | None = None
    order: list = field(default_factory=list)  # access_order()


# --------------------------------------------------------------------------
# The systems


def bench_dataset(label, kind, dim, n, args, checker: Checker, results: Results, log) -> None:
    from sklearn.neighbors import BallTree

    X, Q = make_data(kind, dim, n, args.queries)
    lists = X.tolist()
    tuples = [tuple(p) for p in lists]
    qrows = list(Q)
    qlists = Q.tolist()
    qtuples = [tuple(q) for q in qlists]
    radius, expected = exact_answers(X, lists, Q)
    results.radii[(label, n)] = radius
    where = f"{label}, N={n}"
    f, take = counting_distance()
    data_order = lists[::-1]  # second arguments of the build floors
    data_order_t = tuples[::-1]

    def check_points(system, op, qi, qlist, idxs, arrays):
        checker.expect(system, op, qi, [math.dist(qlist, a.tolist()) for a in arrays],
                       expected[qi].k if op == "nearest_k" else expected[qi].r)
        checker.expect_true(system, op, qi, all(np.array_equal(X[i], a) for i, a in zip(idxs, arrays)),
                            "a returned number does not name the returned point")

    # ---- brute force: N calls per query over pre-built lists. The distances
    # are computed once per query and each operation's selection is timed on
    # its own; an operation's time is the distances' plus its selection's.
    def brute(queries_idx):
        out = []
        for qi in queries_idx:
            q = qlists[qi]
            t0 = time.perf_counter()
            ds = list(map(f, itertools.repeat(q, n), lists))
            t1 = time.perf_counter()
            best = ds.index(min(ds))
            t2 = time.perf_counter()
            top = heapq.nsmallest(K, range(n), key=ds.__getitem__)
            t3 = time.perf_counter()
            within = sorted((i for i in range(n) if ds[i] <= radius), key=ds.__getitem__)
            t4 = time.perf_counter()
            out.append((qi, t1 - t0, (t2 - t1, t3 - t2, t4 - t3), best, top, within))
        return out

    first = min(args.first_queries, len(qrows))
    take()
    gc.collect()
    answers = brute(range(first))
    calls = take()
    if first < len(qrows) and calls * len(qrows) <= args.budget * first:
        gc.collect()
        answers += brute(range(first, len(qrows)))
        calls += take()
    brute_timing = {}
    for j, op in enumerate(OPS):
        secs = sum(a[1] + a[2][j] for a in answers)
        found = sum(len(a[5]) for a in answers) if op == "nearest_r" else 0
        brute_timing[op] = Timing(len(answers), calls, secs, found)
    for qi, _, _, best, top, within in answers:
        q = qlists[qi]
        checker.expect("brute force " + where, "nearest", qi, [math.dist(q, lists[best])], [expected[qi].nearest])
        checker.expect("brute force " + where, "nearest_k", qi, [math.dist(q, lists[i]) for i in top], expected[qi].k)
        checker.expect("brute force " + where, "nearest_r", qi, [math.dist(q, lists[i]) for i in within],
                       expected[qi].r)
    log(f"  brute force: {brute_timing['nearest'].items} queries timed, "
        f"{brute_timing['nearest'].us / 1e3:.1f} ms per query")

    # ---- scikit-learn's BallTree with the same callable as its metric.
    tolist = np.ndarray.tolist

    def bt_metric(a, b):
        return f(tolist(a), tolist(b))

    take()
    gc.collect()
    t0 = time.perf_counter()
    tree = BallTree(X, metric=bt_metric)
    bt_build = Timing(n, take(), time.perf_counter() - t0)
    bt_timing = {}
    qidx = list(range(len(qrows)))
    runs = {
        "nearest": lambda ids: list(zip(ids, tree.query(Q[ids], k=1)[0][:, 0].tolist())),
        "nearest_k": lambda ids: list(zip(ids, tree.query(Q[ids], k=min(K, n))[0].tolist())),
        "nearest_r": lambda ids: list(zip(ids, (d.tolist() for d in tree.query_radius(
            Q[ids], r=radius, return_distance=True, sort_results=True)[1]))),
    }
    for op in OPS:
        timing, answers, again = timed_batches(runs[op], qidx, take, args.budget, args.first_queries)
        timing.seconds = shortest_of_rounds(timing.seconds, again, args.spend)
        take()
        bt_timing[op] = timing
        for qi, got in answers:
            if op == "nearest":
                checker.expect("ball tree " + where, op, qi, [got], [expected[qi].nearest])
            else:
                if op == "nearest_r":
                    timing.found += len(got)
                checker.expect("ball tree " + where, op, qi, got, expected[qi].k if op == "nearest_k" else expected[qi].r)
    log(f"  ball tree: built with {bt_build.calls_per_item:.1f} calls per point; "
        f"nearest_k {bt_timing['nearest_k'].calls_per_item:.0f} calls per query "
        f"({bt_timing['nearest_k'].items} queries timed)")

    # ---- _nearix, both configurations.
    for config, kwargs in CONFIGS:
        system = f"_nearix ({config}) {where}"
        index = NearestNeighborsGNAT(**kwargs)
        index.set_seed(1)
        index.set_distance_function(f)
        take()
        gc.collect()
        t0 = time.perf_counter()
        index.add_list(X)
        build = Timing(n, take(), time.perf_counter() - t0)

        def rebuild():
            again = NearestNeighborsGNAT(**kwargs)
            again.set_seed(1)
            again.set_distance_function(f)
            again.add_list(X)

        floors = against_floors(build, rebuild, f, take, lists, data_order, tuples, data_order_t, args)
        results.rows.append(Row(label, n, "build", config, build, floors, None, bt_build))
        log(f"  _nearix ({config}): built with {build.calls_per_item:.1f} calls per point in {build.seconds:.2f} s, "
            f"{build.seconds / floors.fresh:.2f} x the fresh-lists floor")

        calls_of = {
            "nearest": index.nearest,
            "nearest_k": lambda q: index.nearest_k(q, K),
            "nearest_r": lambda q: index.nearest_r(q, radius),
        }
        for op in OPS:
            timing, floors, answers = time_queries_against_floors(calls_of[op], f, qidx, qrows, qlists, qtuples,
                                                                  lists, tuples, take, args)
            for qi, ans in answers:
                if op == "nearest":
                    i, a = ans
                    checker.expect(system, op, qi, [math.dist(qlists[qi], a.tolist())], [expected[qi].nearest])
                    checker.expect_true(system, op, qi, bool(np.array_equal(X[i], a)),
                                        "the returned number does not name the returned point")
                else:
                    idxs, arrays = ans
                    if op == "nearest_r":
                        timing.found += len(arrays)
                    check_points(system, op, qi, qlists[qi], idxs, arrays)
            results.rows.append(Row(label, n, op, config, timing, floors, brute_timing[op], bt_timing[op]))
            log(f"  _nearix ({config}) {op}: {timing.calls_per_item:.0f} calls, {timing.us:.0f} us per query, "
                f"{timing.seconds / floors.fresh:.2f} x fresh floor, {timing.seconds / floors.prebuilt:.2f} x pre-built")
        del index


# --------------------------------------------------------------------------
# What the order of the points does to the floors


def access_order(dim: int, sizes: list[int], calls: int) -> list[tuple[int, str, float, float]]:
    """Nanoseconds per call of the two floors with the points taken in memory
    order (as the floors above take them) and in a shuffled order (as a tree
    meets them), for uniform data: (N, order, pre-built, fresh), each the
    shortest of five turns."""
    f, take = counting_distance()
    out = []
    for n in sizes:
        X, Q = make_data("uniform", dim, n, 200)
        lists, qlists = X.tolist(), Q.tolist()
        tuples, qtuples = [tuple(p) for p in lists], [tuple(q) for q in qlists]
        shuffled = np.random.default_rng(SEED).permutation(n).tolist()
        orders = (("memory order", range(n)), ("shuffled order", shuffled))
        loops = [FloorLoops(f, qlists, [lists[i] for i in order], qtuples, [tuples[i] for i in order], calls)
                 for _, order in orders]
        times = [[[], []] for _ in orders]
        for _ in range(5):  # the orders take turns, so that both meet the same load
            for loop, t in zip(loops, times):
                t[0].append(clock(loop.prebuilt))
                t[1].append(clock(loop.fresh))
        take()
        for (name, _), t in zip(orders, times):
            out.append((n, name, min(t[0]) / calls * 1e9, min(t[1]) / calls * 1e9))
    return out


# --------------------------------------------------------------------------
# Memory, in a process of its own so that nothing freed earlier is reused


def rss_bytes() -> int:
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    return 0


class _MallInfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in
                ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks", "fordblks",
                 "keepcost")]


def _glibc():
    try:
        libc = ctypes.CDLL("libc.so.6")
        libc.mallinfo2.restype = _MallInfo2
        return libc
    except (OSError, AttributeError):
        return None


def heap_in_use(libc) -> int:
    """Bytes malloc has handed out and not had back (glibc), 0 elsewhere."""
    if libc is None:
        return 0
    info = libc.mallinfo2()
    return info.uordblks + info.hblkhd


def memory_child(n: int, dim: int) -> None:
    def cheap(a, b):  # a (pseudo-)metric that costs little to call: the point here is memory
        return abs(a[0] - b[0])

    X = np.random.default_rng([SEED, dim, n, 2]).random((n, dim))
    index = NearestNeighborsGNAT()
    index.set_seed(1)
    index.set_distance_function(cheap)
    libc = _glibc()
    gc.collect()
    before = rss_bytes()
    heap_before = heap_in_use(libc)
    t0 = time.perf_counter()
    handles = index.add_list(X)
    seconds = time.perf_counter() - t0
    with_handles = rss_bytes()
    del handles
    gc.collect()
    after = rss_bytes()
    heap_after = heap_in_use(libc)
    # What the process would hold if malloc gave its free pages back: the
    # dropped handles' memory stays with glibc, which keeps it for reuse.
    if libc is not None:
        libc.malloc_trim(0)
    trimmed = rss_bytes()
    print(json.dumps({"n": n, "dim": dim, "before": before, "with_handles": with_handles, "after": after,
                      "heap": heap_after - heap_before, "trimmed": trimmed, "seconds": seconds,
                      "size": index.size()}))


def measure_memory(n: int, dim: int) -> dict:
    out = subprocess.run([sys.executable, __file__, "--memory-child", str(n), str(dim)],
                         check=True, capture_output=True, text=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


# --------------------------------------------------------------------------
# Report


def fmt_us(us: float) -> str:
    if us >= 100:
        return f"{us:,.0f}"
    if us >= 10:
        return f"{us:.1f}"
    return f"{us:.2f}"


def fmt_calls(c: float) -> str:
    return f"{c:,.0f}" if c >= 100 else f"{c:.1f}"


def subset(t: Timing, total: int) -> str:
    return "" if t.items >= total else "†"


HEADER = ["data", "N", "operation", "_nearix", "calls", "µs", "floor µs pre-built", "floor µs fresh",
          "× pre-built", "× fresh", "brute µs", "× brute", "ball tree calls", "ball tree µs", "× ball tree"]


def table_rows(results: Results, num_queries: int) -> list[list[str]]:
    out = []
    for r in results.rows:
        t = r.nearix
        per = t.items
        pre_us = r.floors.prebuilt / per * 1e6
        fresh_us = r.floors.fresh / per * 1e6
        floor_mark = "‡" if r.floors.sampled else ""
        total = r.n if r.op == "build" else num_queries
        row = [r.dataset, f"{r.n:,}", OP_LABELS[r.op], r.config + subset(t, total),
               fmt_calls(t.calls_per_item), fmt_us(t.us), fmt_us(pre_us) + floor_mark, fmt_us(fresh_us) + floor_mark,
               f"{t.seconds / r.floors.prebuilt:.2f}", f"{t.seconds / r.floors.fresh:.2f}"]
        if r.brute is not None:
            row += [fmt_us(r.brute.us) + subset(r.brute, num_queries), f"{t.us / r.brute.us:.3f}"]
        else:
            row += ["—", "—"]
        if r.balltree is not None:
            row += [fmt_calls(r.balltree.calls_per_item), fmt_us(r.balltree.us) + subset(r.balltree, total),
                    f"{t.us / r.balltree.us:.3f}"]
        else:
            row += ["—", "—", "—"]
        out.append(row)
    return out


def headline(results: Results) -> list[str]:
    lines = []
    for r in results.rows:
        if r.dataset != "uniform d=8" or r.config != "defaults":
            continue
        what = "build time" if r.op == "build" else f"{OP_LABELS[r.op]} time per query"
        lines.append(f"- N={r.n:,}, {what}: {r.nearix.seconds / r.floors.fresh:.2f} × the fresh-lists floor, "
                     f"{r.nearix.seconds / r.floors.prebuilt:.2f} × the pre-built-lists floor")
    m = results.memory
    if m:
        per = (m["after"] - m["before"]) / m["n"]
        held = (m["with_handles"] - m["before"]) / m["n"]
        lines.append(f"- memory at d={m['dim']} with {m['n']:,} points: {per:.0f} bytes per stored point "
                     f"(target 8·d + 160 = {8 * m['dim'] + 160}); {held:.0f} while add_list's returned handles "
                     f"are held")
    return lines


def render_markdown(results: Results, args, checker: Checker, elapsed: float, core_report: str | None) -> str:
    rows = table_rows(results, args.queries)
    lines = [f"# Benchmark results ({'quick run' if args.quick else 'full run'})", ""]
    lines += [f"Run {datetime.datetime.now().strftime('%Y-%m-%d %H:%M')} on {cpu_name()}, "
              f"Python {platform.python_version()}, NumPy {np.__version__}, scikit-learn {sklearn_version()}, "
              f"commit {args.commit} (at the start); {elapsed / 60:.1f} minutes in all. "
              f"Command: `{' '.join(['python', 'bench/bench_queries.py'] + sys.argv[1:])}`.", ""]
    lines += ["## Headline (uniform data, d = 8, _nearix defaults)", ""] + headline(results) + [""]
    lines += [f"Answers checked against brute force: {checker.checked:,}, "
              + ("all equal." if not checker.mismatches else f"**{len(checker.mismatches)} MISMATCHES**."), ""]
    lines += ["## Table", "",
              f"Per query (per point for `build`). {args.queries} queries per data set; radius of `nearest_r` "
              "calibrated by brute force to the median 10th-nearest distance. "
              "† timed on the first "
              f"{args.first_queries} queries only (their calls would have passed {args.budget:,} over all queries); "
              f"‡ floor measured on {args.floor_least:,} to {args.floor_cap:,} calls and scaled to _nearix's number. "
              f"Each measurement is repeated as often as fits in {args.spend} s (five rounds at most; _nearix and "
              "its floors alternate) and keeps its shortest time. "
              "Ratios are _nearix's time over the other figure (below 1: _nearix is faster). "
              "See bench/README.md.", ""]
    lines.append("| " + " | ".join(HEADER) + " |")
    lines.append("|" + "|".join("---" if i < 4 else "---:" for i in range(len(HEADER))) + "|")
    for row in rows:
        lines.append("| " + " | ".join(row) + " |")
    lines.append("")
    radii = ", ".join(f"{d} N={n:,}: {r:.4g}" for (d, n), r in results.radii.items())
    lines += [f"Radii of `nearest_r`: {radii}.", ""]
    found = [(r.dataset, r.n, r.config, r.nearix.found / r.nearix.items) for r in results.rows if r.op == "nearest_r"]
    lines += ["Points returned per `nearest_r` query on average: "
              + ", ".join(f"{d} N={n:,} ({c}): {v:.1f}" for d, n, c, v in found) + ".", ""]
    if results.order:
        lines += ["## The floors by the order of the points (uniform d=8)", "",
                  "The floors above take the points in memory order, the cheapest there is. A tree meets its "
                  "points in no such order; here are the floors per call both ways "
                  f"({args.floor_cap // 2:,} calls, shortest of five turns):", "",
                  "| N | order | pre-built ns/call | fresh ns/call |", "|---:|---|---:|---:|"]
        lines += [f"| {n:,} | {o} | {p:.0f} | {fr:.0f} |" for n, o, p, fr in results.order]
        lines.append("")
    if results.memory:
        m = results.memory
        lines += ["## Memory", "",
                  f"{m['n']:,} points of dimension {m['dim']} added with `add_list` under a cheap metric "
                  f"(|a[0] − b[0]|) in {m['seconds']:.1f} s; resident memory (VmRSS) before: "
                  f"{m['before'] / 1e6:.1f} MB, after with the returned handles held: {m['with_handles'] / 1e6:.1f} MB "
                  f"({(m['with_handles'] - m['before']) / m['n']:.0f} bytes per point), after dropping them: "
                  f"{m['after'] / 1e6:.1f} MB ({(m['after'] - m['before']) / m['n']:.0f} bytes per point). "
                  f"Target: 8·d + 160 = {8 * m['dim'] + 160} bytes per point.", ""]
        if m.get("heap"):
            lines += [f"Of that, malloc's heap in use grew by {m['heap'] / m['n']:.0f} bytes per point: the index "
                      f"(see the core's figure below) and pybind11's table of live instances, whose buckets stay "
                      f"at the size the returned handles needed. The rest is free memory glibc keeps; after "
                      f"`malloc_trim(0)` the process holds {(m['trimmed'] - m['before']) / m['n']:.0f} bytes per "
                      f"point.", ""]
    if core_report:
        lines += ["## The core under a C++ metric (bench/bench_core.cpp)", "", "```", core_report.rstrip(), "```", ""]
    if checker.mismatches:
        lines += ["## Mismatches", ""] + [f"- {m}" for m in checker.mismatches[:50]] + [""]
    return "\n".join(lines)


def render_terminal(results: Results, args) -> str:
    rows = [HEADER] + table_rows(results, args.queries)
    widths = [max(len(r[i]) for r in rows) for i in range(len(HEADER))]
    out = []
    for j, row in enumerate(rows):
        out.append("  ".join(c.ljust(w) if i < 4 else c.rjust(w) for i, (c, w) in enumerate(zip(row, widths))))
        if j == 0:
            out.append("-" * len(out[0]))
    return "\n".join(out)


def plot(results: Results, path: Path) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    labels = [d[0] for d in DATASETS if any(r.dataset == d[0] for r in results.rows)]
    fig, axes = plt.subplots(len(OPS), len(labels), figsize=(4.2 * len(labels), 3.4 * len(OPS)), squeeze=False)
    styles = {
        # (matplotlib leaves labels that start with "_" out of legends)
        "nearix, defaults": dict(color="C0", marker="o"),
        "nearix, leaf 10": dict(color="C1", marker="s"),
        "brute force": dict(color="C3", marker="^"),
        "ball tree": dict(color="C2", marker="v"),
        "floor, fresh lists": dict(color="0.35", linestyle="--"),
        "floor, pre-built lists": dict(color="0.6", linestyle=":"),
    }
    for i, op in enumerate(OPS):
        for j, label in enumerate(labels):
            ax = axes[i][j]
            series = collections.defaultdict(list)
            for r in results.rows:
                if r.op != op or r.dataset != label:
                    continue
                series[f"nearix, {r.config}"].append((r.n, r.nearix.us))
                if r.config == "defaults":
                    series["brute force"].append((r.n, r.brute.us))
                    series["ball tree"].append((r.n, r.balltree.us))
                    series["floor, fresh lists"].append((r.n, r.floors.fresh / r.nearix.items * 1e6))
                    series["floor, pre-built lists"].append((r.n, r.floors.prebuilt / r.nearix.items * 1e6))
            for name, style in styles.items():
                pts = sorted(series.get(name, []))
                if pts:
                    ax.plot([p[0] for p in pts], [p[1] for p in pts], label=name, **style)
            ax.set_xscale("log")
            ax.set_yscale("log")
            ax.set_title(f"{label}: {OP_LABELS[op]}", fontsize=10)
            ax.grid(True, which="both", alpha=0.3)
            if i == len(OPS) - 1:
                ax.set_xlabel("N (points)")
            if j == 0:
                ax.set_ylabel("µs per query")
    handles, names = axes[0][0].get_legend_handles_labels()
    fig.legend(handles, names, loc="lower center", ncol=3, frameon=False)
    fig.suptitle("Time per query under a Python metric (math.dist), log scales")
    fig.tight_layout(rect=(0, 0.07, 1, 0.97))
    fig.savefig(path, dpi=90)
    plt.close(fig)


def cpu_name() -> str:
    try:
        with open("/proc/cpuinfo") as info:
            for line in info:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip() + f" ({os.cpu_count()} cores)"
    except OSError:
        pass
    return platform.processor() or "unknown CPU"


def sklearn_version() -> str:
    import sklearn

    return sklearn.__version__


def git_commit() -> str:
    """The commit checked out, and whether src/ differed from it (the module
    and the core benchmark are built from the work tree)."""
    try:
        def git(*cmd):
            return subprocess.run(["git", "-C", str(ROOT), *cmd], capture_output=True, text=True,
                                  check=True).stdout.strip()

        commit = git("rev-parse", "--short", "HEAD")
        return commit + (" with uncommitted changes in src/" if git("status", "--porcelain", "--", "src") else "")
    except (OSError, subprocess.CalledProcessError):
        return "unknown"


# --------------------------------------------------------------------------


def parse_args(argv):
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--quick", action="store_true", help="a smoke run of under a minute (small N, few queries)")
    p.add_argument("--sizes", type=lambda s: [int(x) for x in s.split(",")], help="comma-separated N values")
    p.add_argument("--queries", type=int, help="queries per data set (200)")
    p.add_argument("--first-queries", type=int, help="queries always timed before the budget decides (20)")
    p.add_argument("--budget", type=int, help="calls above which a system is timed on the first queries only")
    p.add_argument("--floor-cap", type=int, help="most calls a floor is measured on before scaling")
    p.add_argument("--floor-least", type=int, help="fewest calls a build's floor is measured on before scaling")
    p.add_argument("--chunk-calls", type=int,
                   help="calls of _nearix's queries after which their floors are measured, in turn")
    p.add_argument("--spend", type=float,
                   help="seconds a measurement may spend on repeats (rounds of _nearix and its floors, 5 at most)")
    p.add_argument("--memory-points", type=int, help="points of the memory measurement (1,000,000; 0 skips it)")
    p.add_argument("--datasets", help="comma-separated subset of: " + ", ".join(d[0] for d in DATASETS))
    p.add_argument("--out", type=Path, default=HERE / "results", help="directory of the results")
    p.add_argument("--core-report", type=Path, help="output of bench_core to include in the markdown")
    p.add_argument("--memory-child", nargs=2, type=int, help=argparse.SUPPRESS)
    args = p.parse_args(argv)
    quick = args.quick
    defaults = dict(sizes=[1_000, 3_000] if quick else [10_000, 100_000], queries=30 if quick else 200,
                    first_queries=10 if quick else 20, budget=200_000 if quick else 2_000_000,
                    floor_cap=200_000 if quick else 1_000_000,
                    floor_least=30_000 if quick else 200_000, spend=0.2 if quick else 1.5,
                    chunk_calls=20_000 if quick else 50_000,
                    memory_points=100_000 if quick else 1_000_000)
    for name, value in defaults.items():
        if getattr(args, name) is None:
            setattr(args, name, value)
    return args


def main(argv=None) -> int:
    args = parse_args(argv if argv is not None else sys.argv[1:])
    if args.memory_child:
        memory_child(*args.memory_child)
        return 0
    start = time.perf_counter()
    args.commit = git_commit()
    wanted = DATASETS
    if args.datasets:
        names = [s.strip() for s in args.datasets.split(",")]
        wanted = [d for d in DATASETS if d[0] in names]

    def log(msg):
        print(f"[{time.perf_counter() - start:6.0f} s] {msg}", flush=True)

    checker = Checker()
    results = Results()
    for label, kind, dim in wanted:
        for n in args.sizes:
            log(f"{label}, N={n:,}")
            bench_dataset(label, kind, dim, n, args, checker, results, log)
    if any(d[2] == 8 for d in wanted):
        log("floors by the order of the points, uniform d=8")
        results.order = access_order(8, args.sizes, args.floor_cap // 2)
    if args.memory_points:
        log(f"memory: {args.memory_points:,} points of dimension 8 under a cheap metric")
        results.memory = measure_memory(args.memory_points, 8)
    elapsed = time.perf_counter() - start

    print()
    print(render_terminal(results, args))
    print()
    print("Headline (uniform d=8, _nearix defaults):")
    print("\n".join(headline(results)))
    for n, o, p, fr in results.order:
        print(f"floors at uniform d=8, N={n:,}, points in {o}: pre-built {p:.0f} ns per call, fresh {fr:.0f}")
    args.out.mkdir(parents=True, exist_ok=True)
    stem = "quick" if args.quick else "latest"
    core = args.core_report.read_text() if args.core_report and args.core_report.exists() else None
    (args.out / f"{stem}.md").write_text(render_markdown(results, args, checker, elapsed, core))
    plot(results, args.out / f"{stem}.png")
    print(f"\nwrote {args.out / (stem + '.md')} and {args.out / (stem + '.png')} ({elapsed / 60:.1f} minutes)")
    if checker.mismatches:
        print(f"\n*** {len(checker.mismatches)} ANSWERS DIFFER FROM BRUTE FORCE ***", file=sys.stderr)
        for m in checker.mismatches[:20]:
            print("MISMATCH: " + m, file=sys.stderr)
        return 1
    print(f"all {checker.checked:,} checked answers equal brute force's")
    return 0


if __name__ == "__main__":
    sys.exit(main())
