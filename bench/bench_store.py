"""What the index's storage costs: query time against the trees of other
libraries on one core, memory per point, pickling against a bulk build, the
load of a file, and query time under a Python metric.

Uniform points in [0,1]^d, k = 10, compiled Euclidean, one thread everywhere:
- queries: our index built by add_list at pivot_distances 0 and 4, and the
  L = 0 index after a save and load (leaf order), against scikit-learn's
  KDTree, SciPy's cKDTree, pykdtree and pynear's VPTreeL2Index (each where
  installed; answers' distances checked against ours);
- memory: heap (malloc's bytes in use) and resident bytes per point of the
  add_list index, its handles dropped; the time of the add_list and of
  dropping the handles it returned;
- pickle.dumps and pickle.loads of a 200,000-point index against its bulk
  build, and the state's bytes per point;
- load of the N-point file against the bulk build;
- nearest_k under a Python metric (math.dist) on 20,000 points.

    python bench/bench_store.py                          # N = 1,000,000, d = 8
    python bench/bench_store.py --points 100000 --dim 3
    python bench/bench_store.py --before /path/to/old/site-packages

With --before, every measurement of our index also runs against the _nearix
found first on that path, in its own process, and the tables show both side
by side (the contenders run once). Each measurement of ours runs in a child
process of its own, so that the memory figures start from a clean process.
Times are CPU time of the process (the machine may be shared). Writes the
tables to bench/results/store.md (store-<N>-<d>.md for other sizes).
"""

from __future__ import annotations

import argparse
import ctypes
import gc
import json
import math
import os
import pickle
import subprocess
import sys
import tempfile
import time
from pathlib import Path

# One thread for the peers that would take every core.
os.environ.setdefault("OMP_NUM_THREADS", "1")

import numpy as np  # noqa: E402

HERE = Path(__file__).resolve().parent
RESULTS = HERE / "results"
SEED = 20270101
K = 10
PICKLE_POINTS = 200_000
PYTHON_POINTS = 20_000
PYTHON_QUERIES = 100


def cpu_best(run, rounds=3):
    """The least process CPU time of `rounds` runs of run(), and the last answer."""
    best, answer = math.inf, None
    for _ in range(rounds):
        gc.collect()
        t0 = time.process_time()
        answer = run()
        best = min(best, time.process_time() - t0)
    return best, answer


def uniform(n, dim, seed):
    return np.random.default_rng(seed).random((n, dim))


def heap_bytes():
    """malloc's bytes in use (glibc), 0 where unknown."""
    class MallInfo2(ctypes.Structure):
        _fields_ = [(name, ctypes.c_size_t) for name in
                    ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks",
                     "fordblks", "keepcost")]
    try:
        libc = ctypes.CDLL("libc.so.6")
        libc.mallinfo2.restype = MallInfo2
    except (OSError, AttributeError):
        return 0
    info = libc.mallinfo2()
    return info.uordblks + info.hblkhd


def resident_bytes():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    return 0


# ---- measurements of our index, each run in a child process ----

def new_index(pivot_distances=0):
    from _nearix import NearestNeighborsGNAT, metrics
    index = NearestNeighborsGNAT(pivot_distances=pivot_distances)
    index.set_distance_function(metrics.euclidean)
    index.set_seed(1)
    return index


def timed_queries(index, queries):
    calls = index.distance_calls
    secs, (dist, _) = cpu_best(lambda: index.query(queries, k=K, workers=1))
    per_query = (index.distance_calls - calls) / (3 * len(queries))
    return {"us": secs / len(queries) * 1e6, "calls": per_query, "dist": dist.tolist()[:50]}


def child_queries(points, dim, nq):
    data = uniform(points, dim, SEED)
    queries = uniform(nq, dim, SEED + 1)
    out = {}
    heap0, rss0 = heap_bytes(), resident_bytes()
    index = new_index(0)
    t0 = time.process_time()
    handles = index.add_list(data)
    out["build_s"] = time.process_time() - t0
    # The handles a bulk build returns reach their points in the batch's
    # order, which is not the order the build lays them out in.
    t0 = time.process_time()
    del handles
    out["drop_s"] = time.process_time() - t0
    gc.collect()
    out["heap_per_point"] = (heap_bytes() - heap0) / points
    out["resident_per_point"] = (resident_bytes() - rss0) / points
    out["L0"] = timed_queries(index, queries)
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "index.txt")
        index.save(path)
        del index
        gc.collect()
        loaded = new_index(0)
        out["load_s"], _ = cpu_best(lambda: loaded.load(path), rounds=2)
        out["L0 loaded"] = timed_queries(loaded, queries)
        loaded = None
    gc.collect()
    index = new_index(4)
    index.add_list(data)
    out["L4"] = timed_queries(index, queries)
    return out


