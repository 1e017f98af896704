"""Every core under a compiled metric, and Ctrl-C in every phase.

    python bench/bench_parallel.py                  # N = 100,000
    python bench/bench_parallel.py --large          # also N = 1,000,000
    python bench/bench_parallel.py --baseline DIR   # workers=1 against the module built in DIR
    python bench/bench_parallel.py --interrupt      # Ctrl-C latency of add_list(3,000,000 rows) and of a load

1. Batch query throughput (d = 8, k = 10, the ready-made Euclidean) against
   `workers` (1, 2, every core), beside scikit-learn's KDTree and BallTree
   (one thread), NearestNeighbors(n_jobs=-1), SciPy's cKDTree(workers=-1) and
   faiss's exact IndexFlatL2, where they are installed; every system's
   distances are checked against the others (a mismatch exits with status 1).
2. A counter thread's rate of Python loop iterations alone and while a long
   compiled batch runs on the main thread (workers = 1 and every core).
3. With --baseline DIR: the same workers=1 batch under the module found in
   DIR (a build of an earlier commit), run in a child process, in turns.
4. With --interrupt: SIGINT at several moments of add_list of 3,000,000 rows
   (d = 8), under the ready-made Euclidean and under math.dist, and the time
   until KeyboardInterrupt reaches Python, with the phase the signal fell in;
   then the same for load of a saved 1,000,000-point index (reading the
   file, then laying the points out), which must leave the loading index as
   it was.

Timings are the best of a few runs; compare only within one run.
"""

from __future__ import annotations

import argparse
import math
import os
import subprocess
import sys
import threading
import time

import numpy as np

from bench_timing import best_of
from nearix import NearestNeighborsGNAT, metrics

SEED = 20261216
DIM = 8
K = 10
ROUNDS = 3


def cores() -> int:
    return len(os.sched_getaffinity(0))


# --- 1. throughput ---------------------------------------------------------------

def peers(X, Q):
    """(name, build, query) of every peer that imports; query returns sorted distances."""
    out = []
    try:
        from sklearn.neighbors import BallTree, KDTree, NearestNeighbors

        out.append(("scikit-learn KDTree (1 thread)", lambda: KDTree(X), lambda t: t.query(Q, k=K)[0]))
        out.append(("scikit-learn BallTree (1 thread)", lambda: BallTree(X), lambda t: t.query(Q, k=K)[0]))
        out.append((
            "scikit-learn NearestNeighbors(n_jobs=-1)",
            lambda: NearestNeighbors(n_neighbors=K, n_jobs=-1).fit(X),
            lambda t: t.kneighbors(Q)[0],
        ))
    except ImportError:
        print("(scikit-learn not installed)")
    try:
        from scipy.spatial import cKDTree

        out.append(("SciPy cKDTree(workers=-1)", lambda: cKDTree(X), lambda t: t.query(Q, k=K, workers=-1)[0]))
    except ImportError:
        print("(SciPy not installed)")
    try:
        import faiss

        def faiss_build():
            index = faiss.IndexFlatL2(DIM)
            index.add(X.astype(np.float32))
            return index

        Q32 = Q.astype(np.float32)
        out.append(("faiss IndexFlatL2 (exact, every core)", faiss_build,
                    lambda t: np.sqrt(np.maximum(t.search(Q32, K)[0], 0.0))))
    except ImportError:
        print("(faiss not installed)")
    return out


