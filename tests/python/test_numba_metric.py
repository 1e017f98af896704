"""numba functions (`numba.njit`) of the compiled-metric signature: compiled
as a cfunc where they are installed, kept as the function itself so that an
index under one pickles and travels; functions of any other shape stay
Python callables."""

import copy
import math
import pickle
import subprocess
import sys
import textwrap
from pathlib import Path

import numpy as np
import pytest

from _nearix import NearestNeighborsGNAT

numba = pytest.importorskip("numba")

ROOT = Path(__file__).resolve().parents[2]


@numba.njit
def euclidean5(a, len_a, b, len_b, user_data):
    total = 0.0
    for i in range(len_a):
        d = a[i] - b[i]
        total += d * d
    return math.sqrt(total)


@numba.njit
def euclidean4(a, len_a, b, len_b):
    total = 0.0
    for i in range(len_a):
        d = a[i] - b[i]
        total += d * d
    return math.sqrt(total)


def _filled(metric, seed=2):
    rng = np.random.default_rng(seed)
    index = NearestNeighborsGNAT(max_num_pts_per_leaf=8)
    index.set_distance_function(metric)
    index.add_list(rng.random((400, 3)))
    return index, rng.random((10, 3))


def _answers(index, queries):
    return [(index.nearest_k(q, 5)[0], sorted(index.nearest_r(q, 0.2)[0])) for q in queries]


@pytest.mark.parametrize("function", [euclidean5, euclidean4], ids=["user_data", "no user_data"])
def test_an_index_under_a_numba_function_pickles_and_answers_the_same(function):
    index, queries = _filled(function)
    python, _ = _filled(math.dist)
    expected = _answers(python, queries)
    assert _answers(index, queries) == expected
    for restored in (pickle.loads(pickle.dumps(index)), copy.deepcopy(index), copy.copy(index)):
        assert _answers(restored, queries) == expected
    assert index.__getstate__()[4] is function  # what a pickle carries is the function itself


def test_a_numba_function_defined_in_a_script_travels_to_another_process(tmp_path):
    """As to a Dask worker: the function is pickled by value, and compiled
    again where the index is unpickled."""
    make = textwrap.dedent("""
        import math, pickle, sys
        import numba, numpy as np
        from _nearix import NearestNeighborsGNAT

        @numba.njit
        def distance(a, len_a, b, len_b, user_data):
            return math.sqrt(sum([(a[i] - b[i]) ** 2 for i in range(len_a)]))

        index = NearestNeighborsGNAT(max_num_pts_per_leaf=8)
        index.set_distance_function(distance)
        index.add_list(np.random.default_rng(1).random((300, 4)))
        sys.stdout.buffer.write(pickle.dumps(index))
    """)
    use = textwrap.dedent("""
        import pickle, sys
        index = pickle.loads(sys.stdin.buffer.read())
        print(index.nearest_k([0.5, 0.5, 0.5, 0.5], 4)[0])
    """)
    pickled = subprocess.run([sys.executable, "-c", make], capture_output=True, check=True, timeout=300).stdout
    out = subprocess.run([sys.executable, "-c", use], input=pickled, capture_output=True, check=True,
                         timeout=300).stdout
    points = np.random.default_rng(1).random((300, 4))
    expected = np.argsort(np.linalg.norm(points - 0.5, axis=1))[:4].tolist()
    assert out.decode().strip() == str(expected)


def test_documented_numba_example_runs_as_printed():
    page = (ROOT / "docs" / "compiled-metrics.md").read_text()
    section = page.split("With numba, write the function with the five parameters", 1)[1]
    code = section.split("```python\n", 1)[1].split("```", 1)[0]
    index = NearestNeighborsGNAT(max_num_pts_per_leaf=8)
    namespace = {"index": index}
    exec(code, namespace)
    rng = np.random.default_rng(4)
    points = rng.random((300, 2))
    index.add_list(points)
    restored = pickle.loads(pickle.dumps(index))
    for q in rng.random((5, 2)):
        expected = np.argsort(np.linalg.norm(points - q, axis=1))[:3].tolist()
        assert index.nearest_k(q, 3)[0] == expected
        assert restored.nearest_k(q, 3)[0] == expected


@numba.njit
def strict_pair(a, b):
    if len(a) != len(b):
        raise ValueError("lengths differ")
    total = 0.0
    for i in range(len(a)):
        total += (a[i] - b[i]) ** 2
    return math.sqrt(total)


@numba.njit
def five_with_defaults(a, b, scale=1.0, unused=0, other=0):
    if len(a) != len(b):
        raise ValueError("lengths differ")
    total = 0.0
    for i in range(len(a)):
        total += (a[i] - b[i]) ** 2
    return scale * math.sqrt(total)


@pytest.mark.filterwarnings("ignore::numba.core.errors.NumbaPendingDeprecationWarning")  # lists as arguments
@pytest.mark.parametrize("function", [strict_pair, five_with_defaults], ids=["two", "defaults"])
def test_numba_functions_callable_with_two_points_stay_python_callables(function):
    """Called with two lists; their exceptions reach the caller, which a
    compiled function's could not."""
    index, queries = _filled(function)
    python, _ = _filled(math.dist)
    assert _answers(index, queries) == _answers(python, queries)
    with pytest.raises(ValueError, match="lengths differ"):
        index.nearest([0.5, 0.5])


def test_a_numba_function_that_does_not_compile_for_the_signature_is_refused():
    @numba.njit
    def shaped(a, len_a, b, len_b, user_data):
        return a.shape[0]

    index, queries = _filled(euclidean5)
    with pytest.raises(TypeError, match=r"must have the signature .*does not compile for that signature"):
        index.set_distance_function(shaped)
    assert index.__getstate__()[4] is euclidean5
    assert _answers(index, queries) == _answers(_filled(math.dist)[0], queries)