def child_pickle(points, dim):
    data = uniform(points, dim, SEED + 2)
    index = new_index(0)
    build, _ = cpu_best(lambda: new_index(0).add_list(data), rounds=2)
    index.add_list(data)
    dumps, state = cpu_best(lambda: pickle.dumps(index, protocol=pickle.HIGHEST_PROTOCOL))
    loads, _ = cpu_best(lambda: pickle.loads(state))
    return {"build_s": build, "dumps_s": dumps, "loads_s": loads, "bytes_per_point": len(state) / points,
            "coordinate_bytes": data.nbytes / points}


def child_python(dim):
    data = uniform(PYTHON_POINTS, dim, SEED + 3)
    queries = uniform(PYTHON_QUERIES, dim, SEED + 4)
    from _nearix import NearestNeighborsGNAT
    index = NearestNeighborsGNAT()
    index.set_distance_function(math.dist)
    index.set_seed(1)
    index.add_list(data)
    listed = [list(q) for q in queries]
    calls = index.distance_calls

    def run():
        for q in listed:
            index.nearest_k(q, K)
    secs, _ = cpu_best(run)
    return {"us": secs / len(listed) * 1e6, "calls": (index.distance_calls - calls) / (3 * len(listed))}


def run_child(section, args, path_first):
    env = dict(os.environ)
    if path_first:
        env["PYTHONPATH"] = os.pathsep.join([path_first, env.get("PYTHONPATH", "")])
    command = [sys.executable, __file__, "--child", section, "--points", str(args.points), "--dim",
               str(args.dim), "--queries", str(args.queries)]
    done = subprocess.run(command, env=env, capture_output=True, text=True, check=True)
    return json.loads(done.stdout)


# ---- the contenders, in this process ----

def contenders(data, queries):
    """(name, µs per query, sorted distances of the first rows, rtol) of each installed."""
    out = []
    from sklearn.neighbors import KDTree
    tree = KDTree(data)
    secs, (dist, _) = cpu_best(lambda: tree.query(queries, k=K))
    out.append(("scikit-learn KDTree", secs, dist, 1e-12))
    from scipy.spatial import cKDTree
    ctree = cKDTree(data)
    secs, (dist, _) = cpu_best(lambda: ctree.query(queries, k=K, workers=1))
    out.append(("SciPy cKDTree", secs, dist, 1e-12))
    try:
        from pykdtree.kdtree import KDTree as PyKDTree
    except ImportError:
        print("pykdtree not installed: skipped", file=sys.stderr)
    else:
        ptree = PyKDTree(data)
        secs, (dist, _) = cpu_best(lambda: ptree.query(queries, k=K))
        out.append(("pykdtree", secs, dist, 1e-12))
    try:
        import pynear
    except ImportError:
        print("pynear not installed: skipped", file=sys.stderr)
    else:
        vp = pynear.VPTreeL2Index()
        vp.set(data.astype(np.float32))
        q32 = queries.astype(np.float32)
        secs, (_, dist) = cpu_best(lambda: vp.searchKNN(q32, K))
        out.append(("pynear VPTreeL2Index (float32)", secs, np.sort(np.asarray(dist), axis=1), 1e-4))
    return [(name, secs / len(queries) * 1e6, dist, rtol) for name, secs, dist, rtol in out]


