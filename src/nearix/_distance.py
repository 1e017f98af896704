"""A distance function of any kind the index takes, as a Python function of
two lists of floats that returns what the index would measure.

``check_metric`` calls it: a compiled function is called through ctypes with
the coordinates as the index passes them (a pointer and a length each, and
the user data of a capsule), and a Python function's result is converted as
the index converts it, so that what passes the check is what the index
accepts.
"""

from __future__ import annotations

import ctypes
from collections.abc import Callable
from typing import Any

from _nearix import NearestNeighborsGNAT
from nearix import metrics as _metrics

__all__ = ["as_python_distance", "distance_result"]

PythonDistance = Callable[[list[float], list[float]], float]

_DOUBLES = ctypes.POINTER(ctypes.c_double)


def distance_result(value: Any) -> float:
    """``value`` as the index reads a Python metric's result: a float, an int
    or an object with ``__float__`` or ``__index__``; anything else (a str
    such as '1.0') is refused as the index refuses it."""
    if isinstance(value, float):
        return float(value)
    kind = type(value)
    if hasattr(kind, "__float__") or hasattr(kind, "__index__"):
        return float(value)
    raise RuntimeError(
        f"The distance function returned a {kind.__name__}, which is not a number: it must return a float, "
        "an int, or an object with __float__ or __index__."
    )


def as_python_distance(f: Any) -> PythonDistance:
    """A Python function measuring what an index with ``f`` installed
    measures. ``f`` may be a ready-made metric's name.

    Raises what ``set_distance_function`` raises for an object it refuses
    (a compiled function of another signature, a numba function that does
    not compile for it), ValueError for an unknown name and TypeError for an
    object that is neither callable nor a compiled function."""
    f = _metrics.resolve(f)
    if _metrics.is_ready_made(f):
        return f  # type: ignore[no-any-return]
    capsule = _capsule_of(f)
    if capsule is None and not callable(f):
        raise TypeError(
            f"check_metric needs a distance function: a callable f(a, b), a compiled function or a metric's "
            f"name, got {type(f).__name__}."
        )
    # The index's own refusals, and its choice between a compiled function
    # and a Python callable; an empty index measures nothing.
    NearestNeighborsGNAT().set_distance_function(f)
    if capsule is not None:
        return _from_capsule(capsule)
    function = _c_function_of(f)
    if function is None:
        return _converting(f)
    return _from_c_function(function, len(function.argtypes))


def _converting(f: Callable[[list[float], list[float]], Any]) -> PythonDistance:
    def distance(a: list[float], b: list[float]) -> float:
        return distance_result(f(a, b))

    return distance


def _capsule_of(f: Any) -> Any:
    """The capsule of a capsule or of a LowLevelCallable-style tuple."""
    if type(f).__name__ == "PyCapsule":
        return f
    # A LowLevelCallable refuses indexing: its tuple items are read as a tuple's.
    if isinstance(f, tuple) and type(f) is not tuple and tuple.__len__(f):
        first = tuple.__getitem__(f, 0)
        if type(first).__name__ == "PyCapsule":
            return first
    return None


def _c_function_of(f: Any) -> Any:
    """The ctypes function the index would call for ``f``, or None for a
    Python callable."""
    if isinstance(f, ctypes._CFuncPtr):  # type: ignore[attr-defined]
        return f
    module = type(f).__module__ or ""
    if not module.startswith("numba"):
        return None
    if hasattr(f, "ctypes") and hasattr(f, "address"):  # a cfunc
        return f.ctypes
    if hasattr(f, "py_func"):  # a dispatcher, compiled as the index compiles it
        from nearix._numba_metric import compiled_distance

        cfunc = compiled_distance(f)
        return None if cfunc is None else cfunc.ctypes
    return None


def _from_c_function(function: Any, arity: int, user_data: int | None = None) -> PythonDistance:
    def distance(a: list[float], b: list[float]) -> float:
        first = (ctypes.c_double * len(a))(*a)
        second = (ctypes.c_double * len(b))(*b)
        if arity == 5:
            return float(function(first, len(a), second, len(b), user_data))
        return float(function(first, len(a), second, len(b)))

    return distance


def _from_capsule(capsule: Any) -> PythonDistance:
    api = ctypes.pythonapi
    api.PyCapsule_GetName.restype, api.PyCapsule_GetName.argtypes = ctypes.c_char_p, [ctypes.py_object]
    api.PyCapsule_GetPointer.restype = ctypes.c_void_p
    api.PyCapsule_GetPointer.argtypes = [ctypes.py_object, ctypes.c_char_p]
    api.PyCapsule_GetContext.restype, api.PyCapsule_GetContext.argtypes = ctypes.c_void_p, [ctypes.py_object]
    name = api.PyCapsule_GetName(capsule)
    arity = name.count(b",") + 1
    types: list[Any] = [_DOUBLES, ctypes.c_ssize_t, _DOUBLES, ctypes.c_ssize_t, ctypes.c_void_p][:arity]
    function = ctypes.CFUNCTYPE(ctypes.c_double, *types)(api.PyCapsule_GetPointer(capsule, name))
    distance = _from_c_function(function, arity, api.PyCapsule_GetContext(capsule))

    def keeping_capsule(a: list[float], b: list[float]) -> float:
        # The function lives as long as its capsule.
        _ = capsule
        return distance(a, b)

    return keeping_capsule
