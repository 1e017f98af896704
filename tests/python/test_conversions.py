"""Turning Python objects into points (add, add_list) and points into arrays
(list), and the handles add returns."""

import numpy as np
import pytest

from _nearix import Vector

from numberlike import Floaty, Indexy

POINT_KIND = "Data point must be a 1D NumPy array or a list of floats."
POINT_DIM = "Data point NumPy array must be 1D."
BATCH = "add_list expects a 2D NumPy array or a list of 1D arrays/lists."


def stored(index):
    return [a.tolist() for a in index.list()]


# --- add: one point ---------------------------------------------------------------

@pytest.mark.parametrize(
    "data, expected",
    [
        (np.array([1, 2, 3]), [1.0, 2.0, 3.0]),
        (np.array([1, 0, 1], dtype=np.uint8), [1.0, 0.0, 1.0]),
        (np.array([0.1, 2.5], dtype=np.float32), [float(np.float32(0.1)), 2.5]),
        (np.array([True, False]), [1.0, 0.0]),
        (np.array([1.5, -2.0], dtype=">f8"), [1.5, -2.0]),
        (np.arange(10.0)[::2], [0.0, 2.0, 4.0, 6.0, 8.0]),
        (np.arange(6.0).reshape(2, 3)[:, 1], [1.0, 4.0]),
        (np.arange(4.0)[::-1], [3.0, 2.0, 1.0, 0.0]),
        (np.ma.masked_array([1.0, 2.0]), [1.0, 2.0]),
        (np.array([]), []),
        ([1, True, 2.5], [1.0, 1.0, 2.5]),
        ([], []),
        ([np.float32(0.5), np.int64(3), Floaty(), Indexy(), 2**70],
         [0.5, 3.0, 6.5, 7.0, float(2**70)]),
    ],
    ids=repr,
)
def test_add_converts(index, data, expected):
    handle = index.add(data)
    assert isinstance(handle, Vector)
    assert list(handle) == expected
    assert stored(index) == [expected]


@pytest.mark.parametrize(
    "data, error, message",
    [
        (np.array(5.0), ValueError, POINT_DIM),
        (np.zeros((1, 3)), ValueError, POINT_DIM),
        (np.zeros((0, 0)), ValueError, POINT_DIM),
        (np.float64(1.0), ValueError, POINT_KIND),
        ((1.0, 2.0), ValueError, POINT_KIND),
        (Vector(), ValueError, POINT_KIND),
        (None, ValueError, POINT_KIND),
        ("1.0", ValueError, POINT_KIND),
        (range(3), ValueError, POINT_KIND),
        (1.0, ValueError, POINT_KIND),
        ([1.0, "x"], RuntimeError, "Unable to cast Python instance of type <class 'str'>"),
        ([1.0, None], RuntimeError, "Unable to cast Python instance of type <class 'NoneType'>"),
        ([[1.0]], RuntimeError, "Unable to cast Python instance of type <class 'list'>"),
    ],
    ids=repr,
)
def test_add_refuses_and_stores_nothing(index, data, error, message):
    with pytest.raises(error) as excinfo:
        index.add(data)
    if error is ValueError:
        assert str(excinfo.value) == message
    else:
        assert str(excinfo.value).startswith(message)
    assert index.size() == 0 and index.list() == []


TOO_LONG = "A point holds at most 1073741823 (2**30 - 1) coordinates."


@pytest.mark.parametrize(
    "call",
    [
        lambda index: index.add(np.broadcast_to(0.0, (2**30,))),
        lambda index: index.nearest_k(np.broadcast_to(0.0, (2**30,)), 1),
        lambda index: index.add_list(np.broadcast_to(0.0, (2, 2**30))),
        lambda index: index.add_list([[0.0], np.broadcast_to(0.0, (2**30,))]),
        lambda index: index.query(np.broadcast_to(0.0, (1, 2**31)), k=1),
    ],
)
def test_a_point_longer_than_a_point_can_be_is_refused_naming_the_limit(index, call):
    # Broadcast rows take no memory: the refusal comes before any copy.
    index.add([0.0])
    with pytest.raises(ValueError) as excinfo:
        call(index)
    assert str(excinfo.value) == TOO_LONG
    assert stored(index) == [[0.0]]


@pytest.mark.parametrize("data", [np.array(["a", "b"]), np.array([1, {}], dtype=object)], ids=repr)
def test_numpy_cast_error_propagates_unchanged(index, data):
    with pytest.raises(Exception) as ours:
        index.add(data)
    with pytest.raises(Exception) as numpys:
        np.asarray(data, dtype=np.float64)
    assert type(ours.value) is type(numpys.value)
    assert str(ours.value) == str(numpys.value)
    assert index.size() == 0


