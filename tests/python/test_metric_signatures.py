"""The spellings of the compiled-metric signature set_distance_function takes:
capsule names as C declarations, ctypes argument types as any sequence, and
the documentation's ctypes example as printed."""

import ctypes
import math
import re
import shutil
import subprocess
from pathlib import Path

import numpy as np
import pytest

from _nearix import NearestNeighborsGNAT

ROOT = Path(__file__).resolve().parents[2]

DOUBLES = ctypes.POINTER(ctypes.c_double)
SIGNATURE5 = ctypes.CFUNCTYPE(
    ctypes.c_double, DOUBLES, ctypes.c_ssize_t, DOUBLES, ctypes.c_ssize_t, ctypes.c_void_p
)
SIGNATURE4 = ctypes.CFUNCTYPE(ctypes.c_double, DOUBLES, ctypes.c_ssize_t, DOUBLES, ctypes.c_ssize_t)
REFUSED = re.escape(
    "must have the signature double (const double *a, intptr_t len_a, const double *b, intptr_t len_b, "
    "void *user_data)"
) + r".*Accepted: .*const double \*, double const \* or double \*.*argtypes a list or tuple"

# Callbacks and names stay alive as long as the capsules made from them.
_KEEP = []


def _euclidean5(a, na, b, nb, user_data):
    return math.dist(a[:na], b[:nb])


def _euclidean4(a, na, b, nb):
    return math.dist(a[:na], b[:nb])


