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
import gc
import heapq
import itertools
import math
import sys
import time
from dataclasses import dataclass, field
from pathlib import Path

import numpy as np

from _nearix import NearestNeighborsGNAT


from bench_compiled import compiled_rows, render as render_compiled
from bench_data import (CONFIGS, DATASETS, K, OPS, SEED, Checker, counting_distance,
                        exact_answers, make_data)
from bench_memory import measure_memory, memory_child
from bench_report import git_commit, headline, plot, render_markdown, render_terminal
from bench_timing import (Floors, FloorLoops, Timing, against_floors, clock, shortest_of_rounds,
                          time_queries_against_floors, timed_batches)

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent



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
            "nearest_k": lambda q, index=index: index.nearest_k(q, K),
            "nearest_r": lambda q, index=index: index.nearest_r(q, radius),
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
    log("compiled metrics, uniform d=8, nearest_k k=10")
    compiled, compiled_mismatches = compiled_rows(args.sizes, args.queries, log, args.quick)
    checker.mismatches += compiled_mismatches
    checker.checked += len(compiled) * args.queries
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
    print()
    print("Compiled metrics (uniform d=8, _nearix defaults, nearest_k k=10, one query per call):")
    print("\n".join(render_compiled(compiled)))
    args.out.mkdir(parents=True, exist_ok=True)
    stem = "quick" if args.quick else "latest"
    core = args.core_report.read_text() if args.core_report and args.core_report.exists() else None
    compiled_section = ("\n## Compiled metrics\n\nUniform points in [0,1]^8, _nearix with its defaults, nearest_k "
                        "with k = 10, one query per call, best of several rounds; every answer checked against an "
                        "exact scan.\n\n" + "\n".join(render_compiled(compiled)) + "\n")
    (args.out / f"{stem}.md").write_text(render_markdown(results, args, checker, elapsed, core) + compiled_section)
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