def throughput(n: int, rows: int) -> bool:
    rng = np.random.default_rng([SEED, n])
    X = rng.random((n, DIM))
    Q = rng.random((rows, DIM))
    index = NearestNeighborsGNAT()
    index.set_distance_function(metrics.euclidean)
    t0 = time.perf_counter()
    index.add_list(X)
    build = time.perf_counter() - t0
    every = cores()
    print(f"\n## Batch query, N = {n:,}, {rows:,} rows, d = {DIM}, k = {K}, {every} cores\n")
    print("| system | build s | batch s | queries/s | x nearix workers=1 |")
    print("|---|---:|---:|---:|---:|")
    results = []
    reference = None
    ok = True
    for workers in sorted({1, 2, every}) + ([-1] if every not in (1, 2) else []):
        if workers == -1:
            continue
        seconds, (d, _) = best_of(lambda: index.query(Q, k=K, workers=workers))
        if reference is None:
            reference = d
        elif not np.array_equal(d, reference):
            print(f"MISMATCH: workers={workers} distances differ from workers=1")
            ok = False
        results.append((f"nearix query(workers={workers})", build if workers == 1 else None, seconds))
    for name, make, query in peers(X, Q):
        t0 = time.perf_counter()
        tree = make()
        built = time.perf_counter() - t0
        seconds, d = best_of(lambda: query(tree))
        d = np.sort(np.asarray(d, dtype=float), axis=1)
        tolerance = 1e-5 if "faiss" in name else 1e-9
        if not np.allclose(d, reference, rtol=tolerance, atol=tolerance):
            print(f"MISMATCH: {name} distances differ from nearix")
            ok = False
        results.append((name, built, seconds))
    one = results[0][2]
    for name, built, seconds in results:
        b = f"{built:.2f}" if built is not None else ""
        print(f"| {name} | {b} | {seconds:.3f} | {rows / seconds:,.0f} | {one / seconds:.2f} |")
    return ok


# --- 2. a second Python thread -----------------------------------------------------

def counter_rate(during=None) -> float:
    """Iterations per second of a Python loop on another thread, alone or during `during()`."""
    stop = threading.Event()
    count = [0]

    def count_up():
        n = 0
        while not stop.is_set():
            n += 1
            if n % 1000 == 0:
                count[0] = n
        count[0] = n

    thread = threading.Thread(target=count_up)
    t0 = time.perf_counter()
    thread.start()
    if during is None:
        time.sleep(1.0)
    else:
        during()
    stop.set()
    thread.join()
    return count[0] / (time.perf_counter() - t0)


def second_thread(n: int, rows: int) -> None:
    rng = np.random.default_rng([SEED, n, 2])
    index = NearestNeighborsGNAT()
    index.set_distance_function(metrics.euclidean)
    index.add_list(rng.random((n, DIM)))
    Q = rng.random((rows, DIM))
    print(f"\n## A counter thread during a compiled batch (N = {n:,}, {rows:,} rows)\n")
    print("| main thread | counter iterations/s | x solo |")
    print("|---|---:|---:|")
    solo = counter_rate()
    print(f"| sleeping (solo) | {solo:,.0f} | 1.00 |")
    for workers in (1, -1):
        rate = counter_rate(lambda: index.query(Q, k=K, workers=workers))
        print(f"| query(workers={workers}) | {rate:,.0f} | {rate / solo:.2f} |")
    X = rng.random((n, DIM))

    def build():
        fresh = NearestNeighborsGNAT()
        fresh.set_distance_function(metrics.euclidean)
        fresh.add_list(X)

    rate = counter_rate(build)
    print(f"| add_list({n:,} rows) | {rate:,.0f} | {rate / solo:.2f} |")


# --- 3. workers=1 against an earlier build -----------------------------------------

BASELINE_CHILD = r"""
import sys, time, gc, json
import numpy as np
from _nearix import NearestNeighborsGNAT, metrics
n, rows, seed, with_workers = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), sys.argv[4] == "1"
rng = np.random.default_rng([seed, n, 3])
index = NearestNeighborsGNAT()
index.set_distance_function(metrics.euclidean)
index.add_list(rng.random((n, 8)))
Q = rng.random((rows, 8))
best = float("inf")
for _ in range(3):
    gc.collect()
    t0 = time.perf_counter()
    if with_workers:
        index.query(Q, k=10, workers=1)
    else:
        index.query(Q, k=10)
    best = min(best, time.perf_counter() - t0)
print(json.dumps({"file": __import__("_nearix").__file__, "seconds": best}))
"""


def baseline(directory: str, n: int, rows: int, turns: int = 3) -> None:
    import json

    def run(path, with_workers):
        env = dict(os.environ)
        if path:
            env["PYTHONPATH"] = path
        out = subprocess.run(
            [sys.executable, "-c", BASELINE_CHILD, str(n), str(rows), str(SEED), "1" if with_workers else "0"],
            capture_output=True, text=True, env=env, check=True,
        )
        return json.loads(out.stdout)

    best = {"this": math.inf, "baseline": math.inf}
    files = {}
    for _ in range(turns):
        for name, path, with_workers in (("baseline", directory, False), ("this", None, True)):
            r = run(path, with_workers)
            files[name] = r["file"]
            best[name] = min(best[name], r["seconds"])
    print(f"\n## workers=1 against an earlier build (N = {n:,}, {rows:,} rows, best of {3 * turns})\n")
    print("| module | batch s | x baseline |")
    print("|---|---:|---:|")
    for name in ("baseline", "this"):
        print(f"| {name}: {files[name]} | {best[name]:.3f} | {best[name] / best['baseline']:.3f} |")


