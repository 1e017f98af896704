"""Saved and loaded, unpickled and copied indexes are the index they came
from: the same points to the bit, numbers, tree, counters and marks, and the
same answers and distance calls for whatever follows; handle(number)."""

import copy
import math
import pickle
import random
import re

import numpy as np
import pytest

from _nearix import NearestNeighborsGNAT, Vector
from text_state import marked_slots, text_state

CALLS = []


def logged_dist(a, b):
    CALLS.append((tuple(a), tuple(b)))
    return math.dist(a, b)


UNPICKLABLE = lambda a, b: math.dist(a, b)  # noqa: E731


class CountingDistance:
    def __init__(self):
        self.calls = 0

    def __call__(self, a, b):
        self.calls += 1
        return math.dist(a, b)


PARAMETERS = [
    dict(degree=3, min_degree=2, max_degree=5, max_num_pts_per_leaf=4, removed_cache_size=7, rebalancing=True),
    dict(max_num_pts_per_leaf=8),
    dict(degree=2, min_degree=1, max_degree=3, max_num_pts_per_leaf=5, removed_cache_size=30),
    dict(max_num_pts_per_leaf=6, removed_cache_size=40, incremental_removal=True),
]


def random_point(rng):
    return [rng.uniform(-1e3, 1e3) * rng.random() ** 3 for _ in range(3)]


def build(parameters, seed):
    """An index of full-precision points with pending removal marks and a
    rotated search start."""
    rng = random.Random(seed)
    index = NearestNeighborsGNAT(**parameters)
    index.set_distance_function(logged_dist)
    index.set_seed(seed)
    handles = index.add_list([random_point(rng) for _ in range(60)])
    for _ in range(40):
        handles.append(index.add(random_point(rng)))
    for _ in range(5):
        index.nearest(random_point(rng))
    # until marks are pending: removing a pivot rebuilds the tree without them
    for removals, h in enumerate(rng.sample(handles, 60), 1):
        index.remove(h)
        marks = len(marked_slots(index))
        if marks >= 2 or (marks and removals >= 40):
            break
    return index


def saved_text(index, path):
    index.save(str(path))
    return re.sub(r"0x[0-9a-f]+ ", "", path.read_text())


def coordinates_by_number(index, count):
    return [None if (h := index.handle(n)) is None else [x.hex() for x in h] for n in range(count)]


def follow_up(index, seed):
    """Adds, removes (by handle), queries; returns the answers and the calls."""
    rng = random.Random(seed)
    CALLS.clear()
    answers = []
    for step in range(80):
        op = rng.randrange(5)
        if op == 0:
            for _ in range(rng.randrange(1, 8)):
                index.add(random_point(rng))
        elif op == 1:
            answers.append(index.remove(index.handle(rng.randrange(120))))
        elif op == 2:
            answers.append(index.nearest(random_point(rng))[0])
        elif op == 3:
            numbers, arrays = index.nearest_k(random_point(rng), rng.randrange(1, 6))
            answers.append((numbers, [a.tobytes() for a in arrays]))
        else:
            answers.append(index.nearest_r(random_point(rng), rng.uniform(0, 300))[0])
        answers.append(index.size())
    return answers, list(CALLS)


def save_and_load(index, tmp_path):
    index.save(str(tmp_path / "kept.idx"))
    # The removal mode travels with the file: any index loads it in the saved mode.
    loaded = NearestNeighborsGNAT()
    loaded.set_distance_function(logged_dist)
    loaded.load(str(tmp_path / "kept.idx"))
    return loaded


WAYS = {
    "save-load": save_and_load,
    "pickle": lambda index, _: pickle.loads(pickle.dumps(index)),
    "pickle-protocol-0": lambda index, _: pickle.loads(pickle.dumps(index, protocol=0)),
    "deepcopy": lambda index, _: copy.deepcopy(index),
    "copy": lambda index, _: copy.copy(index),
    # a state in the format of earlier releases
    "text-state": lambda index, _: restored(text_state(index)),
}


def restored(state):
    index = NearestNeighborsGNAT.__new__(NearestNeighborsGNAT)
    index.__setstate__(state)
    return index


