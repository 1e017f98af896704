"""Vector: the point handle's sequence interface, text form and iterator."""

import gc
import math
import random
import weakref

import numpy as np
import pytest

from _nearix import Vector

from numberlike import Floaty, Indexy


def make_vector(values):
    v = Vector()
    for x in values:
        v.push_back(x)
    return v


@pytest.mark.parametrize(
    "values, text",
    [
        ([], ""),
        ([1.0, 2.5], "1 2.5 "),
        ([2.5e6, 0.0001, 0.00001], "2.5e+06 0.0001 1e-05 "),
        ([math.nan, math.inf, -math.inf, -0.0, 0.0], "nan inf -inf -0 0 "),
        ([123456789.0, 0.1234567, 100000.0, 1000000.0, 1e100, -1.5e-300],
         "1.23457e+08 0.123457 100000 1e+06 1e+100 -1.5e-300 "),
        ([1 / 3, 2.0 / 3.0, 999999.5, 9999995.0], "0.333333 0.666667 1e+06 1e+07 "),
    ],
)
def test_repr(values, text):
    v = make_vector(values)
    assert repr(v) == text
    assert str(v) == text


def test_repr_is_printf_g_with_a_blank_after_each_element():
    rng = random.Random(7)
    values = [rng.uniform(-1, 1) * 10.0 ** rng.randint(-12, 12) for _ in range(500)]
    assert repr(make_vector(values)) == "".join("%g " % x for x in values)


def test_sequence_interface():
    v = make_vector([1.0, 2.5])
    assert len(v) == 2
    assert v[0] == 1.0 and v[1] == 2.5
    assert isinstance(v[1], float)
    assert list(v) == [1.0, 2.5]
    assert v.clear() is None
    assert len(v) == 0 and repr(v) == "" and list(v) == []


def test_index_past_the_end_raises_index_error_with_empty_message():
    v = make_vector([1.0, 2.0])
    for i in (2, 3, 2**64 - 1):
        with pytest.raises(IndexError) as excinfo:
            v[i]
        assert str(excinfo.value) == ""
    with pytest.raises(IndexError):
        Vector()[0]


@pytest.mark.parametrize("key", [-1, 1.0, slice(0, 1), "0", None, 2**64])
def test_unconvertible_index_raises_type_error(key):
    v = make_vector([1.0, 2.0])
    with pytest.raises(TypeError, match="incompatible function arguments"):
        v[key]


@pytest.mark.parametrize(
    "value, stored",
    [
        (3, 3.0),
        (True, 1.0),
        (False, 0.0),
        (-2.25, -2.25),
        (2**70, float(2**70)),
        (np.float32(1.5), 1.5),
        (np.int64(-4), -4.0),
        (Floaty(), 6.5),
        (Indexy(), 7.0),
    ],
    ids=repr,
)
def test_push_back_converts(value, stored):
    v = make_vector([0.5])
    assert v.push_back(value) is None
    assert list(v) == [0.5, stored]


@pytest.mark.parametrize("value", ["3", None, [1.0], 1j, object(), np.array([1.0, 2.0])], ids=repr)
def test_push_back_refuses_and_leaves_vector_unchanged(value):
    v = make_vector([0.5, 1.5])
    with pytest.raises(TypeError, match="incompatible function arguments"):
        v.push_back(value)
    assert list(v) == [0.5, 1.5]


def test_iterator_keeps_its_vector_alive():
    v = make_vector([1.0, 2.0, 3.0])
    alive = weakref.ref(v)
    it = iter(v)
    del v
    gc.collect()
    assert alive() is not None
    assert list(it) == [1.0, 2.0, 3.0]
    del it
    gc.collect()
    assert alive() is None


def test_exhausted_iterator_keeps_raising_stop_iteration():
    v = make_vector([1.0])
    it = iter(v)
    assert iter(it) is it
    assert next(it) == 1.0
    for _ in range(3):
        with pytest.raises(StopIteration):
            next(it)
    # Growing the vector does not revive a finished iterator.
    v.push_back(2.0)
    with pytest.raises(StopIteration):
        next(it)


def test_iteration_follows_growth_and_reallocation():
    v = make_vector([0.0, 1.0, 2.0])
    it = iter(v)
    assert next(it) == 0.0
    for x in range(3, 2000):  # forces the storage to move several times
        v.push_back(float(x))
    assert list(it) == [float(x) for x in range(1, 2000)]


def test_iteration_stops_when_cleared_mid_way():
    v = make_vector([1.0, 2.0, 3.0, 4.0])
    it = iter(v)
    assert [next(it), next(it)] == [1.0, 2.0]
    v.clear()
    v.push_back(9.0)  # shorter than the position already reached
    with pytest.raises(StopIteration):
        next(it)
    with pytest.raises(StopIteration):
        next(it)

