"""Compiled distance functions: a ready-made metric, a numba cfunc and a C
function through ctypes, each answering like the same metric in Python."""

import ctypes
import math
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

# 2. numba: the C signature double(double*, intptr, double*, intptr, void*).
try:
    import numba
    from numba import types
except ImportError:
    print("numba is not installed: skipping the cfunc example")
else:
    coordinates = types.CPointer(types.float64)  # type: ignore[no-untyped-call]  # numba is untyped here
    signature = types.float64(coordinates, types.intp, coordinates, types.intp, types.voidptr)

    def euclidean(a: Any, len_a: int, b: Any, len_b: int, user_data: Any) -> float:
        total = 0.0
        for i in range(len_a):
            d = a[i] - b[i]
            total += d * d
        return math.sqrt(total)

    numba_euclidean = numba.cfunc(signature)(euclidean)
    assert answers(numba_euclidean) == expected
    print("numba cfunc: agrees with a scan")

# 3. ctypes: any C function of the signature, here libm's hypot over the
# first two coordinates of 2-D points, wrapped as the 4-argument form.
DOUBLES = ctypes.POINTER(ctypes.c_double)
Metric4 = ctypes.CFUNCTYPE(ctypes.c_double, DOUBLES, ctypes.c_ssize_t, DOUBLES, ctypes.c_ssize_t)


def plane_distance(a: Any, len_a: int, b: Any, len_b: int) -> float:
    # A Python body keeps the example short; a C library's function of this
    # signature is installed the same way, and runs at C speed.
    return math.hypot(a[0] - b[0], a[1] - b[1])


index = NearestNeighborsGNAT()
index.set_distance_function(Metric4(plane_distance))
index.add_list([[0.0, 0.0], [3.0, 4.0], [1.0, 1.0]])
print("ctypes function, nearest to (2.5, 3.5):", index.nearest([2.5, 3.5])[0])

# Edit distance over code points, for words of any length.
words = ["kitten", "sitting", "mitten", "bitten", "fitting"]
index = NearestNeighborsGNAT()
index.set_distance_function(metrics.levenshtein)
index.add_list([[float(ord(c)) for c in w] for w in words])
numbers, _ = index.nearest_r([float(ord(c)) for c in "sitten"], 1.0)
print("within one edit of 'sitten':", sorted(words[n] for n in numbers))
