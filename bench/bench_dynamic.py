"""Dynamic workloads under both removal modes: distance calls and time.

Uniform points in [0,1]^d under a counting Python metric (math.dist). For each
mode (incremental_removal False and True):

- build: one add_list of N points into an empty index (the reference cost);
- removals: R random removals from that index;
- interleaved: A adds, A/3 removals and Q queries (nearest_k, k = 10) in one
  random order, from a freshly built index of N points; beside it the same
  adds and queries without the removals;
- queries after churn: Q fresh queries on the index the interleaved workload
  left, and on an index built in one add_list over the same live points.

Then, for incremental removal, malloc's heap in use after C churn operations
(half adds, half removals of random live points) on an index of N points,
against a freshly built index over the same live points, and against one that
has also made one removal (and added the point back), so that it holds the
table from points to nodes which removal builds. Two cells: N = 20,000, d = 8,
C = 100,000, and N = 144,563 (the size of a world cities table), d = 2,
C = 5,000 under the compiled Euclidean metric. (Lazy removal is not run
there: under churn it rebuilds the whole tree every few dozen removals.)
--memory-only runs just these.

Prints a markdown report and writes it to bench/results/dynamic.md
(dynamic-quick.md for a --quick run).
"""

from __future__ import annotations

import argparse
import ctypes
import gc
import json
import math
import random
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from _nearix import NearestNeighborsGNAT


class Counting:
    def __init__(self) -> None:
        self.calls = 0

    def __call__(self, a, b):
        self.calls += 1
        return math.dist(a, b)


def points(rng: random.Random, n: int, dim: int) -> list[list[float]]:
    return [[rng.random() for _ in range(dim)] for _ in range(n)]


def measured(metric: Counting, run) -> tuple[int, float]:
    before, start = metric.calls, time.perf_counter()
    run()
    return metric.calls - before, time.perf_counter() - start


def built(incremental: bool, data: list[list[float]]):
    metric = Counting()
    index = NearestNeighborsGNAT(incremental_removal=incremental)
    index.set_distance_function(metric)
    handles = index.add_list(data)
    return index, handles, metric


def interleaved_ops(rng: random.Random, adds: int, removals: int, queries: int) -> list[str]:
    ops = ["add"] * adds + ["remove"] * removals + ["query"] * queries
    rng.shuffle(ops)
    return ops


def run_mode(incremental: bool, n: int, dim: int, removals: int, adds: int, queries: int, seed: int) -> dict:
    out: dict = {}
    data = points(random.Random(seed), n, dim)

    metric = Counting()
    index = NearestNeighborsGNAT(incremental_removal=incremental)
    index.set_distance_function(metric)
    holder: list = []
    out["build"] = measured(metric, lambda index=index, holder=holder: holder.append(index.add_list(data)))
    handles = holder[0]
    victims = random.Random(seed + 1).sample(handles, removals)
    out["removals"] = measured(metric, lambda index=index, victims=victims: [index.remove(h) for h in victims])
    del index, handles, victims, holder

    rng = random.Random(seed + 2)
    ops = interleaved_ops(rng, adds, adds // 3, queries)
    extra = points(rng, adds, dim)
    probes = points(rng, 2 * queries, dim)
    workload_queries = probes[:queries]
    after_queries = probes[queries:]

    def workload(with_removals: bool):
        index, handles, metric = built(incremental, data)
        live = list(handles)
        pick = random.Random(seed + 3)
        next_add = iter(extra)
        next_query = iter(workload_queries)
        query_calls = 0
        start_calls, start = metric.calls, time.perf_counter()
        for op in ops:
            if op == "add":
                live.append(index.add(next(next_add)))
            elif op == "remove":
                if not with_removals:
                    continue
                i = pick.randrange(len(live))
                live[i], live[-1] = live[-1], live[i]
                index.remove(live.pop())
            else:
                before = metric.calls
                index.nearest_k(next(next_query), 10)
                query_calls += metric.calls - before
        return index, live, metric, (metric.calls - start_calls, time.perf_counter() - start), query_calls

    churned, live, churned_metric, out["interleaved"], out["interleaved queries"] = workload(True)
    _, _, _, out["without removals"], out["without removals queries"] = workload(False)

    def probe(index, metric):
        return measured(metric, lambda: [index.nearest_k(q, 10) for q in after_queries])

    out["after churn"] = probe(churned, churned_metric)
    fresh, _, fresh_metric = built(incremental, [list(h) for h in live])
    out["fresh"] = probe(fresh, fresh_metric)
    return out


class _MallInfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in
                ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks", "fordblks",
                 "keepcost")]


def heap_in_use() -> int:
    libc = ctypes.CDLL("libc.so.6")
    libc.mallinfo2.restype = _MallInfo2
    info = libc.mallinfo2()
    return info.uordblks + info.hblkhd


def metric_for(dim: int):
    """math.dist for the synthetic cell, the compiled Euclidean for the large one."""
    if dim == 2:
        import _nearix
        return _nearix.metrics.euclidean
    return math.dist


