"""numba functions of the compiled-metric signature, made into the cfunc that
``set_distance_function`` runs (and those of a block form's ``bind``,
``measure`` and ``release``, made into the cfuncs ``BlockMetric`` runs).

A numba ``cfunc`` cannot be pickled, but the ``numba.njit`` function it is
made from can (numba pickles its Python code): the index keeps that function
and compiles the cfunc wherever it is installed, so that a copy, an unpickled
index or a Dask worker gets the same compiled metric.
"""

from __future__ import annotations

import inspect
from typing import Any

_POSITIONAL = (inspect.Parameter.POSITIONAL_ONLY, inspect.Parameter.POSITIONAL_OR_KEYWORD)


def _required_positional_count(function: Any) -> int | None:
    """The number of parameters when every one is positional and has no
    default, otherwise None."""
    try:
        parameters = list(inspect.signature(function).parameters.values())
    except (TypeError, ValueError):
        return None
    if any(p.kind not in _POSITIONAL or p.default is not p.empty for p in parameters):
        return None
    return len(parameters)


def compiled_distance(dispatcher: Any) -> Any:
    """The cfunc ``float64(CPointer(float64), intp, CPointer(float64), intp,
    voidptr)`` (or without the voidptr) calling ``dispatcher``, for a function
    of exactly five (four) required positional parameters; None for any other
    function, which stays a Python callable called with two lists (a function
    of the C signature could never be called that way)."""
    count = _required_positional_count(dispatcher.py_func)
    if count not in (4, 5):
        return None
    import numba
    from numba import types

    coordinates = types.CPointer(types.float64)
    parameters = [coordinates, types.intp, coordinates, types.intp, types.voidptr][:count]

    # The dispatcher is called, not its Python code recompiled, so that its
    # own options (fastmath, error_model, ...) hold.
    if count == 5:
        def call(a, len_a, b, len_b, user_data):  # type: ignore[no-untyped-def]
            return dispatcher(a, len_a, b, len_b, user_data)
    else:
        def call(a, len_a, b, len_b):  # type: ignore[no-untyped-def]
            return dispatcher(a, len_a, b, len_b)

    return numba.cfunc(types.float64(*parameters))(call)


# The parts of a block form: their parameters and result, as numba types by
# name (numba is imported only when one is compiled).
_BLOCK_PARTS = {
    "bind": ("voidptr", ["coordinates", "intp", "voidptr"]),
    "measure": (
        "void",
        ["voidptr", "coordinates", "intp", "coordinates", "intp", "intp", "intp", "float64", "coordinates"],
    ),
    "release": ("void", ["voidptr"]),
}


def compiled_block_part(dispatcher: Any, part: str) -> Any:
    """The cfunc of the block form's ``part`` (``"bind"``, ``"measure"`` or
    ``"release"``, see docs/block-metrics.md) calling ``dispatcher``, for a
    function of exactly that many required positional parameters; None for
    any other function."""
    result, names = _BLOCK_PARTS[part]
    if _required_positional_count(dispatcher.py_func) != len(names):
        return None
    import numba
    from numba import types

    def numba_type(name: str) -> Any:
        if name == "coordinates":
            return types.CPointer(types.float64)  # type: ignore[no-untyped-call]
        return getattr(types, name)

    signature = numba_type(result)(*[numba_type(name) for name in names])
    # One wrapper per part, calling the dispatcher so that its own options hold.
    def measure(bound, query, len_query, rows, len_rows, count, stride, cutoff, out):  # type: ignore[no-untyped-def]
        dispatcher(bound, query, len_query, rows, len_rows, count, stride, cutoff, out)

    def bind(query, len_query, user_data):  # type: ignore[no-untyped-def]
        return dispatcher(query, len_query, user_data)

    def release(bound):  # type: ignore[no-untyped-def]
        dispatcher(bound)

    call = {"measure": measure, "bind": bind, "release": release}[part]
    return numba.cfunc(signature)(call)