def test_point_is_a_copy_of_its_source(index):
    array = np.array([1.0, 2.0])
    values = [3.0, 4.0]
    index.add(array)
    index.add(values)
    array[0] = 99.0
    values[0] = 99.0
    values.append(5.0)
    assert stored(index) == [[1.0, 2.0], [3.0, 4.0]]


def test_list_changed_while_converting_stays_in_bounds(index):
    data = []

    class Shrinks:
        def __float__(self):
            data.clear()
            return 2.0

    data.extend([1.0, Shrinks(), 3.0, 4.0])
    assert list(index.add(data)) == [1.0, 2.0]

    rows = []

    class ShrinksRows:
        def __float__(self):
            rows.clear()
            return 5.0

    rows.extend([[1.0], [ShrinksRows()], [3.0]])
    assert [list(h) for h in index.add_list(rows)] == [[1.0], [5.0]]


# --- handles and list() ---------------------------------------------------------

def test_handle_shares_the_stored_point(index):
    handle = index.add([1.0, 2.0])
    assert repr(handle) == "1 2 "
    assert index.size() == 1
    handle.push_back(3.0)
    assert stored(index) == [[1.0, 2.0, 3.0]]
    assert index.add([1.0, 2.0]) is not handle


def test_list_returns_independent_arrays(index):
    index.add([1.0, 2.0])
    index.add([])
    first = index.list()
    second = index.list()
    for a in first:
        assert a.dtype == np.float64 and a.ndim == 1
        assert a.flags.c_contiguous and a.flags.writeable and a.flags.owndata
        assert a.dtype.isnative
    assert first[1].shape == (0,)
    assert first[0] is not second[0]
    first[0][0] = 42.0
    assert stored(index) == [[1.0, 2.0], []]
    with pytest.raises(TypeError):
        index.remove(first[0])


# --- add_list: a batch ----------------------------------------------------------

@pytest.mark.parametrize(
    "data, expected",
    [
        (np.arange(6.0).reshape(3, 2), [[0.0, 1.0], [2.0, 3.0], [4.0, 5.0]]),
        (np.arange(6).reshape(2, 3).T, [[0.0, 3.0], [1.0, 4.0], [2.0, 5.0]]),
        (np.arange(12.0).reshape(3, 4)[::2, 1::2], [[1.0, 3.0], [9.0, 11.0]]),
        (np.ones((2, 2), dtype=np.float32), [[1.0, 1.0], [1.0, 1.0]]),
        (np.zeros((0, 5)), []),
        (np.zeros((0, 0)), []),
        (np.zeros((4, 0)), [[], [], [], []]),  # as [[]] * 4 gives
        (np.zeros((6, 0))[::2], [[], [], []]),
        ([], []),
        ([np.array([1.0, 2.0]), [3.0, 4.0], [5.0]], [[1.0, 2.0], [3.0, 4.0], [5.0]]),
        ([np.array([1, 2]), [], np.arange(3.0)[::2]], [[1.0, 2.0], [], [0.0, 2.0]]),
    ],
    ids=repr,
)
def test_add_list_converts(index, data, expected):
    handles = index.add_list(data)
    assert isinstance(handles, list)
    assert all(isinstance(h, Vector) for h in handles)
    assert len({id(h) for h in handles}) == len(handles)
    assert [list(h) for h in handles] == expected
    assert index.size() == len(expected)


@pytest.mark.parametrize(
    "data, error, message",
    [
        (np.zeros(3), ValueError, BATCH),
        (np.array(1.0), ValueError, BATCH),
        (np.zeros((2, 2, 2)), ValueError, BATCH),
        (((1.0,), (2.0,)), ValueError, BATCH),
        (None, ValueError, BATCH),
        (Vector(), ValueError, BATCH),
        ([[1.0], (2.0,)], ValueError, POINT_KIND),
        ([[1.0], "x"], ValueError, POINT_KIND),
        ([[1.0], np.zeros((1, 1))], ValueError, POINT_DIM),
        ([[1.0], [2.0, "x"]], RuntimeError, None),
    ],
    ids=repr,
)
def test_add_list_refuses_and_stores_nothing(index, data, error, message):
    index.add([0.0])
    with pytest.raises(error) as excinfo:
        index.add_list(data)
    if message is not None:
        assert str(excinfo.value) == message
    assert stored(index) == [[0.0]]


def test_add_list_rows_are_copies(index):
    rows = np.zeros((2, 2))
    index.add_list(rows)
    rows[:] = 7.0
    assert stored(index) == [[0.0, 0.0], [0.0, 0.0]]