@pytest.mark.parametrize("parameters", PARAMETERS, ids=["small-leaves", "defaults", "degree-2", "incremental"])
@pytest.mark.parametrize("way", WAYS)
def test_the_copy_is_the_same_index(parameters, way, tmp_path):
    original = build(parameters, seed=len(way) + parameters["max_num_pts_per_leaf"])
    count = 100
    before = saved_text(original, tmp_path / "original.idx")
    assert marked_slots(original)

    CALLS.clear()
    kept = WAYS[way](original, tmp_path)
    if way != "save-load":
        assert CALLS == []  # restoring measures nothing, marks included
    assert kept is not original
    assert saved_text(kept, tmp_path / "kept-again.idx") == before
    assert coordinates_by_number(kept, count) == coordinates_by_number(original, count)
    assert kept.handle(0) is not original.handle(0)
    # a handle names its own index's point only (both searches alike, so the
    # rotating starts stay equal)
    assert original.remove(kept.handle(1)) is False
    assert kept.remove(original.handle(1)) is False

    if way == "save-load":  # the file leaves the random generator to the loading index
        original.set_seed(11)
        kept.set_seed(11)
    expected = follow_up(original, seed=5)
    assert follow_up(kept, seed=5) == expected
    assert len(expected[1]) > 1000


def test_saved_numbers_keep_every_bit(tmp_path):
    index = NearestNeighborsGNAT()
    index.set_distance_function(math.dist)
    points = [[0.1234567, 1 / 3, -2.5e-6], [5e-324, 1.7976931348623157e308, 0.1], [0.5, 2.0, 1e22]]
    index.add_list(points)
    loaded = save_and_load(index, tmp_path)
    assert [list(loaded.handle(n)) for n in range(3)] == points
    text = (tmp_path / "kept.idx").read_text()
    assert "\n0.1234567 0.3333333333333333 -2.5e-06 \n" in text
    assert "\n0.5 2 1e+22 \n" in text  # values that six digits hold keep their short form


def test_handles_name_stored_points_added_and_loaded(tmp_path):
    index = NearestNeighborsGNAT(max_num_pts_per_leaf=3)
    index.set_distance_function(math.dist)
    handles = index.add_list(np.arange(20.0).reshape(10, 2))
    assert all(index.handle(n) is h for n, h in enumerate(handles))
    assert index.remove(index.handle(4)) is True
    assert index.handle(4) is handles[4]  # removed points keep their number
    for number in (10, 2**31, 2**32 - 1, 2**32, 2**64 - 1):
        assert index.handle(number) is None
    with pytest.raises(TypeError):
        index.handle(-1)
    with pytest.raises(TypeError):
        index.handle(1.0)

    loaded = save_and_load(index, tmp_path)
    assert loaded.handle(0) is not handles[0] and list(loaded.handle(0)) == [0.0, 1.0]
    assert loaded.remove(handles[7]) is False
    assert loaded.remove(loaded.handle(7)) is True
    assert loaded.remove(loaded.handle(7)) is False
    assert loaded.size() == 8 and 7 not in loaded.nearest_k([14.0, 15.0], 10)[0]
    assert NearestNeighborsGNAT().handle(0) is None


def sum_gap(a, b):
    return abs(sum(a) - sum(b))


# A bulk build, a load and a copy place their points in memory as the tree
# reads them, before any handle leaves (under incremental removal each point
# gets a block of its own instead): the handles handed out afterwards must be
# the stored points, hold their rows, and grow, clear and be removed like any
# other (rows of mixed lengths included).
@pytest.mark.parametrize(
    "rows",
    [np.random.default_rng(1).random((700, 3)),
     [[float(i % 7)] * (1 + i % 3) for i in range(300)]],
    ids=["array", "mixed lengths"])
@pytest.mark.parametrize("incremental", [False, True])
def test_points_of_a_bulk_build_load_or_copy_are_their_handles(rows, incremental, tmp_path):
    index = NearestNeighborsGNAT(max_num_pts_per_leaf=8, incremental_removal=incremental)
    index.set_distance_function(sum_gap)
    handles = index.add_list(rows)
    index.save(str(tmp_path / "kept.idx"))
    loaded = NearestNeighborsGNAT(incremental_removal=incremental)
    loaded.set_distance_function(sum_gap)
    loaded.load(str(tmp_path / "kept.idx"))
    for built, held in ((index, handles), (loaded, None), (copy.copy(index), None)):
        held = held or [built.handle(n) for n in range(len(rows))]
        assert all(built.handle(n) is h for n, h in enumerate(held))
        assert [list(h) for h in held] == [list(r) for r in rows]
        numbers, points = built.nearest_k([0.5, 0.25], 20)
        assert [list(p) for p in points] == [list(rows[n]) for n in numbers]
        held[3].push_back(9.0)
        held[4].clear()
        assert built.remove(held[5]) is True and built.remove(held[5]) is False
        numbers, points = built.nearest_r([9.0], 1e9)
        assert sorted(numbers) == [n for n in range(len(rows)) if n != 5]
        assert list(built.handle(3)) == [*rows[3], 9.0] and len(built.handle(4)) == 0


