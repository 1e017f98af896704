"""Notes that tell the user what to do, attached to errors whose type and
message stay exactly as they were."""

import math
import os
import stat

import pytest

from _nearix import NearestNeighborsGNAT, Vector

NO_METRIC = "No distance function is installed: install one with set_distance_function(f) first."


def raised(call):
    with pytest.raises(Exception) as info:
        call()
    return info.value


def test_no_distance_function():
    index = NearestNeighborsGNAT()
    handle = index.add([1.0])
    for call in (lambda: index.nearest([0.0]), lambda: index.query([[0.0]]),
                 lambda: index.remove(handle), lambda: index.add_list([[2.0]] * 60)):
        error = raised(call)
        assert type(error) is RuntimeError and str(error) == "bad_function_call"
        assert error.__notes__[0] == NO_METRIC


OWED = (" The tree around them is not fully split yet, so queries measure more points than they need (up to all "
        "of them) until the next add or add_list, or index.rebuild(), finishes the split.")


@pytest.mark.parametrize(
    "start, batch, stored, unsplit",
    [
        (0, 60, "60 points were stored and numbered 0 to 59", OWED),  # the bulk build, then its split
        (3, 3, "2 points were stored and numbered 3 to 4", OWED),  # one by one until a leaf splits
    ],
)
def test_failed_bulk_add_tells_which_points_stayed(start, batch, stored, unsplit):
    index = NearestNeighborsGNAT(degree=2, min_degree=1, max_degree=3, max_num_pts_per_leaf=3 if start else 50)
    index.add_list([[float(i)] for i in range(start)])
    error = raised(lambda: index.add_list([[0.5 + i] for i in range(batch)]))
    assert str(error) == "bad_function_call"
    assert error.__notes__ == [
        NO_METRIC,
        stored + " before the failure: they are in the index, and reachable by number with index.handle(n)."
        + unsplit,
    ]
    assert index.size() == start + int(stored.split()[0])

    calls = []
    index.set_distance_function(lambda a, b: calls.append(1) or math.dist(a, b))  # the advice: a rebuild
    calls.clear()
    assert index.nearest([7.2])[1].tolist() == [2.0 if start else 7.5]
    assert len(calls) < 30


def test_a_metric_error_after_stored_points_keeps_its_type_and_gains_the_note():
    index = NearestNeighborsGNAT(degree=2, min_degree=1, max_degree=3, max_num_pts_per_leaf=3)

    def metric(a, b):
        raise KeyError("mine")

    index.set_distance_function(metric)
    error = raised(lambda: index.add_list([[1.0]] * 5))
    assert type(error) is KeyError and error.args == ("mine",)
    assert error.__notes__[-1].startswith("5 points were stored and numbered 0 to 4")
    # Failures that store nothing say nothing more.
    error = raised(lambda: index.nearest([1.0]))
    assert type(error) is KeyError and not hasattr(error, "__notes__")


@pytest.mark.parametrize("result, type_name", [(None, "NoneType"), ("1.5", "str"), ([0.0], "list")])
def test_metric_result_that_is_not_a_number(result, type_name):
    index = NearestNeighborsGNAT()
    index.add([1.0])
    index.set_distance_function(lambda a, b: result)
    error = raised(lambda: index.nearest([0.0]))
    assert type(error) is RuntimeError
    assert str(error).startswith(f"Unable to cast Python instance of type <class '{type_name}'>")
    assert error.__notes__ == [
        f"The distance function returned a {type_name}, which is not a number: "
        "it must return a float, an int, or an object with __float__ or __index__."
    ]


@pytest.mark.parametrize(
    "call, invoked",
    [
        (lambda i: i.remove([0.0, 0.0]), ", [0.0, 0.0]"),
        (lambda i: i.remove(point_ptr=(1,)), "; kwargs: point_ptr=(1,)"),
        (lambda i: i.remove(Vector(), 2), ", , 2"),  # an empty Vector shows as nothing
    ],
)
def test_remove_with_a_wrong_argument(call, invoked):
    index = NearestNeighborsGNAT()
    index.set_distance_function(math.dist)
    error = raised(lambda: call(index))
    assert type(error) is TypeError
    assert str(error).startswith(
        "remove(): incompatible function arguments. The following argument types are supported:\n"
        "    1. (self: _nearix.NearestNeighborsGNAT, point_ptr: _nearix.Vector) -> bool\n\n"
        f"Invoked with: {index!r}{invoked}"
    )
    assert error.__notes__ == [
        "remove takes the Vector that add (or add_list) returned for the point, not its coordinates."
    ]
    assert index.remove(None) is False and index.remove(point_ptr=index.add([1.0])) is True


def test_type_error_of_the_metric_during_remove_gets_no_argument_note():
    def picky(a, b):
        if len(a) != len(b):
            raise TypeError("lengths differ")
        return math.dist(a, b)

    index = NearestNeighborsGNAT()
    index.set_distance_function(picky)
    index.add([0.0, 0.0])
    odd = index.add([1.0])
    for call in (lambda: index.remove(odd), lambda: index.remove(point_ptr=odd)):
        error = raised(call)
        assert type(error) is TypeError and str(error) == "lengths differ"
        assert not getattr(error, "__notes__", [])


def test_file_that_cannot_be_opened(tmp_path):
    index = NearestNeighborsGNAT()
    index.set_distance_function(math.dist)
    missing = tmp_path / "no" / "such.idx"
    cases = [
        (lambda: index.load(str(missing)), "reading", missing, os.strerror(2)),
        (lambda: index.save(missing), "writing", missing, os.strerror(2)),
        (lambda: index.load(tmp_path), "reading", tmp_path, os.strerror(21)),
        (lambda: index.save(str(tmp_path)), "writing", tmp_path, os.strerror(21)),
    ]
    if os.geteuid() != 0:  # root may write anywhere
        locked = tmp_path / "locked.idx"
        locked.write_text("")
        locked.chmod(stat.S_IRUSR)
        cases.append((lambda: index.save(locked), "writing", locked, os.strerror(13)))
    for call, mode, path, reason in cases:
        error = raised(call)
        assert type(error) is RuntimeError and str(error) == f"Could not open file for {mode}."
        assert error.__notes__ == [f"Could not open '{path}': {reason}."]


@pytest.mark.parametrize(
    "call, item, type_name",
    [
        (lambda i: i.add([1.0, "x"]), "data[1]", "str"),
        (lambda i: i.add_list([[1.0], [2.0, None]]), "data_list[1][1]", "NoneType"),
        (lambda i: i.nearest(["a"]), "data[0]", "str"),
        (lambda i: i.nearest_k([0.0, [1.0]], 1), "data[1]", "list"),
        (lambda i: i.nearest_r(["a"], 1.0), "data[0]", "str"),
        (lambda i: i.query([[0.0], [1.0, "a"]]), "X[1][1]", "str"),
        (lambda i: i.query_radius([["a"]], 1.0), "X[0][0]", "str"),
    ],
)
def test_a_coordinate_that_is_not_a_number_is_named(call, item, type_name):
    index = NearestNeighborsGNAT()
    index.set_distance_function(math.dist)
    index.add([0.0])
    error = raised(lambda: call(index))
    assert type(error) is RuntimeError
    # The message as before ('?' for the C++ type, named in a debug build).
    assert str(error).startswith(f"Unable to cast Python instance of type <class '{type_name}'> to C++ type ")
    assert error.__notes__ == [
        f"{item} is a {type_name}, which does not convert to a float: the coordinates of a point must be "
        "floats, ints, or objects with __float__ or __index__."
    ]
    assert index.size() == 1