# --- 4. Ctrl-C during add_list -------------------------------------------------------

INTERRUPT_CHILD = r"""
import math, os, signal, subprocess, sys, threading, time
import numpy as np
from nearix import NearestNeighborsGNAT, metrics
kind, n, anchor, delay = sys.argv[1], int(sys.argv[2]), sys.argv[3], float(sys.argv[4])
X = np.random.default_rng(5).random((n, 8))
index = NearestNeighborsGNAT()
sent, first_call, ticks = [], [], []
def interrupt():
    # From another process, as from a terminal: a thread of this one could
    # not run while the operation holds the interpreter lock.
    sent.append(time.perf_counter() + delay)
    subprocess.Popen(["sh", "-c", f"sleep {delay}; kill -INT {os.getpid()}"])
if kind == "compiled":
    index.set_distance_function(metrics.euclidean)
else:
    def dist(a, b):
        if not first_call:
            first_call.append(time.perf_counter())
            if anchor == "first":
                interrupt()
        return math.dist(a, b)
    index.set_distance_function(dist)
done = threading.Event()
def watch():
    # Runs only while the operation leaves the interpreter lock free.
    while not done.is_set():
        ticks.append(time.perf_counter())
        time.sleep(0.001)
threading.Thread(target=watch, daemon=True).start()
time.sleep(0.05)
start = time.perf_counter()
if anchor == "start":
    interrupt()
note = ""
try:
    # Kept: dropping millions of handles is the caller's time, not add_list's.
    handles = index.add_list(X)
    returned = time.perf_counter()
    outcome = "finished"
except KeyboardInterrupt as e:
    outcome = "interrupted"
    note = " ".join(getattr(e, "__notes__", []))
end = time.perf_counter()
done.set()
# Once add_list has returned, the watcher ticks again at once.
inside = [t - start for t in ticks if start + 0.002 < t < (returned if outcome == "finished" else end) - 0.002]
nan = float("nan")
print(outcome, f"{end - start:.4f}", f"{(end - sent[0]) if sent else nan:.4f}",
      f"{(sent[0] - start) if sent else nan:.4f}", int("stored" in note), index.size(),
      f"{(first_call[0] - start) if first_call else nan:.4f}",
      f"{inside[0] if inside else nan:.4f}", f"{inside[-1] if inside else nan:.4f}")
"""


def interrupt_run(kind: str, n: int, anchor: str, delay: float):
    out = subprocess.run([sys.executable, "-c", INTERRUPT_CHILD, kind, str(n), anchor, str(delay)],
                         capture_output=True, text=True, check=True)
    f = out.stdout.split()
    return {"outcome": f[0], "total": float(f[1]), "latency": float(f[2]), "at": float(f[3]),
            "stored": f[4] == "1", "size": int(f[5]), "first_call": float(f[6]),
            "first_tick": float(f[7]), "last_tick": float(f[8])}


def interrupt_latency(n: int) -> None:
    print(f"\n## Ctrl-C during add_list of {n:,} rows (d = {DIM})\n")
    # The phases, from an uninterrupted run under the compiled metric: a
    # watcher thread ticks only while the interpreter lock is free, which is
    # from the numbering to the end of the build.
    plain = interrupt_run("compiled", n, "none", 0.0)
    conversion, build_end, total = plain["first_tick"], plain["last_tick"], plain["total"]
    print(f"Uninterrupted, compiled: converting rows 0 to {conversion:.2f} s, numbering and building "
          f"(lock free) to {build_end:.2f} s, the list of handles to {total:.2f} s.\n")
    print("| metric | phase | SIGINT at s | Ctrl-C latency s | points kept |")
    print("|---|---|---:|---:|---:|")
    plans = [
        ("compiled", "converting rows", "start", 0.5 * conversion),
        ("compiled", "numbering", "start", conversion + 0.02),
        ("compiled", "building", "start", conversion + 0.5 * (build_end - conversion)),
        ("compiled", "building", "start", conversion + 0.9 * (build_end - conversion)),
        ("compiled", "list of handles", "start", build_end + 0.5 * (total - build_end)),
        ("python", "converting rows", "start", 0.5 * conversion),
        ("python", "numbering", "start", conversion + 0.02),
        ("python", "building (first distances)", "first", 0.05),
        ("python", "building", "first", 2.0),
    ]
    for kind, phase, anchor, delay in plans:
        r = interrupt_run(kind, n, anchor, delay)
        at = r["at"]
        latency = f"{r['latency']:.3f}" if r["outcome"] == "interrupted" else "finished first"
        print(f"| {kind} | {phase} | {at:.2f} | {latency} | {r['size']:,} |")


