"""Index files written by an earlier release: they load, save again to the same
text, and the loaded index answers with the calls and answers recorded when
the files were made (tests/data/make_golden.py)."""

import copy
import json
import math
import pathlib
import pickle
import re

import pytest

from _nearix import NearestNeighborsGNAT, metrics

DATA = pathlib.Path(__file__).resolve().parent.parent / "data"
RECORD = json.loads((DATA / "golden_answers.json").read_text())
NAMES = sorted(RECORD["files"])


def without_child_addresses(text):
    """Child tokens are the writer's node addresses, which differ between runs."""
    return re.sub(r"0x[0-9a-f]+ ", "0x ", text)


def load(name):
    index = NearestNeighborsGNAT(**RECORD["files"][name]["config"])
    index.set_distance_function(metrics.euclidean)
    index.load(str(DATA / f"golden_{name}.txt"))
    return index


# How the index under test is reached from the loaded one.
ROUTES = {
    "loaded": lambda index: index,
    "pickled": lambda index: pickle.loads(pickle.dumps(index)),
    "copied": copy.copy,
    "deep-copied": copy.deepcopy,
}


@pytest.mark.parametrize("route", ROUTES)
@pytest.mark.parametrize("name", NAMES)
def test_golden_file_saves_again_to_the_same_text(tmp_path, name, route):
    index = ROUTES[route](load(name))
    path = tmp_path / "again.txt"
    index.save(str(path))
    golden = (DATA / f"golden_{name}.txt").read_text()
    assert without_child_addresses(path.read_text()) == without_child_addresses(golden)


@pytest.mark.parametrize("name", NAMES)
def test_golden_file_loads_with_the_recorded_calls(name):
    index = load(name)
    assert index.distance_calls == RECORD["files"][name]["load_calls"]
    assert index.size() == RECORD["files"][name]["size"]


def by_distance(pairs, k=None):
    """Answers grouped by distance. Equal distances come back in storage order,
    and among those tied at the k-th distance storage order also decides which
    stay, so that group is known by its size only."""
    groups = {}
    for number, distance in pairs:
        groups.setdefault(distance, []).append(number)
    if k is not None and len(pairs) == k:
        groups[pairs[-1][1]] = len(groups[pairs[-1][1]])
    return {d: sorted(g) if isinstance(g, list) else g for d, g in groups.items()}


@pytest.mark.parametrize("route", ROUTES)
@pytest.mark.parametrize("name", NAMES)
def test_golden_index_answers_as_recorded(name, route):
    index = ROUTES[route](load(name))
    k, radius = RECORD["k"], RECORD["radius"]
    for q, expected in zip(RECORD["queries"], RECORD["files"][name]["answers"]):
        calls = index.distance_calls
        _, point = index.nearest(q)
        assert [math.dist(q, point), index.distance_calls - calls] == expected["nearest"]
        for kind, call, bound, limit in (("nearest_k", index.nearest_k, k, k),
                                         ("nearest_r", index.nearest_r, radius, None)):
            calls = index.distance_calls
            numbers, arrays = call(q, bound)
            got = [[n, math.dist(q, a)] for n, a in zip(numbers, arrays)]
            pairs, recorded_calls = expected[kind]
            assert index.distance_calls - calls == recorded_calls, kind
            assert [d for _, d in got] == [d for _, d in pairs], kind
            assert by_distance(got, limit) == by_distance(pairs, limit), kind
