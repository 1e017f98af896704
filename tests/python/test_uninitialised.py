"""Instances whose __init__ never ran (made by __new__ alone, or by a pickle
whose state is never set) refuse every method with a TypeError instead of
working on memory that holds no object. Run in a child process, since the
failure this guards against is a crash."""

import math
import pickle
import pickletools
import re
import subprocess
import sys
import textwrap

import pytest

from _nearix import NearestNeighborsGNAT, Vector
from _nearix.metrics import Metric

# Arguments that bind to each method, so that what raises is the missing
# object and not the arguments. A method missing here is called without any:
# a new method that takes some fails the test until it is listed.
ARGUMENTS = {
    "set_distance_function": "(math.dist,)",
    "set_seed": "(1,)",
    "add": "([1.0],)",
    "add_list": "([[1.0]],)",
    "remove": "(Vector(),)",
    "nearest": "([1.0],)",
    "nearest_k": "([1.0], 1)",
    "nearest_r": "([1.0], 1.0)",
    "save": "(SCRATCH,)",
    "load": "(SCRATCH,)",
    "query": "([[1.0]],)",
    "query_radius": "([[1.0]], 1.0)",
    "handle": "(0,)",
    "__contains__": "(0,)",
    "remove_numbers": "([0],)",
    "__deepcopy__": "({},)",
    "__getitem__": "(0,)",
    "push_back": "(1.0,)",
    "__call__": "([1.0], [2.0])",
}

# What makes the object, not a use of it, and the binding library's own
# cross-module hook, which never touches the object.
NOT_METHODS = {"__init__", "__new__", "__setstate__", "_pybind11_conduit_v1_"}


def methods_of(cls):
    return sorted(name for name, value in vars(cls).items() if callable(value) and name not in NOT_METHODS)


def run_child(code):
    result = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                            timeout=300)
    assert result.returncode == 0, result.stdout + result.stderr
    return result.stdout.splitlines()


CALL_EVERY_METHOD = """
    import math, pickle, sys
    from _nearix import NearestNeighborsGNAT, Vector
    from _nearix.metrics import Metric
    SCRATCH = {scratch!r}
    blank = {make}
    for name, args in {calls!r}:
        print(name, flush=True)  # the last name printed is the one that crashed
        try:
            getattr(blank, name)(*eval(args))
        except TypeError as e:
            print("TypeError", repr(str(e)), flush=True)
        else:
            print("no error", flush=True)
"""


def make_blank(cls_name, how):
    if how == "new":
        return f"{cls_name}.__new__({cls_name})"
    return f"pickle.loads({without_build(cls_name)!r})"


def without_build(cls_name):
    """A pickle of a fresh instance whose BUILD (the __setstate__ call) is
    replaced by a POP of the state."""
    data = pickle.dumps(NearestNeighborsGNAT() if cls_name == "NearestNeighborsGNAT" else Vector(), protocol=2)
    builds = [pos for op, _, pos in pickletools.genops(data) if op.name == "BUILD"]
    assert len(builds) == 1
    return data[: builds[0]] + pickle.POP + data[builds[0] + 1:]


@pytest.mark.parametrize("cls, how", [
    (NearestNeighborsGNAT, "new"),
    (NearestNeighborsGNAT, "pickle-without-build"),
    (Vector, "new"),
    (Vector, "pickle-without-build"),
    (Metric, "new"),
], ids=lambda c: getattr(c, "__name__", c))
def test_every_method_refuses_an_uninitialised_instance(cls, how, tmp_path):
    names = methods_of(cls)
    assert len(names) >= 3
    calls = [(name, ARGUMENTS.get(name, "()")) for name in names]
    code = CALL_EVERY_METHOD.format(scratch=str(tmp_path / "index.idx"), make=make_blank(cls.__name__, how),
                                    calls=calls)
    lines = run_child(code)
    outcomes = dict(zip(lines[::2], lines[1::2]))
    assert sorted(outcomes) == names
    expected = "TypeError " + repr(f"This {cls.__module__}.{cls.__name__} object was never initialised: it was "
                                   "made by __new__ without __init__.")
    assert {name: outcome for name, outcome in outcomes.items() if outcome != expected} == {}


def test_builtins_over_an_uninitialised_instance_and_its_later_restore():
    lines = run_child("""
        import copy, math, pickle
        from _nearix import NearestNeighborsGNAT, Vector
        index, vector = NearestNeighborsGNAT.__new__(NearestNeighborsGNAT), Vector.__new__(Vector)
        for call in (lambda: len(index), lambda: repr(index), lambda: bool(index), lambda: copy.copy(index),
                     lambda: copy.deepcopy(index), lambda: pickle.dumps(index), lambda: list(vector),
                     lambda: str(vector), lambda: pickle.dumps(vector)):
            try:
                call()
                print("no error")
            except TypeError as e:
                print("never initialised" in str(e))
        # an uninitialised Vector passed as a handle
        live = NearestNeighborsGNAT()
        live.set_distance_function(math.dist)
        live.add([1.0])
        try:
            live.remove(vector)
        except TypeError as e:
            print("never initialised" in str(e))
        # and an uninitialised compiled metric
        from _nearix.metrics import Metric
        try:
            live.set_distance_function(Metric.__new__(Metric))
        except TypeError as e:
            print("never initialised" in str(e))
        print(live.nearest([1.0])[0])
        # __setstate__ is what initialises them
        index.__setstate__(live.__getstate__())
        vector.__setstate__([2.0, 3.0])
        print(index.size(), list(vector))
    """)
    assert lines == ["True"] * 11 + ["0", "1 [2.0, 3.0]"]


def make_index():
    index = NearestNeighborsGNAT(degree=3)
    index.set_distance_function(math.dist)
    index.add_list([[1.0], [2.0]])
    return index


def make_vector():
    vector = Vector()
    vector.push_back(2.0)
    return vector


@pytest.mark.parametrize(
    "make, method, arguments",
    [
        (make_index, "__init__", lambda obj: ()),
        (make_index, "__init__", lambda obj: (5,)),
        (make_index, "__setstate__", lambda obj: (obj.__getstate__(),)),
        (make_index, "__setstate__", lambda obj: (make_index().__getstate__(),)),
        (make_vector, "__init__", lambda obj: ()),
        (make_vector, "__setstate__", lambda obj: ([1.0],)),
    ],
)
def test_an_initialised_instance_refuses_to_be_set_up_again(make, method, arguments):
    """The binding library would skip the call without a word, leaving the old
    content where the caller meant to reset it."""
    obj = make()
    before = repr(obj)
    cls = type(obj)
    with pytest.raises(RuntimeError, match=re.escape(f"This {cls.__module__}.{cls.__name__} object is initialised "
                                                     "already: __init__ and __setstate__ only set up a new one.")):
        getattr(obj, method)(*arguments(obj))
    assert repr(obj) == before
    # A new instance is still set up by either (repr refuses one that is not).
    fresh = cls.__new__(cls)
    getattr(fresh, method)(*arguments(obj))
    repr(fresh)
