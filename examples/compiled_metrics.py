"""Compiled distance functions: a ready-made metric, a numba function and a C
function through ctypes, each answering like the same metric in Python."""

import ctypes
import math
import pickle
import shutil
import subprocess
import tempfile
from pathlib import Path
from typing import Any

import numpy as np

from _nearix import NearestNeighborsGNAT, metrics

rng = np.random.default_rng(0)
points = rng.random((20_000, 8))
queries = rng.random((20, 8))


def answers(metric: Any) -> list[list[int]]:
    index = NearestNeighborsGNAT()
    index.set_distance_function(metric)
    index.add_list(points)
    return [index.nearest_k(q, 10)[0] for q in queries]


expected = [np.argsort(np.linalg.norm(points - q, axis=1))[:10].tolist() for q in queries]
assert answers(math.dist) == expected
print("Python callable (math.dist): agrees with a scan")

# 1. Ready-made: no compiler needed.
assert answers(metrics.euclidean) == expected
print("_nearix.metrics.euclidean: agrees with a scan")

# 2. numba: a function of the C signature double(double*, intptr, double*,
# intptr, void*). Passed as the numba.njit function itself, it is compiled as
# a cfunc by the index, and the index pickles (the function travels with it;
# a cfunc would not). error_model="numpy": a compiled function must never
# raise, an exception would be ignored and the distance read as 0.0.
try:
    import numba
except ImportError:
    print("numba is not installed: skipping the numba example")
else:

    @numba.njit(error_model="numpy")
    def numba_euclidean(a: Any, len_a: int, b: Any, len_b: int, user_data: Any) -> float:
        total = 0.0
        for i in range(len_a):
            d = a[i] - b[i]
            total += d * d
        return math.sqrt(total)

    assert answers(numba_euclidean) == expected
    index = NearestNeighborsGNAT()
    index.set_distance_function(numba_euclidean)
    index.add_list(points[:1000])
    restored = pickle.loads(pickle.dumps(index))
    assert restored.nearest_k(queries[0], 10)[0] == index.nearest_k(queries[0], 10)[0]
    print("numba function: agrees with a scan, and its index pickles")

# 3. ctypes: a C function from a shared library, built here with the system
# compiler. Only a function written in C is safe to pass this way: a Python
# function wrapped with ctypes.CFUNCTYPE that raises is printed as "Exception
# ignored" and its distance read as 0.0, giving wrong answers silently.
C_SOURCE = """
#include <math.h>
#include <stdint.h>

double plane_distance(const double *a, intptr_t len_a, const double *b, intptr_t len_b) {
    return hypot(a[0] - b[0], a[1] - b[1]);
}
"""
compiler = shutil.which("cc") or shutil.which("gcc")
if compiler is None:
    print("no C compiler found: skipping the ctypes example")
else:
    with tempfile.TemporaryDirectory() as build:
        source, library = Path(build) / "plane.c", Path(build) / "libplane.so"
        source.write_text(C_SOURCE)
        subprocess.run([compiler, "-O2", "-shared", "-fPIC", "-o", str(library), str(source), "-lm"], check=True)
        lib = ctypes.CDLL(str(library))
    plane_distance = lib.plane_distance
    plane_distance.restype = ctypes.c_double
    plane_distance.argtypes = [ctypes.POINTER(ctypes.c_double), ctypes.c_ssize_t,
                               ctypes.POINTER(ctypes.c_double), ctypes.c_ssize_t]
    index = NearestNeighborsGNAT()
    index.set_distance_function(plane_distance)
    index.add_list([[0.0, 0.0], [3.0, 4.0], [1.0, 1.0]])
    print("C function through ctypes, nearest to (2.5, 3.5):", index.nearest([2.5, 3.5])[0])

# Edit distance over code points, for words of any length.
words = ["kitten", "sitting", "mitten", "bitten", "fitting"]
index = NearestNeighborsGNAT()
index.set_distance_function(metrics.levenshtein)
index.add_list([[float(ord(c)) for c in w] for w in words])
numbers, _ = index.nearest_r([float(ord(c)) for c in "sitten"], 1.0)
print("within one edit of 'sitten':", sorted(words[n] for n in numbers))
