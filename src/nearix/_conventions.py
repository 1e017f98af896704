"""How the single index reads the arguments of its calls, written again for
the indexes that answer by number without one index behind every call (the
sharded index): which objects are point numbers, counts and flags, and the
exact messages of the refusals, so that both accept and refuse alike."""

from __future__ import annotations

import operator
from typing import Any

import numpy as np
import numpy.typing as npt

__all__ = ["LARGEST_NUMBER", "count", "flag", "number_equal_to", "radii_for", "removal_numbers", "rows_of", "workers"]

# Point numbers are 32-bit: a larger or negative number names no point.
LARGEST_NUMBER = 2**32 - 1
# Where a number names no point.
NO_POINT = -1

_HEAP_TYPE = 1 << 9


def type_name(obj: object) -> str:
    """The type's name as the C API gives it (``tp_name``): a built-in
    type's module appears only for extension types, such as NumPy's."""
    kind = type(obj)
    if kind.__module__ == "builtins" or kind.__flags__ & _HEAP_TYPE:
        return kind.__name__
    return f"{kind.__module__}.{kind.__name__}"


def _held(value: int) -> int:
    return value if 0 <= value <= LARGEST_NUMBER else NO_POINT


def _is_bool(obj: object) -> bool:
    return isinstance(obj, (bool, np.bool_))


def number_equal_to(obj: object) -> int:
    """The point number equal to ``obj`` (``NO_POINT`` for none), as a dict
    would match a key: an integer's own value, or the integer that another
    number (``2.0``, a Fraction) equals. Anything else equals none."""
    kind = type(obj)
    if hasattr(kind, "__index__"):
        try:
            return _held(operator.index(obj))  # type: ignore[arg-type]
        except Exception:
            pass
    if not (hasattr(kind, "__int__") or hasattr(kind, "__float__") or isinstance(obj, complex)):
        return NO_POINT
    try:
        truncated = int(obj)  # type: ignore[call-overload]
    except Exception:  # NaN, an infinity, a complex number
        return NO_POINT
    return _held(truncated) if obj == truncated else NO_POINT


def _element_number(element: object) -> int:
    if _is_bool(element) or not hasattr(type(element), "__index__"):
        raise TypeError(f"remove_numbers takes integer point numbers, not {type(element).__name__}.")
    return _held(operator.index(element))  # type: ignore[arg-type]


def removal_numbers(numbers: object) -> tuple[npt.NDArray[np.int64], tuple[int, ...]]:
    """The numbers given for removal, flat, with ``NO_POINT`` for those that
    name no point (negative, or above ``LARGEST_NUMBER``), and their shape.
    Refuses a bool or float (element or array) and a bare number, before
    anything is removed."""
    if isinstance(numbers, np.ndarray) and numbers.dtype.kind in "iu":
        flat = numbers.reshape(-1)
        if numbers.ndim == 0:
            raise TypeError("remove_numbers takes a sequence or array of point numbers, not ndarray.")
        held = flat <= LARGEST_NUMBER if flat.dtype.kind == "u" else (flat >= 0) & (flat <= LARGEST_NUMBER)
        values = np.where(held, flat, 0).astype(np.int64)
        values[~held] = NO_POINT
        return values, numbers.shape
    if isinstance(numbers, np.ndarray) and numbers.dtype.kind != "O":
        if numbers.ndim == 0:
            raise TypeError("remove_numbers takes a sequence or array of point numbers, not ndarray.")
        raise TypeError(f"remove_numbers takes integer point numbers, not an array of dtype {numbers.dtype}.")
    # Element by element: NumPy's guess of a dtype would read True as 1 and
    # 2**63 as a float.
    given = numbers if isinstance(numbers, np.ndarray) else np.asarray(numbers, dtype=object)
    if given.ndim == 0:
        raise TypeError(f"remove_numbers takes a sequence or array of point numbers, not {type(numbers).__name__}.")
    flat = np.fromiter((_element_number(e) for e in given.reshape(-1)), dtype=np.int64, count=given.size)
    return flat, given.shape


def single_removal_number(number: object) -> int | None:
    """The number of ``remove(number)`` for one number (None when ``number``
    is a collection of them); refuses a bool or float as removal does."""
    if isinstance(number, np.ndarray):
        return None
    if _is_bool(number) or isinstance(number, (float, np.floating)):
        raise TypeError(f"remove_numbers takes integer point numbers, not {type(number).__name__}.")
    if hasattr(type(number), "__index__"):
        return _held(operator.index(number))  # type: ignore[arg-type]
    return None


def count(value: object, name: str) -> int:
    """A count (such as k): a Python int, an object with ``__index__`` or
    another number with ``__int__``; not a float; from 0 to 2**64 - 1."""
    if isinstance(value, float):
        raise TypeError(f"{name} must be an integer, got {type_name(value)}")
    try:
        number = operator.index(value)  # type: ignore[arg-type]
    except TypeError:
        kind = type(value)
        if not (hasattr(kind, "__int__") or hasattr(kind, "__float__")):
            raise TypeError(f"{name} must be an integer, got {type_name(value)}") from None
        number = int(value)  # type: ignore[call-overload]
    if number < 0:
        raise ValueError(f"{name} must be at least 0, got {value}")
    if number >= 2**64:
        raise ValueError(f"{name} must be less than 2**64, got {value}")
    return number


def flag(value: object, name: str) -> bool:
    """A flag: a bool, None (False), or an object whose truth is defined by
    ``__bool__`` (an int); not a string or a list."""
    if value is None:
        return False
    if _is_bool(value) or hasattr(type(value), "__bool__"):
        return bool(value)
    raise TypeError(f"{name} must be a bool, got {type_name(value)}")


def workers(value: Any) -> int:
    """A ``workers`` value: -1 (every core) or a positive count of threads."""
    if _is_bool(value) or not isinstance(value, (int, np.integer)):
        raise TypeError(f"workers must be an integer, got {type_name(value)}")
    if value != -1 and value < 1:
        raise ValueError(f"workers must be -1 (every core) or a positive number of threads, got {value}.")
    return int(value)


def rows_of(points: Any, call: str) -> Any:
    """The rows of a batch: a 2-D array or a list of points (each row is
    read by the index that gets it)."""
    if (isinstance(points, np.ndarray) and points.ndim == 2) or isinstance(points, list):
        return points
    raise ValueError(f"{call} expects a 2D NumPy array or a list of 1D arrays/lists.")


def radii_for(r: Any, rows: int) -> npt.NDArray[np.float64]:
    """One radius per row, from a number or a sequence of one per row."""
    radii = None
    # NumPy would read None as NaN, a radius that finds nothing.
    if r is not None:
        try:
            radii = np.asarray(r, dtype=np.float64)
        except (TypeError, ValueError):
            pass
    if radii is None:
        raise TypeError(f"r must be a number or a sequence of numbers, got {type_name(r)}")
    if radii.ndim == 0:
        return np.full(rows, float(radii))
    if radii.ndim == 1 and len(radii) == rows:
        return radii
    raise ValueError(f"r must be a number or hold one radius per row of X ({rows}).")