# --- 5. Ctrl-C during load --------------------------------------------------------

SAVE_CHILD = r"""
import sys
import numpy as np
from nearix import NearestNeighborsGNAT, metrics
path, n = sys.argv[1], int(sys.argv[2])
index = NearestNeighborsGNAT()
index.set_distance_function(metrics.euclidean)
index.add_list(np.random.default_rng(5).random((n, 8)))
index.save(path)
"""

LOAD_CHILD = r"""
import os, subprocess, sys, time
from nearix import NearestNeighborsGNAT, metrics
path, delay = sys.argv[1], float(sys.argv[2])
index = NearestNeighborsGNAT()
index.set_distance_function(metrics.euclidean)
index.add([0.5] * 8)
sent = []
if delay >= 0:
    sent.append(time.perf_counter() + delay)
    subprocess.Popen(["sh", "-c", f"sleep {delay}; kill -INT {os.getpid()}"])
start = time.perf_counter()
try:
    index.load(path)
    outcome = "finished"
except KeyboardInterrupt:
    outcome = "interrupted"
end = time.perf_counter()
try:
    time.sleep(0.3)  # a signal that comes after the load ends
except KeyboardInterrupt:
    pass
print(outcome, f"{end - start:.4f}", f"{(end - sent[0]) if sent else float('nan'):.4f}", index.size())
"""


def load_interrupt_latency(n: int) -> None:
    import tempfile

    def run(path: str, delay: float):
        out = subprocess.run([sys.executable, "-c", LOAD_CHILD, path, str(delay)],
                             capture_output=True, text=True, check=True)
        f = out.stdout.split()
        return {"outcome": f[0], "total": float(f[1]), "latency": float(f[2]), "size": int(f[3])}

    with tempfile.TemporaryDirectory() as directory:
        path = os.path.join(directory, "index.txt")
        subprocess.run([sys.executable, "-c", SAVE_CHILD, path, str(n)], check=True)
        total = min(run(path, -1.0)["total"] for _ in range(2))
        print(f"\n## Ctrl-C during load of {n:,} points (d = {DIM})\n")
        print(f"Uninterrupted: {total:.2f} s (reading the file, then laying the points out in leaf order).\n")
        print("| SIGINT at s | Ctrl-C latency s | points held after |")
        print("|---:|---:|---:|")
        for share in (0.25, 0.5, 0.75, 0.9):
            r = run(path, share * total)
            latency = f"{r['latency']:.3f}" if r["outcome"] == "interrupted" else "finished first"
            print(f"| {share * total:.2f} | {latency} | {r['size']:,} |")


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--large", action="store_true", help="also N = 1,000,000")
    parser.add_argument("--rows", type=int, default=20_000, help="query rows per batch")
    parser.add_argument("--baseline", metavar="DIR", help="a directory holding an earlier _nearix build")
    parser.add_argument("--interrupt", action="store_true", help="Ctrl-C latency of add_list(3,000,000 rows)")
    parser.add_argument("--interrupt-rows", type=int, default=3_000_000, help="rows of the interrupted add_list")
    parser.add_argument("--interrupt-load-points", type=int, default=1_000_000,
                        help="points of the file whose load is interrupted")
    parser.add_argument("--skip-throughput", action="store_true")
    args = parser.parse_args()
    ok = True
    if not args.skip_throughput:
        for n in (100_000, 1_000_000) if args.large else (100_000,):
            ok = throughput(n, args.rows) and ok
        second_thread(100_000, args.rows * 2)
    if args.baseline:
        baseline(args.baseline, 100_000, args.rows)
    if args.interrupt:
        interrupt_latency(args.interrupt_rows)
        load_interrupt_latency(args.interrupt_load_points)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