def _capsule(name, arity=5):
    function = SIGNATURE5(_euclidean5) if arity == 5 else SIGNATURE4(_euclidean4)
    new = ctypes.pythonapi.PyCapsule_New
    new.restype, new.argtypes = ctypes.py_object, [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
    _KEEP.extend([function, name])
    return new(ctypes.cast(function, ctypes.c_void_p).value, name, None)


def _answers_like_a_scan(index):
    rng = np.random.default_rng(5)
    points = rng.random((200, 3))
    index.add_list(points)
    for q in rng.random((5, 3)):
        assert index.nearest_k(q, 3)[0] == np.argsort(np.linalg.norm(points - q, axis=1))[:3].tolist()


@pytest.mark.parametrize(
    "name, arity",
    [
        (b"double (const double *a, intptr_t len_a, const double *b, intptr_t len_b, void *user_data)", 5),
        (b"double (double const *a, intptr_t len_a, double const *b, intptr_t len_b, const void *user_data)", 5),
        (b"double(double*,intptr_t,double*,intptr_t,void*)", 5),
        (b"  double\t(\n const  double*a ,Py_ssize_t n,const double *b, ssize_t m , void * data )  ", 5),
        (b"double (const double *, long, const double *, long long, void const *)", 5),
        (b"double (const double *a, int64_t n, const double *b, npy_intp m)", 4),
        (b"double (const double *restrict a, const intptr_t len_a, const double *const b, signed long int len_b)", 4),
        (b"double (double *a, long int na, double *b, Py_intptr_t nb)", 4),
    ],
)
def test_capsules_named_with_any_spelling_of_the_signature_are_accepted(name, arity):
    index = NearestNeighborsGNAT(max_num_pts_per_leaf=8)
    index.set_distance_function(_capsule(name, arity))
    _answers_like_a_scan(index)


@pytest.mark.parametrize(
    "name",
    [
        b"double (float *, intptr_t, float *, intptr_t, void *)",
        b"double (long double *, intptr_t, long double *, intptr_t, void *)",
        b"double (volatile double *, intptr_t, volatile double *, intptr_t, void *)",
        b"double (double **, intptr_t, double **, intptr_t, void *)",
        b"double (double *, int, double *, int, void *)",
        b"double (double *, size_t, double *, size_t, void *)",
        b"double (double *, unsigned long, double *, unsigned long, void *)",
        b"double (double *, intptr_t n extra, double *, intptr_t, void *)",
        b"double (double *, intptr_t, double *, intptr_t, double *)",
        b"double (double *, intptr_t, double *, intptr_t, void)",
        b"double (double *, intptr_t, double *)",
        b"double (double *, intptr_t, double *, intptr_t, void *, void *)",
        b"float (double *, intptr_t, double *, intptr_t, void *)",
        b"double f(double *, intptr_t, double *, intptr_t, void *)",
        b"double (double *, intptr_t, double *, intptr_t, void *);",
        b"double ((double *), intptr_t, double *, intptr_t, void *)",
        b"double (constdouble *, intptr_t, constdouble *, intptr_t, void *)",
        b"",
    ],
)
def test_capsules_named_with_other_types_are_refused(name):
    index = NearestNeighborsGNAT()
    with pytest.raises(TypeError, match=REFUSED):
        index.set_distance_function(_capsule(name))


LENGTH_TYPES = [ctypes.c_ssize_t] + [t for t in (ctypes.c_int64, ctypes.c_long, ctypes.c_longlong)
                                     if ctypes.sizeof(t) == ctypes.sizeof(ctypes.c_void_p)]


@pytest.mark.parametrize("length", LENGTH_TYPES, ids=lambda t: t.__name__)
@pytest.mark.parametrize("sequence", [list, tuple])
@pytest.mark.parametrize("arity", [5, 4])
def test_ctypes_argument_types_in_any_sequence_are_accepted(arity, sequence, length):
    function = SIGNATURE5(_euclidean5) if arity == 5 else SIGNATURE4(_euclidean4)
    function.argtypes = sequence([DOUBLES, length, DOUBLES, length, ctypes.c_void_p][:arity])
    index = NearestNeighborsGNAT(max_num_pts_per_leaf=8)
    index.set_distance_function(function)
    _answers_like_a_scan(index)


@pytest.mark.parametrize(
    "argtypes",
    [
        [DOUBLES, ctypes.c_int32, DOUBLES, ctypes.c_int32, ctypes.c_void_p],
        [DOUBLES, ctypes.c_size_t, DOUBLES, ctypes.c_size_t, ctypes.c_void_p],
        [ctypes.POINTER(ctypes.c_float), ctypes.c_ssize_t, ctypes.POINTER(ctypes.c_float), ctypes.c_ssize_t],
        [DOUBLES, ctypes.c_ssize_t, DOUBLES, ctypes.c_ssize_t, DOUBLES],
        [DOUBLES, ctypes.c_ssize_t, DOUBLES],
        [DOUBLES, ctypes.c_ssize_t, DOUBLES, ctypes.c_ssize_t, ctypes.c_void_p, ctypes.c_void_p],
        [],
    ],
    ids=range(7),
)
def test_ctypes_argument_types_naming_other_types_are_refused(argtypes):
    function = SIGNATURE5(_euclidean5)
    function.argtypes = argtypes
    with pytest.raises(TypeError, match=REFUSED):
        NearestNeighborsGNAT().set_distance_function(function)


COMPILED_METRICS_PAGE = ROOT / "docs" / "compiled-metrics.md"


def _documented_block(after, language):
    """The first fenced block of `language` after the text `after`."""
    text = COMPILED_METRICS_PAGE.read_text()
    section = text.split(after, 1)[1]
    return section.split(f"```{language}\n", 1)[1].split("```", 1)[0]


def test_documented_ctypes_example_runs_as_printed(tmp_path, monkeypatch):
    lead = "With ctypes, for a function in a C library of your own"
    source = _documented_block(lead, "c")
    build = re.search(r"built with `([^`]+)`", COMPILED_METRICS_PAGE.read_text().split(lead, 1)[1]).group(1)
    compiler = shutil.which(build.split()[0])
    if compiler is None:
        pytest.skip(f"no C compiler named {build.split()[0]}")
    (tmp_path / "mymetric.c").write_text(source)
    subprocess.run(build, shell=True, cwd=tmp_path, check=True)
    monkeypatch.chdir(tmp_path)

    index = NearestNeighborsGNAT(max_num_pts_per_leaf=8)
    namespace = {"index": index}
    exec(_documented_block(lead, "python"), namespace)
    _answers_like_a_scan(index)

    # The same C function through a CFUNCTYPE prototype.
    lib = namespace["lib"]
    prototype = ctypes.CFUNCTYPE(ctypes.c_double, DOUBLES, ctypes.c_ssize_t, DOUBLES, ctypes.c_ssize_t,
                                 ctypes.c_void_p)
    other = NearestNeighborsGNAT(max_num_pts_per_leaf=8)
    other.set_distance_function(prototype(("my_distance", lib)))
    _answers_like_a_scan(other)

    # A wrong type is refused, and the installed function stays.
    f = namespace["f"]
    f.argtypes = [DOUBLES, ctypes.c_int, DOUBLES, ctypes.c_int, ctypes.c_void_p]
    with pytest.raises(TypeError, match=REFUSED):
        index.set_distance_function(f)
    assert index.nearest([0.0, 0.0, 0.0])[0] == np.argmin(np.linalg.norm(
        np.random.default_rng(5).random((200, 3)), axis=1))
