"""remove_numbers (remove by point number, in batches) and `number in index`."""

import math
from fractions import Fraction

import numpy as np
import pytest

from _nearix import NearestNeighborsGNAT
from numberlike import Indexy
from recorder import Recorder

POINTS = [[float(i % 17), float(i // 17)] for i in range(120)]
# Live, removed twice, unknown, negative, past 32 bits, live again.
NUMBERS = [5, 40, 5, 119, 1000, -1, 2**32, 2**40, 0, 77, 3]


def filled(incremental_removal):
    index = NearestNeighborsGNAT(degree=3, min_degree=2, max_degree=5, max_num_pts_per_leaf=4,
                                 removed_cache_size=4, incremental_removal=incremental_removal)
    metric = Recorder()
    index.set_seed(3)
    index.set_distance_function(metric)
    index.add_list(POINTS)
    index.remove(index.handle(77))
    metric.calls.clear()
    return index, metric


@pytest.mark.parametrize("incremental_removal", [False, True])
def test_same_calls_and_answers_as_removing_each_handle(incremental_removal):
    looped, loop_metric = filled(incremental_removal)
    expected = []
    for n in NUMBERS:
        expected.append(looped.remove(looped.handle(n) if n >= 0 else None))
    batched, batch_metric = filled(incremental_removal)
    removed = batched.remove_numbers(NUMBERS)
    assert removed.dtype == np.bool_ and removed.tolist() == expected
    assert expected == [True, True, False, True, False, False, False, False, True, False, True]
    assert batch_metric.calls == loop_metric.calls
    assert [p.tolist() for p in batched.list()] == [p.tolist() for p in looped.list()]
    assert len(batched) == len(looped) == len(POINTS) - 1 - 5


@pytest.mark.parametrize(
    "numbers, shape",
    [
        ([3, 4], (2,)),
        ((3, 4), (2,)),
        (range(3, 5), (2,)),
        (np.array([3, 4], dtype=np.int32), (2,)),
        (np.array([3, 4], dtype=np.uint64), (2,)),
        (np.array([[3], [4]]), (2, 1)),  # as query returns them
        ([[3], [4]], (2, 1)),
        (np.array([3, 4], dtype=object), (2,)),
        ([np.int64(3), Indexy()], (2,)),  # Indexy is 7
        ([], (0,)),
        (np.array([], dtype=np.float64), (0,)),
    ],
    ids=repr,
)
def test_numbers_come_as_any_integer_sequence_or_array(numbers, shape):
    index, _ = filled(False)
    removed = index.remove_numbers(numbers)
    assert removed.shape == shape
    assert removed.all()
    assert len(index) == len(POINTS) - 1 - removed.size


@pytest.mark.parametrize(
    "numbers, message",
    [
        (3, "not int"),
        (np.int64(3), "not int64"),
        (np.array([3.0, 4.0]), "not an array of dtype float64"),
        (np.array([True, False]), "not an array of dtype bool"),
        (np.array(["3"]), "not an array of dtype <U1"),
        # A sequence is judged element by element: one bool or float among
        # numbers is refused, whatever dtype NumPy would guess for them all.
        ([3.0, 4.0], "not float"),
        ([5, 2.7], "not float"),
        ([True, 5], "not bool"),
        ((4, False), "not bool"),
        ([np.bool_(True), 5], "not bool"),
        (np.array([True, 4], dtype=object), "not bool"),
        (["3"], "not str"),
        ([3, None], "not NoneType"),
        ([3, 2.5, "x"], "not float"),
    ],
    ids=repr,
)
def test_anything_but_integer_numbers_is_refused_before_any_removal(numbers, message):
    index, metric = filled(False)
    with pytest.raises(TypeError, match=message):
        index.remove_numbers(numbers)
    assert metric.calls == []
    assert len(index) == len(POINTS) - 1


def test_numbers_no_point_can_have_give_false_at_any_size():
    index, _ = filled(False)
    assert index.remove_numbers([-1, 2**63]).tolist() == [False, False]
    removed = index.remove_numbers([-1, 2**63, 3, 10**30, -(10**30), 2**32 - 1])
    assert removed.tolist() == [False, False, True, False, False, False]
    assert len(index) == len(POINTS) - 2


def test_a_failure_part_way_keeps_the_removals_made_and_says_where_it_stopped():
    index, metric = filled(False)
    index.remove_numbers([30])
    # Removing 30 never measures 6 against itself; removing 6 does, and fails.
    assert not any(a == b == POINTS[6] for a, b in metric.calls)
    index, _ = filled(False)

    armed = False

    def failing_at_six(a, b):
        if armed and a == b == POINTS[6]:
            raise KeyError("down")
        return math.dist(a, b)

    index.set_distance_function(failing_at_six)  # a rebuild
    armed = True
    with pytest.raises(KeyError, match="down") as info:
        index.remove_numbers([30, 9999, 6, 8])
    assert info.value.__notes__[-1] == (
        "remove_numbers stopped at position 2: the numbers before it were handled (1 removed), the rest were not."
    )
    assert 30 not in index and 6 in index and 8 in index


@pytest.mark.parametrize("incremental_removal", [False, True])
def test_membership_of_live_numbers(incremental_removal):
    index, metric = filled(incremental_removal)
    assert 0 in index and 119 in index
    assert 77 not in index  # removed
    for absent in (120, -1, 2**32, 2**70, -(2**70)):
        assert absent not in index
    # As a dict's keys: an equal number is in, other objects are not.
    assert 2.0 in index and np.float32(2.0) in index and Fraction(2) in index and np.int8(2) in index
    assert Indexy() in index  # 7
    for other in (2.5, math.nan, math.inf, "2", None, [2], 2j, object(), True + 0.5):
        assert other not in index
    assert True in index and False in index  # 1 and 0
    assert metric.calls == []
    index.remove_numbers(range(60))
    index.rebuild()  # the removed points' numbers are gone from the tree for good
    assert [n in index for n in (0, 59, 60, 77, 119)] == [False, False, True, False, True]
    index.clear()
    assert 119 not in index and 0 not in index
    index.add([1.0, 1.0])
    assert 120 in index and 119 not in index
