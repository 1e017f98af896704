"""Pickling an index in the two state formats, side by side in one run:
the binary state that __getstate__ gives (arrays) and the text state of
earlier releases (the index file's text plus the rest), which __setstate__
still restores. Against a bulk build of the same points (add_list, compiled
Euclidean, one thread), with the state's size against the coordinates'.

    python bench/bench_pickle.py [--points 200000] [--dim 8] [--rounds 5]
    python bench/bench_pickle.py --before /path/to/old/site-packages

With --before, the binary state's figures are measured in turns by two
child processes, one importing the _nearix found first on that path, and
shown side by side (the text state is left out).

The text state is made here as earlier releases made it: the index's saved
text with the other fields, so its dumps figure includes writing that text
to a file in a temporary directory and reading it back. Its loads figure is
exactly the earlier restore (the same code reads it). Times are CPU time of
this process, best of the rounds.
"""

from __future__ import annotations

import argparse
import json
import os
import pickle
import subprocess
import sys
import time

import numpy as np

import _nearix

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "python"))
from text_state import text_state  # noqa: E402


def cpu_best(step, rounds):
    """The best CPU time of step(), and its last value. The previous value is
    dropped before the clock starts, so a round does not pay for freeing it."""
    best, value = float("inf"), None
    for _ in range(rounds):
        value = None
        t0 = time.process_time()
        value = step()
        best = min(best, time.process_time() - t0)
    return best, value


def restored(state):
    index = _nearix.NearestNeighborsGNAT.__new__(_nearix.NearestNeighborsGNAT)
    index.__setstate__(state)
    return index


def binary_figures(points, rounds):
    """Bulk build, and the binary state's dumps, loads, size and copy, in this process."""
    def build():
        index = _nearix.NearestNeighborsGNAT()
        index.set_distance_function(_nearix.metrics.euclidean)
        index.set_seed(1)
        index.add_list(points)
        return index

    built, index = cpu_best(build, rounds)
    dumps, blob = cpu_best(lambda: pickle.dumps(index, protocol=pickle.HIGHEST_PROTOCOL), rounds)
    loads, _ = cpu_best(lambda: pickle.loads(blob), rounds)
    copied, _ = cpu_best(lambda: index.__copy__(), rounds)
    return {"build": built, "dumps": dumps, "loads": loads, "copy": copied, "bytes": len(blob) / len(points)}


def compare_with(before, args):
    """The binary state's figures of the _nearix on `before` and of this one, in turns."""
    sides = {"before": [], "after": []}
    for _ in range(2):
        for side in sides:
            env = dict(os.environ)
            if side == "before":
                env["PYTHONPATH"] = os.pathsep.join([before, env.get("PYTHONPATH", "")])
            command = [sys.executable, __file__, "--child", "--points", str(args.points), "--dim", str(args.dim),
                       "--rounds", str(args.rounds)]
            done = subprocess.run(command, env=env, capture_output=True, text=True, check=True)
            sides[side].append(json.loads(done.stdout))
    best = {side: {key: min(run[key] for run in runs) for key in runs[0]} for side, runs in sides.items()}
    load = ", ".join(f"{x:.2f}" for x in os.getloadavg())
    lines = [f"{args.points} points, d = {args.dim}, compiled Euclidean, binary state; CPU time, best of "
             f"{args.rounds} in each of two child processes a side, run in turns; load average {load}", "",
             "| | before | after | after / before |", "|---|---:|---:|---:|"]
    b, a = best["before"], best["after"]
    lines.append(f"| bulk build | {b['build'] * 1e3:.1f} ms | {a['build'] * 1e3:.1f} ms | {a['build'] / b['build']:.3f} |")
    for key, name in (("dumps", "`pickle.dumps`"), ("loads", "`pickle.loads`"), ("copy", "`copy.copy`")):
        lines.append(f"| {name} | {b[key] * 1e3:.1f} ms, {b[key] / b['build']:.3f}x build | "
                     f"{a[key] * 1e3:.1f} ms, {a[key] / a['build']:.3f}x build | {a[key] / b[key]:.3f} |")
    lines.append(f"| state size | {b['bytes']:.1f} B/point | {a['bytes']:.1f} B/point | {a['bytes'] / b['bytes']:.3f} |")
    print("\n".join(lines))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--points", type=int, default=200_000)
    parser.add_argument("--dim", type=int, default=8)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--before", help="a path holding the _nearix to compare against")
    parser.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.before:
        compare_with(args.before, args)
        return
    points = np.random.default_rng(1).random((args.points, args.dim))
    if args.child:
        print(json.dumps(binary_figures(points, args.rounds)))
        return

    def build():
        index = _nearix.NearestNeighborsGNAT()
        index.set_distance_function(_nearix.metrics.euclidean)
        index.set_seed(1)
        index.add_list(points)
        return index

    built, index = cpu_best(build, args.rounds)
    protocol = pickle.HIGHEST_PROTOCOL
    rows = []
    new_dumps, new_blob = cpu_best(lambda: pickle.dumps(index, protocol=protocol), args.rounds)
    new_loads, _ = cpu_best(lambda: pickle.loads(new_blob), args.rounds)
    old_dumps, old_blob = cpu_best(lambda: pickle.dumps(text_state(index), protocol=protocol), args.rounds)
    old_loads, _ = cpu_best(lambda: restored(pickle.loads(old_blob)), args.rounds)
    copied, _ = cpu_best(lambda: index.__copy__(), args.rounds)
    rows.append(("pickle.dumps", old_dumps, new_dumps))
    rows.append(("pickle.loads", old_loads, new_loads))
    coordinates = points.nbytes
    load = ", ".join(f"{x:.2f}" for x in os.getloadavg())
    lines = [f"{args.points} points, d = {args.dim}, compiled Euclidean; bulk build {built * 1e3:.1f} ms "
             f"(CPU, best of {args.rounds}); load average {load}", "",
             "| | text state (earlier releases) | binary state |", "|---|---:|---:|"]
    for name, old, new in rows:
        lines.append(f"| `{name}` | {old * 1e3:.1f} ms, {old / built:.3f}x build | "
                     f"{new * 1e3:.1f} ms, {new / built:.3f}x build |")
    lines.append(f"| state size | {len(old_blob) / args.points:.1f} B/point | {len(new_blob) / args.points:.1f} B/point |")
    lines += ["", f"Coordinates: {coordinates / args.points:.0f} B/point; 1.2 x that + 16 B/point = "
              f"{1.2 * coordinates / args.points + 16:.1f} B/point. `copy.copy` (binary, no pickle): "
              f"{copied * 1e3:.1f} ms, {copied / built:.3f}x build."]
    text = "\n".join(lines) + "\n"
    print(text)
    if (args.points, args.dim) == (200_000, 8):
        results = os.path.join(os.path.dirname(__file__), "results", "pickle.md")
        with open(results, "w") as f:
            f.write("# bench_pickle.py\n\n" + text)


if __name__ == "__main__":
    main()
