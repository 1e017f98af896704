"""Memory per stored point, measured in a child process."""

from __future__ import annotations

import ctypes
import gc
import json
import subprocess
import sys
import time
from pathlib import Path

import numpy as np

from _nearix import NearestNeighborsGNAT


HERE = Path(__file__).resolve().parent
ROOT = HERE.parent

from bench_data import SEED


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
    out = subprocess.run([sys.executable, str(HERE / "bench_queries.py"), "--memory-child", str(n), str(dim)],
                         check=True, capture_output=True, text=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


# --------------------------------------------------------------------------
# Report