def memory_child(n: int, dim: int, churn: int, seed: int, coords_file: str) -> None:
    """With churn > 0: prints the heap in use by an index of n points after churn
    operations and writes its live points to coords_file. With churn 0: prints
    the heap in use by an index built in one add_list from coords_file; with
    churn -1 the same after one removal and the point's return. Each runs in a
    process of its own, so that neither inherits the other's memory."""
    if churn <= 0:
        coords = json.loads(Path(coords_file).read_text())
        gc.collect()
        base = heap_in_use()
        fresh = NearestNeighborsGNAT(incremental_removal=True)
        fresh.set_distance_function(metric_for(dim))
        handles = fresh.add_list(coords)
        if churn < 0:
            fresh.remove(handles.pop())
            handles.append(fresh.add(coords[-1]))
        gc.collect()
        print(heap_in_use() - base, len(handles))
        return
    rng = random.Random(seed)
    data = points(rng, n, dim)
    gc.collect()
    base = heap_in_use()
    index = NearestNeighborsGNAT(incremental_removal=True)
    index.set_distance_function(metric_for(dim))
    live = index.add_list(data)
    del data
    for step in range(churn):
        if step % 2 == 0:
            live.append(index.add([rng.random() for _ in range(dim)]))
        else:
            i = rng.randrange(len(live))
            live[i], live[-1] = live[-1], live[i]
            index.remove(live.pop())
    gc.collect()
    print(heap_in_use() - base, len(live))
    Path(coords_file).write_text(json.dumps([list(h) for h in live]))


def memory_figures(n: int, dim: int, churn: int, seed: int) -> tuple[int, int, int, int]:
    """Heap in use after churn, live points, heap in use by a fresh index over
    them, and by a fresh index that has made one removal."""
    with tempfile.TemporaryDirectory() as tmp:
        coords = str(Path(tmp) / "live.json")

        def child(ops: int) -> list[int]:
            out = subprocess.run([sys.executable, __file__, "--memory-child", str(n), str(dim), str(ops), str(seed),
                                  coords], check=True, capture_output=True, text=True)
            return [int(x) for x in out.stdout.split()]

        churned, live = child(churn)
        fresh, _ = child(0)
        located, _ = child(-1)
    return churned, live, fresh, located


def memory_lines(cells) -> list[str]:
    lines = ["", "Memory, incremental removal: malloc's heap in use after churn (half adds, half removals), against "
             "an index built afresh over the same live points, and against one that has also made one removal "
             "(both figures include the handles held):", "",
             "| points | d | churn operations | after churn MB | fresh MB | ratio | fresh after a removal MB | ratio |",
             "|---:|---:|---:|---:|---:|---:|---:|---:|"]
    for n, dim, churn, (churned, live, fresh, located) in cells:
        lines.append(f"| {live:,} | {dim} | {churn:,} | {churned / 1e6:.2f} | {fresh / 1e6:.2f} | "
                     f"{churned / fresh:.3f} | {located / 1e6:.2f} | {churned / located:.3f} |")
    return lines


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help="a smaller smoke run")
    parser.add_argument("--memory-child", nargs=5, help=argparse.SUPPRESS)
    parser.add_argument("--memory-only", action="store_true", help="only the memory figures, printed")
    parser.add_argument("--output", help="report file (default: bench/results/dynamic.md, dynamic-quick.md with --quick)")
    args, _ = parser.parse_known_args()
    if args.memory_child:
        memory_child(*map(int, args.memory_child[:4]), args.memory_child[4])
        return
    cells = [(20_000, 8, 100_000), (144_563, 2, 5_000)]
    if args.quick:
        cells = [(4_000, 8, 20_000), (30_000, 2, 1_000)]
    memory = [(n, dim, churn, memory_figures(n, dim, churn, 1)) for n, dim, churn in cells]
    if args.memory_only:
        print("\n".join(memory_lines(memory)))
        return

    n, dim, removals, adds, queries = 20_000, 8, 600, 2_000, 500
    if args.quick:
        n, removals, adds, queries = 4_000, 120, 400, 100
    seed = 1
    results = {mode: run_mode(mode, n, dim, removals, adds, queries, seed) for mode in (False, True)}

    lines = [f"# Dynamic workloads: N = {n:,}, d = {dim}, Python metric (math.dist), default tree parameters", "",
             "| workload | mode | calls | s | calls / build calls | calls / same without removals |",
             "|---|---|---:|---:|---:|---:|"]
    for mode, r in results.items():
        name = "incremental" if mode else "default"
        build_calls = r["build"][0]
        rows = [
            (f"build ({n:,} points, add_list)", r["build"], ""),
            (f"{removals} random removals", r["removals"], ""),
            (f"{adds:,} adds + {adds // 3} removals + {queries} queries", r["interleaved"],
             f"{r['interleaved'][0] / r['without removals'][0]:.2f}"),
            (f"{adds:,} adds + {queries} queries, no removals", r["without removals"], ""),
        ]
        for label, (calls, secs), vs in rows:
            lines.append(f"| {label} | {name} | {calls:,} | {secs:.2f} | {calls / build_calls:.3f} | {vs} |")
    lines += ["", "Query calls (nearest_k, k = 10):", "",
              "| mode | in the interleaved workload | same queries, no removals | ratio | "
              f"{queries} new queries after churn | same on a fresh index over the live points | ratio |",
              "|---|---:|---:|---:|---:|---:|---:|"]
    for mode, r in results.items():
        name = "incremental" if mode else "default"
        q, q0 = r["interleaved queries"], r["without removals queries"]
        a, f = r["after churn"][0], r["fresh"][0]
        lines.append(f"| {name} | {q:,} | {q0:,} | {q / q0:.3f} | {a:,} | {f:,} | {a / f:.3f} |")
    lines += memory_lines(memory)
    report = "\n".join(lines) + "\n"
    print(report)
    output = Path(args.output or Path(__file__).parent / "results" / ("dynamic-quick.md" if args.quick else "dynamic.md"))
    output.parent.mkdir(parents=True, exist_ok=True)
    output.write_text(report)


if __name__ == "__main__":
    main()
