"""len() and repr() of an index; file names given as path-like objects."""

import copy
import math
import pathlib
import pickle
import re

import pytest

from _nearix import NearestNeighborsGNAT


def test_len_follows_size_and_repr_shows_size_and_parameters():
    index = NearestNeighborsGNAT(degree=3, min_degree=2, max_degree=6, max_num_pts_per_leaf=10,
                                 removed_cache_size=7, rebalancing=True)
    index.set_distance_function(math.dist)
    handles = index.add_list([[float(i)] for i in range(25)])
    index.remove(handles[0])
    assert len(index) == index.size() == 24
    assert repr(index) == (
        "<NearestNeighborsGNAT: 24 points, degree=3, min_degree=2, max_degree=6, "
        "max_num_pts_per_leaf=10, removed_cache_size=7, rebalancing=True, incremental_removal=False, "
        "pivot_distances=0>"
    )
    index.clear()
    assert len(index) == 0 and not index


def test_repr_copies_and_pickles_keep_every_constructor_parameter():
    values = dict(degree=5, min_degree=3, max_degree=7, max_num_pts_per_leaf=9, removed_cache_size=11,
                  rebalancing=True, incremental_removal=True, pivot_distances=2)
    signature = NearestNeighborsGNAT.__init__.__doc__.splitlines()[0]
    assert re.findall(r"(\w+): \w+ = ", signature) == list(values)  # every keyword, none twice
    index = NearestNeighborsGNAT(**values)
    shown = ", ".join(f"{k}={v}" for k, v in values.items())
    assert repr(index) == f"<NearestNeighborsGNAT: 0 points, {shown}>"
    assert repr(copy.copy(index)) == repr(pickle.loads(pickle.dumps(index))) == repr(index)


class FsPath:
    def __init__(self, path):
        self.path = path

    def __fspath__(self):
        return self.path


@pytest.mark.parametrize("kind", [str, pathlib.Path, lambda p: FsPath(str(p)), lambda p: str(p).encode()])
def test_save_and_load_take_path_like_names(tmp_path, kind):
    index = NearestNeighborsGNAT()
    index.set_distance_function(math.dist)
    index.add_list([[0.0, 1.0], [2.0, 3.0]])
    index.save(kind(tmp_path / "a.idx"))
    other = NearestNeighborsGNAT()
    other.load(kind(tmp_path / "a.idx"))
    assert other.size() == 2


@pytest.mark.parametrize("name", [1, None, FsPath(1), [b"x"]])
def test_other_names_are_refused_as_before(tmp_path, name):
    with pytest.raises(TypeError, match=r"^save\(\): incompatible function arguments"):
        NearestNeighborsGNAT().save(name)
