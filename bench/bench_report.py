"""The report: terminal table, markdown, plot, and the machine and commit it ran on."""

from __future__ import annotations

import collections
import datetime
import os
import platform
import subprocess
import sys
from pathlib import Path
from typing import TYPE_CHECKING

import numpy as np

if TYPE_CHECKING:
    from bench_queries import Results

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent

from bench_data import DATASETS, OP_LABELS, OPS, Checker
from bench_timing import Timing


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