def test_the_metric_object_travels_with_the_index():
    shared = CountingDistance()
    index = NearestNeighborsGNAT(max_num_pts_per_leaf=3)
    index.set_distance_function(shared)
    index.add_list([[float(i)] for i in range(30)])
    for clone in (copy.copy(index), copy.deepcopy(index)):
        calls = shared.calls
        clone.nearest([3.3])
        assert shared.calls > calls  # the copy calls the very same object
        clone.add([100.0])
        assert clone.size() == 31 and index.size() == 30

    unpickled = pickle.loads(pickle.dumps(index))
    calls = shared.calls
    assert unpickled.nearest([3.3])[0] == 3
    assert shared.calls == calls  # a pickle carries a copy of the object

    index.set_distance_function(UNPICKLABLE)
    with pytest.raises(pickle.PicklingError):
        pickle.dumps(index)
    assert copy.deepcopy(index).nearest([7.2])[0] == 7

    bare = pickle.loads(pickle.dumps(NearestNeighborsGNAT(degree=5)))
    bare.add([1.0])
    with pytest.raises(RuntimeError, match="bad_function_call"):
        bare.nearest([1.0])


def test_a_vector_pickles_as_its_coordinates():
    index = NearestNeighborsGNAT()
    index.set_distance_function(math.dist)
    handle = index.add([0.1, 2.5, -1e300])
    for clone in (pickle.loads(pickle.dumps(handle)), pickle.loads(pickle.dumps(handle, 0)), copy.deepcopy(handle)):
        assert isinstance(clone, Vector) and clone is not handle
        assert list(clone) == [0.1, 2.5, -1e300]
        assert index.remove(clone) is False
    assert pickle.loads(pickle.dumps(Vector())).__len__() == 0


@pytest.fixture
def state():
    index = NearestNeighborsGNAT(max_num_pts_per_leaf=3)
    index.set_distance_function(math.dist)
    handles = index.add_list([[float(i), 0.0] for i in range(12)])
    while not marked_slots(index):
        index.remove(handles.pop())
    return text_state(index), index.size()


@pytest.mark.parametrize("edit", [
    lambda s: s[:4],
    lambda s: (2,) + s[1:],
    lambda s: (s[0], s[1].decode()) + s[2:],
    lambda s: s[:3] + ([-1],) + s[4:],
    lambda s: s[:3] + ([10**6],) + s[4:],
    lambda s: s[:3] + ([],) + s[4:],
    lambda s: s[:2] + (s[2][:-4],) + s[3:],
    lambda s: s[:2] + (s[2] + " 1",) + s[3:],
    lambda s: (s[0], s[1].replace(b"\nsize: ", b"\nsize: 9")) + s[2:],
    lambda s: (s[0], s[1][: s[1].index(b"Tree:")]) + s[2:],
    lambda s: (2**70,) + s[1:],
    lambda s: s[:3] + ([2**70],) + s[4:],
    lambda s: s[:3] + ([2**64],) + s[4:],
    lambda s: s[:3] + (s[3] + s[3][:1],) + s[4:],  # a slot twice
    lambda s: s[:5] + (True,),  # marks on leaf entries under incremental removal
    lambda s: (s[0], s[1].replace(b"\nRemoved:\n", b"\nRemoved:\n99\n")) + s[2:],  # an undefined number
], ids=range(16))
def test_a_damaged_state_is_refused(state, edit):
    state, size = state
    blank = NearestNeighborsGNAT.__new__(NearestNeighborsGNAT)
    with pytest.raises(ValueError):
        blank.__setstate__(edit(state))
    blank.__setstate__(state)
    assert blank.size() == size


def test_marks_must_be_of_the_kind_the_removal_mode_makes():
    """Incremental removal marks only pivots, the other mode only leaf
    entries; a state with the mode flipped would answer with removed points,
    or free entries that marks still name."""
    index = NearestNeighborsGNAT(max_num_pts_per_leaf=3, incremental_removal=True)
    index.set_distance_function(math.dist)
    handles = index.add_list([[float(i), 0.0] for i in range(12)])
    for number, h in enumerate(handles):
        assert index.remove(h)
        if marked_slots(index):
            break
    state = text_state(index)
    assert state[3]
    blank = NearestNeighborsGNAT.__new__(NearestNeighborsGNAT)
    with pytest.raises(ValueError, match="removal mode of the file text and the state differ"):
        blank.__setstate__(state[:5] + (False,))
    # The same in a state whose text does not name the mode, as earlier ones.
    unnamed = state[1].replace(b"incrementalRemoval: 1\n", b"")
    with pytest.raises(ValueError, match="removed slot .* is a pivot"):
        blank.__setstate__((state[0], unnamed) + state[2:5] + (False,))
    blank.__setstate__(state)
    assert blank.remove(blank.handle(number)) is False  # the routing pivot, removed already
    assert blank.size() == index.size() == 11 - number