def table(header, rows):
    lines = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    lines += ["| " + " | ".join(str(c) for c in row) + " |" for row in rows]
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--points", type=int, default=1_000_000)
    parser.add_argument("--dim", type=int, default=8)
    parser.add_argument("--queries", type=int, default=1000)
    parser.add_argument("--before", help="a path holding the _nearix to compare against")
    parser.add_argument("--child", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        sections = {
            "queries": lambda: child_queries(args.points, args.dim, args.queries),
            "pickle": lambda: child_pickle(min(PICKLE_POINTS, args.points), args.dim),
            "python": lambda: child_python(args.dim),
        }
        print(json.dumps(sections[args.child]()))
        return 0

    builds = {"ours": None} if not args.before else {"before": args.before, "after": None}
    results = {name: {s: run_child(s, args, path) for s in ("queries", "pickle", "python")}
               for name, path in builds.items()}
    data = uniform(args.points, args.dim, SEED)
    queries = uniform(args.queries, args.dim, SEED + 1)
    peers = contenders(data, queries)

    out = [f"# Storage: {args.points:,} uniform points, d = {args.dim}, k = {K}, one core",
           "", f"Load: {os.getloadavg()[0]:.1f} (1-minute average, {os.cpu_count()} cores). CPU times.", ""]
    names = list(builds)
    mismatches = 0
    rows = []
    for name in names:
        q = results[name]["queries"]
        for variant in ("L0", "L0 loaded", "L4"):
            label = {"L0": "add_list, pivot_distances=0", "L0 loaded": "after load, pivot_distances=0",
                     "L4": "add_list, pivot_distances=4"}[variant]
            who = "ours" if len(names) == 1 else f"ours ({name})"
            rows.append((f"{who}, {label}", f"{q[variant]['us']:.1f}", f"{q[variant]['calls']:.0f}"))
    best_ours = {name: min(results[name]["queries"][v]["us"] for v in ("L0", "L4")) for name in names}
    for peer, us, dist, rtol in peers:
        ratios = ", ".join(f"{us / best_ours[name]:.2f}" + ("" if len(names) == 1 else f" ({name})")
                           for name in names)
        rows.append((peer, f"{us:.1f}", f"contender ÷ ours (best L): {ratios}"))
        ours = np.asarray(results[names[-1]]["queries"]["L0"]["dist"])
        if not np.allclose(np.asarray(dist)[: len(ours)], ours, rtol=rtol, atol=0):
            mismatches += 1
            print(f"MISMATCH: {peer}'s distances differ from ours", file=sys.stderr)
    out += ["## Queries", "", table(("index", "µs / query", "calls / query"), rows), ""]

    rows = []
    pickled = min(PICKLE_POINTS, args.points)
    for name in names:
        q, p = results[name]["queries"], results[name]["pickle"]
        rows.append((name, f"{q['heap_per_point']:.0f}", f"{q['resident_per_point']:.0f}", f"{q['build_s']:.2f}",
                     f"{q['drop_s']:.2f}", f"{q['load_s']:.2f} ({q['load_s'] / q['build_s']:.2f}×)",
                     f"{p['build_s'] * 1e3:.0f}",
                     f"{p['dumps_s'] * 1e3:.0f} ({p['dumps_s'] / p['build_s']:.2f}×)",
                     f"{p['loads_s'] * 1e3:.0f} ({p['loads_s'] / p['build_s']:.2f}×)",
                     f"{p['bytes_per_point']:.0f} (coordinates {p['coordinate_bytes']:.0f})"))
    out += ["## Memory, load and pickle", "",
            f"Heap and resident bytes per point of the {args.points:,}-point add_list index, handles dropped; "
            "its build (add_list returning its handles) and the dropping of those handles; "
            f"the load of its file against its build; pickling a {pickled:,}-point index "
            "against its bulk build (× the build).", "",
            table(("build", "heap B/pt", "resident B/pt", "build s", "drop handles s", "load s", f"{pickled:,} build ms", "dumps ms",
                   "loads ms", "state B/pt"), rows), ""]

    rows = [(name, f"{results[name]['python']['us']:.0f}", f"{results[name]['python']['calls']:.0f}")
            for name in names]
    if len(names) == 2:
        rows.append(("after ÷ before", f"{results['after']['python']['us'] / results['before']['python']['us']:.3f}",
                     ""))
    out += ["## Python metric", "",
            f"nearest_k, k = {K}, math.dist, {PYTHON_POINTS:,} points, {PYTHON_QUERIES} queries.", "",
            table(("build", "µs / query", "calls / query"), rows), ""]

    text = "\n".join(out)
    print(text)
    default = args.points == 1_000_000 and args.dim == 8
    name = "store.md" if default else f"store-{args.points}-{args.dim}.md"
    RESULTS.mkdir(exist_ok=True)
    (RESULTS / name).write_text(text)
    return 1 if mismatches else 0


if __name__ == "__main__":
    sys.exit(main())
