"""Small batches with `workers` above one: time per batch against workers=1.

    python bench/bench_small_batches.py                    # this build alone
    python bench/bench_small_batches.py --baseline DIR     # also the module found in DIR

A batch too small to pay for starting threads should cost what it costs on
one thread. For batches of 1 to 1,024 rows (20,000 uniform points, d = 8,
k = 10, the ready-made Euclidean) each module measures workers=1, workers=2
and workers=-1 in alternating rounds, in a child process of its own; the
modules take turns too, so that a slow spell of the machine falls on all.
Figures are medians of each round's mean time per batch (wall time, since
the work spans threads); compare only within one run.
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys

CHILD = r"""
import json, sys, time
import numpy as np
import _nearix
from _nearix import NearestNeighborsGNAT, metrics

rows_list = [int(r) for r in sys.argv[1].split(",")]
rounds = int(sys.argv[2])
rng = np.random.default_rng(4)
index = NearestNeighborsGNAT()
index.set_distance_function(metrics.euclidean)
index.add_list(rng.random((20_000, 8)))
out = {"file": _nearix.__file__, "times": {}}
for rows in rows_list:
    count = max(4, 2048 // rows)
    batches = [rng.random((rows, 8)) for _ in range(count)]
    times = {1: [], 2: [], -1: []}
    order = [1, 2, -1]
    for r in range(rounds):
        for workers in order[r % 3:] + order[:r % 3]:
            t0 = time.perf_counter()
            for b in batches:
                index.query(b, k=10, workers=workers)
            times[workers].append((time.perf_counter() - t0) / count)
    out["times"][rows] = {w: float(np.median(t)) for w, t in times.items()}
print(json.dumps(out))
"""

ROWS = [1, 2, 4, 8, 16, 32, 128, 1024]


def measure(path: str | None, rounds: int, rows: list[int]) -> dict:
    env = dict(os.environ)
    if path:
        env["PYTHONPATH"] = path
    result = subprocess.run(
        [sys.executable, "-c", CHILD, ",".join(map(str, rows)), str(rounds)],
        capture_output=True, text=True, env=env, check=True,
    )
    return json.loads(result.stdout)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--baseline", metavar="DIR", help="a directory holding an earlier _nearix build")
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--rows", type=lambda text: [int(r) for r in text.split(",")], default=ROWS,
                        help="batch sizes, comma-separated")
    parser.add_argument("--turns", type=int, default=3, help="child processes per module and size, taking turns")
    args = parser.parse_args()

    modules = [("this", None)] + ([("baseline", args.baseline)] if args.baseline else [])
    # One child per module, batch size and turn, the modules in alternating
    # order: a busy machine's load changes within seconds, and so each pair
    # of figures compared is taken close together.
    runs: dict[str, list[dict]] = {name: [] for name, _ in modules}
    load_before = os.getloadavg()[0]
    for turn in range(args.turns):
        for rows in args.rows:
            for name, path in modules if (turn + rows) % 2 == 0 else modules[::-1]:
                runs[name].append(measure(path, args.rounds, [rows]))

    print(f"cores this process may use: {len(os.sched_getaffinity(0))}; "
          f"load average before and after: {load_before:.2f}, {os.getloadavg()[0]:.2f}")
    for name, _ in modules:
        print(f"{name}: {runs[name][0]['file']}")

    def best(name: str, rows: int, workers: int) -> float:
        return min(run["times"][str(rows)][str(workers)] for run in runs[name] if str(rows) in run["times"])

    header = "| rows | workers=1 us |"
    rule = "|---:|---:|"
    for name, _ in modules:
        header += f" {name}: 2 ÷ 1 | {name}: -1 ÷ 1 |"
        rule += "---:|---:|"
    print("\n" + header + "\n" + rule)
    for rows in args.rows:
        line = f"| {rows} | {best('this', rows, 1) * 1e6:.0f} |"
        for name, _ in modules:
            one = best(name, rows, 1)
            line += f" {best(name, rows, 2) / one:.2f} | {best(name, rows, -1) / one:.2f} |"
        print(line)


if __name__ == "__main__":
    main()