def drained(index, rng):
    for n in range(200):
        if (h := index.handle(n)) is not None:
            index.remove(h)
    assert index.size() == 0
    return index


def with_routing_pivots(parameters, seed):
    index = build(parameters, seed)
    assert any(index.__getstate__()[3])
    return index


def with_metric(index, metric=logged_dist):
    index.set_distance_function(metric)
    return index


def of_mixed_lengths(index, rng):
    index.add_list([[rng.random()] * rng.randrange(0, 5) for _ in range(30)])
    return index


STATES = {
    "pending-marks": lambda rng: build(PARAMETERS[0], 3),
    "routing-pivots": lambda rng: with_routing_pivots(PARAMETERS[3], 4),
    "leaf-filter": lambda rng: build(dict(PARAMETERS[2], pivot_distances=3), 5),
    "leaf-filter-incremental": lambda rng: build(dict(PARAMETERS[3], pivot_distances=2), 6),
    "drained": lambda rng: drained(build(PARAMETERS[1], 7), rng),
    "drained-incremental": lambda rng: drained(build(PARAMETERS[3], 8), rng),
    "mixed-lengths": lambda rng: of_mixed_lengths(
        with_metric(NearestNeighborsGNAT(max_num_pts_per_leaf=3), lambda a, b: abs(sum(a) - sum(b))), rng),
    "empty": lambda rng: with_metric(NearestNeighborsGNAT()),
}


@pytest.mark.parametrize("kind", STATES)
def test_old_and_new_states_restore_the_same_index(kind, tmp_path):
    """Both formats give an index whose own state and saved text are the
    original's, and which then goes on exactly as the original does."""
    rng = random.Random(kind)
    original = STATES[kind](rng)
    state = original.__getstate__()
    text = saved_text(original, tmp_path / "original.idx")
    copies = [restored(state), restored(text_state(original)), copy.deepcopy(original)]
    for kept in copies:
        again = kept.__getstate__()
        assert again[:4] == state[:4] and again[5:] == state[5:]
        assert saved_text(kept, tmp_path / "kept.idx") == text
    if kind != "mixed-lengths":
        expected = follow_up(original, 11)
        for kept in copies:
            assert follow_up(kept, 11) == expected


@pytest.fixture
def binary_state():
    index = NearestNeighborsGNAT(max_num_pts_per_leaf=3)
    index.set_distance_function(math.dist)
    index.add_list([[float(i), 0.0] for i in range(12)])
    return index.__getstate__()


def replaced(state, at, value):
    return state[:at] + (value,) + state[at + 1:]


@pytest.mark.parametrize("edit, message", [
    (lambda s: s[:13], "Not a pickled"),
    (lambda s: replaced(s, 7, bytearray(s[7])), "Not a pickled"),
    (lambda s: replaced(s, 1, s[1][7::-1] + s[1][8:]), "another byte order"),
    (lambda s: replaced(s, 7, s[7][:-3]), "coordinates array is cut inside a value"),
    (lambda s: replaced(s, 7, s[7][:-8]), "lengths run past their coordinates"),
    (lambda s: replaced(s, 7, s[7] + s[7][:8]), "lengths do not cover"),
    (lambda s: replaced(s, 12, s[12] + s[12][:4]), "leaf points do not match"),
    (lambda s: replaced(s, 8, s[8][:-16]), "radii do not match the nodes"),
    (lambda s: replaced(s, 5, s[5][4:8] + s[5][4:]), "given twice"),
], ids=["fields", "not-bytes", "byte-order", "cut-value", "short", "long", "leaf-points", "nodes", "numbers"])
def test_a_damaged_binary_state_names_what_is_wrong(binary_state, edit, message):
    blank = NearestNeighborsGNAT.__new__(NearestNeighborsGNAT)
    with pytest.raises(ValueError, match=message):
        blank.__setstate__(edit(binary_state))
    blank.__setstate__(binary_state)
    assert blank.size() == 12
