"""Saving an index to its text file and loading it back."""

import copy
import math
import os
import pickle
import re
import stat
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from _nearix import NearestNeighborsGNAT, metrics
from interrupts import ctrl_c_once_the_lock_is_let_go

EXAMPLE = """GNAT parameters:
degree: 2
minDegree: 1
maxDegree: 3
maxNumPtsPerLeaf: 4
size: 2
rebuildSize: 18446744073709551615
removedCacheSize: 10
offset: 0
nextDataIndex: 3

Dataset:
2
0 2 
1
1 0 
0
0 0 

Removed:
1

Tree:
N: 
: 2
: inf
: -inf
: inf inf 
: -inf -inf 
: 0
: 1 2 
: 
"""


def without_child_tokens(text):
    return re.sub(r"0x[0-9a-f]+ ", "", text)


def snapshot(index):
    """Size, the live points with their numbers, and the distances of a query
    (equal distances come back in storage order, so points are compared as a set)."""
    numbers, arrays = index.nearest_k([0.0, 0.0], index.size())
    points = sorted(zip(numbers, (tuple(a) for a in arrays)))
    return index.size(), points, [math.dist([0.0, 0.0], a) for a in arrays]


@pytest.fixture
def populated():
    index = NearestNeighborsGNAT(degree=3, min_degree=2, max_degree=5, max_num_pts_per_leaf=4,
                                 removed_cache_size=50, rebalancing=True)
    index.set_distance_function(math.dist)
    rng = np.random.default_rng(3)
    handles = index.add_list(np.round(rng.random((120, 2)) * 100) / 8)
    removed = 0
    for h in handles[5::9]:
        index.remove(h)
        removed += 1
    assert index.size() == 120 - removed
    return index


def test_round_trip_gives_the_same_index_and_the_same_file(populated, tmp_path):
    first = tmp_path / "first.txt"
    populated.save(str(first))
    loaded = NearestNeighborsGNAT()
    loaded.set_distance_function(math.dist)
    loaded.load(str(first))
    second = tmp_path / "second.txt"
    loaded.save(str(second))  # before any query moves the search's rotating offset
    assert without_child_tokens(second.read_text()) == without_child_tokens(first.read_text())
    assert snapshot(loaded) == snapshot(populated)
    # numbering continues after the saved counter
    loaded.add([1.0, 1.0])
    assert loaded.nearest([1.0, 1.0])[0] == 120


def test_the_documented_example_loads(tmp_path):
    path = tmp_path / "example.txt"
    path.write_text(EXAMPLE)
    index = NearestNeighborsGNAT()
    index.set_distance_function(math.dist)
    index.load(str(path))
    assert index.size() == 2
    assert index.nearest_k([0.0, 0.0], 5)[0] == [0, 2]
    out = tmp_path / "again.txt"
    index.save(str(out))
    assert out.read_text() == EXAMPLE.replace("2\n0 2 \n1\n1 0 \n0\n0 0 \n", "0\n0 0 \n1\n1 0 \n2\n0 2 \n")


@pytest.mark.parametrize("edit, error, message", [
    (lambda t: t.replace("Removed:\n1\n", "Removed:\n7\n"), IndexError, "unordered_map::at: key not found"),
    (lambda t: t.replace(": 0\n: 1 2 ", ": 5\n: 1 2 "), IndexError, "unordered_map::at: key not found"),
    (lambda t: t.replace(": inf inf ", ": inf abc "), ValueError, "stod"),
    (lambda t: t.replace("size: 2", "size: 3"), ValueError, "line"),
    (lambda t: t[: t.index("Tree:")], ValueError, "line"),
    (lambda t: "", ValueError, "line"),
])
def test_bad_files_raise_and_leave_the_index_alone(populated, tmp_path, edit, error, message):
    path = tmp_path / "bad.txt"
    path.write_text(edit(EXAMPLE))
    before = snapshot(populated)
    with pytest.raises(error, match=message):
        populated.load(str(path))
    assert snapshot(populated) == before


def test_missing_metric_and_missing_files(populated, tmp_path):
    path = tmp_path / "example.txt"
    path.write_text(EXAMPLE)
    fresh = NearestNeighborsGNAT()
    with pytest.raises(RuntimeError):
        fresh.load(str(path))  # re-marking the removed point needs the metric
    assert fresh.size() == 0
    before = snapshot(populated)
    # The message alone: pytest's match would also see the notes.
    with pytest.raises(RuntimeError) as info:
        populated.load(str(tmp_path / "absent.txt"))
    assert str(info.value) == "Could not open file for reading."
    with pytest.raises(RuntimeError) as info:
        populated.save(str(tmp_path / "no" / "such" / "dir.txt"))
    assert str(info.value) == "Could not open file for writing."
    assert snapshot(populated) == before


