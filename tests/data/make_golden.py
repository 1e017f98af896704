"""Writes the golden index files and the answers recorded with them.

Run from the repository root with the project's interpreter, once, by the
release whose files later releases must read and write alike:

    .venv/bin/python tests/data/make_golden.py

Each file is a multi-level index with removals: golden_default.txt keeps
pending removed marks in its leaves, golden_incremental.txt has dropped
removed leaf entries and keeps removed pivots as routing points (with the
leaf filter on). golden_answers.json holds, for each file, the distance calls
of its load and of each query on the loaded index, and the answers.
"""

import json
import math
import pathlib

import numpy as np

from _nearix import NearestNeighborsGNAT, metrics

HERE = pathlib.Path(__file__).resolve().parent

# name -> constructor arguments, numbers removed after the build.
CONFIGS = {
    "default": (
        dict(degree=4, min_degree=2, max_degree=6, max_num_pts_per_leaf=8, removed_cache_size=100),
        list(range(2, 400, 31)),
    ),
    "incremental": (
        dict(degree=4, min_degree=2, max_degree=6, max_num_pts_per_leaf=8, removed_cache_size=200,
             rebalancing=True, incremental_removal=True, pivot_distances=2),
        list(range(1, 400, 7)),
    ),
}
QUERY_K = 5
QUERY_RADIUS = 0.3


def golden_points(seed):
    """400 points in d = 3 on a grid of eighths, so that equal distances occur,
    with a few exact duplicates; the last 40 are added one by one."""
    rng = np.random.default_rng(seed)
    points = np.round(rng.random((400, 3)) * 16) / 8
    points[390:] = points[:10]
    return points


def query_points():
    rng = np.random.default_rng(99)
    return np.round(rng.random((6, 3)) * 16) / 8


def build(config, points, removed):
    index = NearestNeighborsGNAT(**config)
    index.set_distance_function(metrics.euclidean)
    index.set_seed(7)
    index.add_list(points[:360])
    for p in points[360:]:
        index.add(list(p))
    index.remove_numbers(removed)
    return index


def answers(index, queries):
    """Calls and answers of nearest, nearest_k and nearest_r for each query:
    the nearest point's distance, the k nearest and those within the radius as
    (number, distance) pairs, nearest first."""
    rows = []
    for q in queries:
        q = list(q)
        row = {}
        before = index.distance_calls
        _, point = index.nearest(q)
        row["nearest"] = [math.dist(q, point), index.distance_calls - before]
        for kind, call in (("nearest_k", index.nearest_k), ("nearest_r", index.nearest_r)):
            before = index.distance_calls
            numbers, arrays = call(q, QUERY_K if kind == "nearest_k" else QUERY_RADIUS)
            pairs = [[int(n), math.dist(q, a)] for n, a in zip(numbers, arrays)]
            row[kind] = [pairs, index.distance_calls - before]
        rows.append(row)
    return rows


def loaded(name, config):
    index = NearestNeighborsGNAT(**config)
    index.set_distance_function(metrics.euclidean)
    index.load(str(HERE / f"golden_{name}.txt"))
    return index


def main():
    record = {"k": QUERY_K, "radius": QUERY_RADIUS, "queries": query_points().tolist(), "files": {}}
    for seed, (name, (config, removed)) in enumerate(CONFIGS.items()):
        build(config, golden_points(seed), removed).save(str(HERE / f"golden_{name}.txt"))
        index = loaded(name, config)
        record["files"][name] = {
            "config": config,
            "size": index.size(),
            "load_calls": index.distance_calls,
            "answers": answers(index, query_points()),
        }
    (HERE / "golden_answers.json").write_text(json.dumps(record, indent=1) + "\n")


if __name__ == "__main__":
    main()