@pytest.fixture(scope="module")
def large(tmp_path_factory):
    """An index large enough that reading it and laying it out take a while,
    its file and its pickle."""
    index = NearestNeighborsGNAT()
    index.set_distance_function(metrics.euclidean)
    index.add_list(np.random.default_rng(8).random((200_000, 4)))
    path = tmp_path_factory.mktemp("large") / "large.txt"
    index.save(str(path))
    return index, path, pickle.dumps(index)


@pytest.mark.parametrize("restore", ["load", "copy", "unpickle"])
def test_ctrl_c_stops_a_load_or_restore_and_the_index_stays_as_it_was(populated, large, restore):
    source, path, pickled = large
    populated.set_distance_function(metrics.euclidean)
    before = snapshot(populated)
    operation = {
        "load": lambda: populated.load(str(path)),
        "copy": lambda: copy.copy(source),
        "unpickle": lambda: pickle.loads(pickled),
    }[restore]
    with ctrl_c_once_the_lock_is_let_go(), pytest.raises(KeyboardInterrupt):
        operation()
    assert snapshot(populated) == before
    assert source.size() == 200_000
    populated.load(str(path))
    assert populated.size() == 200_000


def test_a_failed_save_keeps_the_existing_file(populated, tmp_path):
    target = tmp_path / "kept.txt"
    target.write_text("precious")
    (tmp_path / "kept.txt.dir").mkdir()
    with pytest.raises(RuntimeError):
        populated.save(str(tmp_path))  # a directory cannot be replaced by the file
    assert target.read_text() == "precious"
    populated.save(str(target))
    assert target.read_text().startswith("GNAT parameters:\n")
    assert sorted(p.name for p in tmp_path.iterdir()) == ["kept.txt", "kept.txt.dir"]


def special_files(tmp_path):
    """A FIFO and, where this process may make one, a character device (a
    private twin of /dev/null), each also behind a symbolic link."""
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    files = {fifo: "a FIFO"}
    try:
        os.mknod(tmp_path / "null", stat.S_IFCHR | 0o666, os.makedev(1, 3))
        files[tmp_path / "null"] = "a character device"
    except PermissionError:
        pass
    for path, kind in list(files.items()):
        link = tmp_path / (path.name + "-link")
        link.symlink_to(path.name)
        files[link] = kind
    return files


def test_save_replaces_only_regular_files(populated, tmp_path):
    for path, kind in special_files(tmp_path).items():
        target = path.resolve()
        before = os.stat(target)
        with pytest.raises(RuntimeError) as info:
            populated.save(path)
        assert str(info.value) == "Could not open file for writing."
        assert info.value.__notes__ == [f"Could not open '{path}': it is {kind}, not a regular file."]
        after = os.stat(target)
        assert (after.st_mode, after.st_ino, after.st_rdev) == (before.st_mode, before.st_ino, before.st_rdev)
    assert sorted(p.name for p in tmp_path.iterdir() if p.is_file()) == []  # no temporary file left


LOAD_SPECIAL_FILES = """
    import os, resource, sys
    from _nearix import NearestNeighborsGNAT
    if "asan" not in os.environ.get("LD_PRELOAD", ""):  # the sanitizer reserves far more address space
        resource.setrlimit(resource.RLIMIT_AS, (2 << 30, 2 << 30))
    for path in sys.argv[1:]:
        index = NearestNeighborsGNAT()
        try:
            index.load(path)
            print("loaded")
        except RuntimeError as e:
            print(str(e), *e.__notes__, sep=" | ")
"""


def test_load_reads_only_regular_files(tmp_path):
    """Run in a child process: a regression would block on the FIFO or fill
    memory from the device."""
    files = special_files(tmp_path)
    files[tmp_path / "zero-link"] = "a character device"
    (tmp_path / "zero-link").symlink_to("/dev/zero")
    result = subprocess.run([sys.executable, "-c", textwrap.dedent(LOAD_SPECIAL_FILES), *map(str, files)],
                            capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [
        f"Could not open file for reading. | Could not open '{path}': it is {kind}, not a regular file."
        for path, kind in files.items()
    ]


def test_load_from_inside_the_metric_is_refused(populated, tmp_path):
    path = tmp_path / "index.txt"
    populated.save(str(path))
    seen = []

    def metric(a, b):
        try:
            populated.load(str(path))
        except RuntimeError as e:
            seen.append(str(e))
        return math.dist(a, b)

    populated.set_distance_function(metric)
    populated.nearest([1.0, 1.0])
    assert seen and set(seen) == {"The index is busy with an operation in progress."}
