"""The sharded index's rules (numbering, routing, slicing, merging, failover,
replica repair, saves) on an engine of threads with faults on demand: every
answer equals brute force over the points that are meant to be there."""

import json
import math
import os
import stat
import threading

from fractions import Fraction

import numpy as np
import pytest

from _nearix import NearestNeighborsGNAT, metrics

from nearix._fanout import Pace
from nearix._sharded import ShardedIndex, ShardUnavailable
from thread_engine import ThreadEngine

PARAMS = {"max_num_pts_per_leaf": 8, "degree": 4}


@pytest.fixture
def engine():
    engine = ThreadEngine(workers=3)
    yield engine
    engine.shutdown()


def make(engine, shards, replicas, metric=math.dist, **options):
    options.setdefault("call_seconds", 1e-4)  # many small slices
    return ShardedIndex(engine, metric, shards=shards, replicas=replicas, seed=3, **options, **PARAMS)


def brute_force(points, live, query, k=None, radius=None):
    found = sorted((math.dist(query, points[n]), n) for n in live)
    if radius is not None:
        found = [(d, n) for d, n in found if d <= radius]
    return found[:k]


def assert_exact(index, points, live, queries, k=5):
    """k-NN and radius answers equal brute force over ``live``: the same
    distances, and the same numbers wherever a distance is not tied."""
    live = sorted(live)
    assert index.size() == len(live)
    distances, numbers = index.query(queries, k=k)
    for q, row_d, row_n in zip(queries, distances, numbers):
        want = brute_force(points, live, q, k=k + 1)
        assert list(row_d) == [d for d, _ in want[:k]]
        tied = {d for d, _ in want if [w for w, _ in want].count(d) > 1}
        assert all(n == w for d, n, (_, w) in zip(row_d, row_n, want) if d not in tied)
    found, found_d = index.query_radius(queries, 0.25, return_distance=True, sort_results=True)
    for q, row_n, row_d in zip(queries, found, found_d):
        want = brute_force(points, live, q, radius=0.25)
        assert sorted(row_n.tolist()) == sorted(n for _, n in want)
        assert row_d.tolist() == [d for d, _ in want]


def replica_states(engine, index):
    return [[actor.state() for actor in shard] for shard in engine.actors_of(index)]


def assert_replicas_whole(engine, index):
    """Every shard is back to full strength, on distinct live workers, with
    replicas that hold the same points."""
    placement = index.placement
    assert len(placement) == index.shards
    for workers, states in zip(placement, replica_states(engine, index)):
        assert len(workers) == index.replicas == len(set(workers))
        assert set(workers) <= set(engine.workers())
        assert len(set(states)) == 1


@pytest.mark.parametrize("shards, replicas", [(1, 1), (2, 1), (1, 2), (3, 2)])
def test_answers_equal_brute_force(engine, shards, replicas):
    rng = np.random.default_rng(7)
    points = rng.random((400, 3))
    points[380:] = points[:20]  # duplicates, so that distances tie
    index = make(engine, shards, replicas)
    numbers = np.concatenate([index.add_list(points[:233]), index.add_list(list(points[233:300]))])
    assert list(numbers) == list(range(300))
    doomed = rng.choice(300, 70, replace=False)
    removed = index.remove(np.concatenate([doomed, doomed[:5], [10_000, -1]]))
    assert list(removed) == [True] * 70 + [False] * 7
    assert list(index.add_list(points[300:])) == list(range(300, 400))
    assert index.remove(int(doomed[0])) is False and index.remove(390) is True
    live = set(range(400)) - set(doomed.tolist()) - {390}
    assert 391 in index and 390 not in index and int(doomed[1]) not in index
    queries = np.concatenate([rng.random((30, 3)), points[:5]])
    assert_exact(index, points, live, queries)
    # The batch went out in slices: several calls per shard.
    assert sum(method == "query" for _, method, _ in engine.calls) > 2 * shards
    assert_replicas_whole(engine, index)


def kill_at(engine, method, count):
    """Kills the worker that runs the ``count``-th call of ``method``, as
    that call starts."""

    def before(worker, called, n):
        if called == method and n == count:
            engine.kill(worker)

    engine.before = before


OPERATIONS = ["query", "query_radius", "add", "remove", "save", "load"]


def run_operation(operation, index, points, live, tmp_path):
    """Runs ``operation`` on ``index`` (built from points 0..299 with
    ``live`` alive) and returns the live numbers afterwards."""
    queries = points[-20:]
    if operation == "query":
        index.query(queries, k=4)
    elif operation == "query_radius":
        index.query_radius(queries, 0.2)
    elif operation == "add":
        index.add_list(points[300:])
        live |= set(range(300, 400))
    elif operation == "remove":
        assert index.remove(np.arange(0, 300, 3)).all()
        live -= set(range(0, 300, 3))
    elif operation == "save":
        index.save(tmp_path / "saved")
        index.load(tmp_path / "saved")
    elif operation == "load":
        index.load(tmp_path / "before")
    return live


@pytest.mark.parametrize("operation", OPERATIONS)
def test_a_lost_replica_costs_no_point_and_no_call(engine, tmp_path, operation):
    points = np.random.default_rng(1).random((400, 3))
    index = make(engine, 2, 2)
    index.add_list(points[:300])
    index.save(tmp_path / "before")
    live = set(range(300))
    kill_at(engine, operation, sum(m == operation for _, m, _ in engine.calls) + 2)
    live = run_operation(operation, index, points, live, tmp_path)
    assert len(engine.workers()) == 2, "the fault was not injected"
    engine.before = None
    assert index.lost_shards == [] and len(index.unavailable_numbers()) == 0
    assert_exact(index, points, live, points[-30:])
    assert_replicas_whole(engine, index)
    # The rebuilt replicas hold the points: lose the other worker of each shard too.
    engine.add_worker()
    engine.kill(index.placement[0][0])
    assert_exact(index, points, live, points[-30:])
    assert_replicas_whole(engine, index)


@pytest.mark.parametrize("operation", ["query", "add", "remove", "save"])
def test_a_lost_shard_without_replicas_is_named_and_not_counted(engine, tmp_path, operation):
    points = np.random.default_rng(2).random((400, 3))
    index = make(engine, 2, 1)
    index.add_list(points[:300])
    index.save(tmp_path / "before")
    victim = index.placement[1][0]
    engine.before = lambda worker, method, n: engine.kill(worker) if worker == victim and method == operation else None
    with pytest.raises(ShardUnavailable, match="shard 1 lost every replica") as caught:
        run_operation(operation, index, points, set(range(300)), tmp_path)
    assert caught.value.shards == [1]
    engine.before = None
    unavailable = set(index.unavailable_numbers().tolist())
    reachable = set(range(0, 400 if operation == "add" else 300, 2))
    if operation == "remove":
        reachable -= set(range(0, 300, 3))
    if operation == "add":  # the other shard's rows are in; the lost shard's may be
        assert set(caught.value.stored.tolist()) == set(range(300, 400))
    assert {n for n in range(1, 300, 2)} <= unavailable and all(n % 2 for n in unavailable)
    assert index.size() == len(reachable) and index.lost_shards == [1]
    assert 1 not in index and 2 in index
    with pytest.raises(ShardUnavailable, match="shard 1"):
        index.query(points[:2], k=1)
    # A save brings every point back.
    index.load(tmp_path / "before")
    assert index.lost_shards == [] and index.size() == 300
    assert_exact(index, points, set(range(300)), points[-10:])


class FailsOn:
    """A metric that raises on a point whose first coordinate is negative,
    on the listed workers only (a failure that differs between processes)."""

    def __init__(self, engine, workers):
        self.engine, self.workers = engine, workers
        self.armed = True

    def __call__(self, a, b):
        if self.armed and (a[0] < 0 or b[0] < 0) and self.engine.current_worker() in self.workers:
            raise KeyError("negative")
        return math.dist(a, b)


@pytest.mark.parametrize("replicas, failing", [(1, ["w0", "w1", "w2"]), (2, ["w1"]), (2, ["w0", "w1", "w2"])])
@pytest.mark.parametrize("first", [0, 100])
def test_a_failed_add_keeps_exactly_the_numbers_it_reports(engine, replicas, failing, first):
    rng = np.random.default_rng(5)
    points = rng.random((300, 2))
    points[first + 37] = [-1.0, 0.0]
    points[first + 150] = [-1.0, 0.5]
    metric = FailsOn(engine, failing)
    index = make(engine, 2, replicas, metric=metric)
    index.add_list(points[:first])
    with pytest.raises(KeyError, match="negative") as caught:
        index.add_list(points[first:])
    metric.armed = False
    stored = caught.value.stored
    assert "add_list stored" in caught.value.__notes__[-1]
    assert set(stored) <= set(range(first, 300))
    live = set(range(first)) | set(stored.tolist())
    assert index.size() == len(live)
    assert all(n in index for n in live) and not any(n in index for n in set(range(300)) - live)
    assert_replicas_whole(engine, index)
    # Each replica answers alike: ask every one of them directly.
    clean = points[first : first + 30]
    for shard in engine.actors_of(index):
        answers = [actor.query(clean, 1)[0] for actor in shard]
        assert all(np.array_equal(answers[0][1], other[1]) for other in answers[1:])
    # The numbers go on after the batch, and every point stays removable.
    assert list(index.add_list(points[:2] + 5)) == [300, 301]
    assert index.remove(sorted(live) + [300, 301]).all() and index.size() == 0


def test_writers_on_several_threads_get_unique_numbers(engine):
    index = make(engine, 2, 2, call_seconds=0.05)
    points = np.random.default_rng(3).random((10, 2))
    got, errors = [], []

    def writer():
        try:
            for _ in range(8):
                got.extend(index.add_list(points).tolist())
        except BaseException as exc:
            errors.append(exc)

    threads = [threading.Thread(target=writer) for _ in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert not errors
    assert sorted(got) == list(range(320)) and index.size() == 320
    assert index.remove(got).all() and index.size() == 0
    assert_replicas_whole(engine, index)


# Edits of a manifest that a load must refuse: the key (or keys, joined by
# dots) and the value put there.
MALFORMED = {
    "format": ("format", 99),
    "format true": ("format", True),
    "format 2.0": ("format", 2.0),
    "shard count": ("shards", 3),
    "shards true": ("shards", True),
    "shards string": ("shards", "2"),
    "next_number": ("next_number", 100),
    "next_number true": ("next_number", True),
    "next_number negative": ("next_number", -1),
    "files true": ("files", True),
    "files short": ("files", lambda m: m["files"][:1]),
    "file triple": ("files", lambda m: [m["files"][0] + ["x"], m["files"][1]]),
    "file not a name": ("files", lambda m: [[m["files"][0][0], 7], m["files"][1]]),
    "file path": ("files", lambda m: [["../" + m["files"][0][0], m["files"][0][1]], m["files"][1]]),
    "checks null": ("checks", [None, None]),
    "checks empty": ("checks", [{}, {}]),
    "checks missing": ("checks", None),
    "checks short": ("checks", lambda m: m["checks"][:1]),
    "checks true": ("checks", True),
    "check size string": ("checks", lambda m: [dict(m["checks"][0], size="75"), m["checks"][1]]),
    "check size true": ("checks", lambda m: [dict(m["checks"][0], size=True), m["checks"][1]]),
    "check digest": ("checks", lambda m: [dict(m["checks"][0], index_sha256="00"), m["checks"][1]]),
    "check extra key": ("checks", lambda m: [dict(m["checks"][0], more=1), m["checks"][1]]),
    "manifest a list": (None, []),
}


def corrupt(directory, case):
    path = directory / "manifest.json"
    manifest = json.loads(path.read_text())
    if case == "missing file":
        os.remove(directory / manifest["files"][1][0])
    elif case == "checksum":
        with open(directory / manifest["files"][0][0], "a") as out:
            out.write("\n")
    elif case == "size":
        manifest["checks"][1]["size"] += 1
    elif case == "swapped shards":
        manifest["files"].reverse()
        manifest["checks"].reverse()
    elif case == "not json":
        path.write_text("{")
        return
    elif case.startswith("no "):
        del manifest[case[3:]]
    else:
        key, value = MALFORMED[case]
        value = value(manifest) if callable(value) else value
        if key is None:
            manifest = value
        else:
            manifest[key] = value
    path.write_text(json.dumps(manifest))


@pytest.mark.parametrize(
    "case",
    ["missing file", "checksum", "size", "swapped shards", "not json", "no format", "no shards", "no files",
     "no next_number", *MALFORMED],
)
def test_load_refuses_a_save_that_does_not_add_up(engine, tmp_path, case):
    points = np.random.default_rng(4).random((200, 2))
    index = make(engine, 2, 2)
    index.add_list(points[:150])
    index.remove([1, 2, 3])
    index.save(tmp_path / "saved")
    corrupt(tmp_path / "saved", case)
    other = make(engine, 1, 1)
    other.add_list(points[150:])
    loads = sum(method == "load" for _, method, _ in engine.calls)
    with pytest.raises(ValueError):
        other.load(tmp_path / "saved")
    if case not in ("checksum", "size", "swapped shards", "next_number"):  # no shard file is read
        assert sum(method == "load" for _, method, _ in engine.calls) == loads
    # As it was: its shard count, its numbering and its points.
    assert other.shards == 1 and list(other.add_list(points[:1])) == [50]
    assert_exact(other, np.concatenate([points[150:], points[:1]]), set(range(51)), points[:10])


def test_a_failed_save_leaves_the_previous_one(engine, tmp_path):
    points = np.random.default_rng(6).random((300, 2))
    index = make(engine, 2, 1)
    index.add_list(points[:200])
    index.save(tmp_path)
    first = sorted(os.listdir(tmp_path))
    index.add_list(points[200:])

    victim = index.placement[1][0]

    def failing_save(worker, method, n):
        if method == "save" and worker == victim:
            raise OSError("disk full")

    engine.before = failing_save
    with pytest.raises(OSError, match="disk full"):
        index.save(tmp_path)
    assert sorted(os.listdir(tmp_path)) == first
    engine.before = None
    loaded = make(engine, 1, 2)
    loaded.load(tmp_path)
    assert_exact(loaded, points, set(range(200)), points[:10])
    assert list(loaded.add_list(points[:1])) == [200]
    # A save that succeeds replaces the files of the one before.
    index.save(tmp_path)
    files = sorted(os.listdir(tmp_path))
    assert len(files) == len(first) and not set(files) & (set(first) - {"manifest.json"})
    loaded.load(tmp_path)
    assert_exact(loaded, points, set(range(300)), points[:10])


@pytest.mark.parametrize("options", [{}, {"incremental_removal": True, "removed_cache_size": 2}],
                         ids=["removed marked", "removed purged"])
def test_older_saves_load(engine, tmp_path, options):
    """A save of the first format: shard-<s>.nearix, a plain array of
    numbers per shard, and no checks. Its live points are found without a
    search, also where a shard's first point was purged."""
    points = np.random.default_rng(8).random((100, 2))
    index = make(engine, 2, 1, **options)
    index.add_list(points)
    index.remove([0, 2, 4, 5])
    index.save(tmp_path)
    manifest = json.loads((tmp_path / "manifest.json").read_text())
    for s, (index_file, numbers_file) in enumerate(manifest["files"]):
        os.rename(tmp_path / index_file, tmp_path / f"shard-{s}.nearix")
        numbers = np.load(tmp_path / numbers_file)[0]
        os.remove(tmp_path / numbers_file)
        np.save(tmp_path / f"shard-{s}.numbers.npy", numbers)
    old = {"format": 1, "shards": 2, "next_number": 100,
           "files": [[f"shard-{s}.nearix", f"shard-{s}.numbers.npy"] for s in range(2)]}
    (tmp_path / "manifest.json").write_text(json.dumps(old))
    loaded = make(engine, 1, 1, **options)
    loaded.load(tmp_path)
    # No call beyond those of loading the index file itself.
    own_calls = []
    for s in range(2):
        alone = NearestNeighborsGNAT(**PARAMS, **options)
        alone.set_distance_function(math.dist)
        alone.load(tmp_path / f"shard-{s}.nearix")
        own_calls.append(alone.distance_calls)
    assert [actor._index.distance_calls for shard in engine.actors_of(loaded) for actor in shard] == own_calls
    assert_exact(loaded, points, set(range(100)) - {0, 2, 4, 5}, points[:10])


def test_slices_stay_near_their_time_and_grow_gradually():
    pace = Pace(0.2)
    first = pace.rows("query")
    pace.observe("query", first, first * 1e-5)  # cheap rows
    assert pace.rows("query") == 4 * first  # no leap from one small sample
    for _ in range(10):
        rows = pace.rows("query")
        pace.observe("query", rows, rows * 1e-3)  # rows turn out dearer
    assert pace.rows("query") == 200
    pace.observe("add", 10, 30.0)  # one row already takes longer than a call should
    assert pace.rows("add") == 1


def test_argument_errors(engine):
    index = make(engine, 2, 1)
    distances, numbers = index.query(np.zeros((3, 2)), k=0)
    assert distances.shape == numbers.shape == (3, 0)
    assert [len(row) for row in index.query_radius(np.zeros((2, 2)), 1.0)] == [0, 0]
    with pytest.raises(ValueError, match="k = 1 is greater than the number of points in the index, 0"):
        index.query(np.zeros((1, 2)), k=1)
    with pytest.raises(ValueError, match="sort_results"):
        index.query_radius(np.zeros((1, 2)), 1.0, sort_results=True)
    with pytest.raises(ValueError, match="replicas=4"):
        make(engine, 1, 4)
    with pytest.raises(ValueError, match="shards"):
        make(engine, 0, 1)
    with pytest.raises(ValueError, match="call_seconds"):
        make(engine, 1, 1, call_seconds=0)


class TwoArgs(Exception):
    """An error that pickles but cannot be made again from its pickle."""

    def __init__(self, what, where):
        super().__init__(f"{what} at {where}")


def raises_two_args(a, b):
    if a[0] < 0 or b[0] < 0:
        raise TwoArgs("negative", 3)
    return math.dist(a, b)


@pytest.mark.parametrize("replicas", [1, 2])
@pytest.mark.parametrize(
    "row, raised, match",
    # Where tracebacks pickle (distributed installs that), the error itself
    # arrives; elsewhere a RuntimeError with its text.
    [([-1.0, 0.0], (TwoArgs, RuntimeError), "negative at 3"), ([0.5, threading.Lock()], TypeError, "row 7 cannot be sent")],
    ids=["error that does not unpickle", "row that does not pickle"],
)
@pytest.mark.parametrize("operation", ["query", "query_radius", "add_list"])
def test_a_failed_call_keeps_every_actor(engine, replicas, row, raised, match, operation):
    points = np.random.default_rng(12).random((120, 2))
    index = make(engine, 2, replicas, metric=raises_two_args)
    index.add_list(points)
    placement = index.placement
    rows = [list(p) for p in points[:12]]
    rows[7] = row
    with pytest.raises(raised, match=match) as caught:
        getattr(index, operation)(rows, *{"query": (3,), "query_radius": (0.1,), "add_list": ()}[operation])
    assert index.placement == placement and index.lost_shards == []
    stored = getattr(caught.value, "stored", np.empty(0, dtype=np.int64))
    assert 127 not in stored
    live = set(range(120)) | set(stored.tolist())
    assert_exact(index, np.concatenate([points, points[:12]]), live, points[20:30] + 1e-3)
    assert_replicas_whole(engine, index)


class OneIndex:
    """One NearestNeighborsGNAT, answering by number only: what the sharded
    index is held to."""

    def __init__(self, metric):
        self.index = NearestNeighborsGNAT(**PARAMS)
        self.index.set_distance_function(metric)
        self.next_number = 0

    def add_list(self, points):
        added = len(self.index.add_list(points))
        self.next_number += added
        return np.arange(self.next_number - added, self.next_number, dtype=np.int64)

    def remove(self, numbers):
        if hasattr(type(numbers), "__index__") and not isinstance(numbers, np.ndarray):
            return bool(self.index.remove_numbers([numbers])[0])
        return self.index.remove_numbers(numbers)

    def __getattr__(self, name):
        return getattr(self.index, name)

    def __len__(self):
        return len(self.index)

    def __contains__(self, number):
        return number in self.index


def outcome(call, index):
    """What a call gives, in a form that compares completely: values with
    their dtypes and shapes, rows in order, or the error's type and text."""

    def plain(value):
        if isinstance(value, np.ndarray) and value.dtype == object:
            return ("rows", [plain(row) for row in value])
        if isinstance(value, np.ndarray):
            return (value.dtype.str, value.shape, value.tolist())
        if isinstance(value, tuple):
            return tuple(plain(v) for v in value)
        return (type(value).__name__, value)

    try:
        return plain(call(index))
    except Exception as error:
        return ("raised", type(error).__name__, str(error))


RNG = np.random.default_rng(21)
POINTS = RNG.random((300, 3))
QUERIES = RNG.random((25, 3))
ROWS = [list(q) for q in QUERIES[:6]]
MEMBERS = [0, 3, 7, 7.0, 2.0, 9.5, True, False, np.int64(4), np.float64(9.0), np.uint8(11), Fraction(12, 1),
           Fraction(25, 2), "2", None, 10**30, -1, 1 + 0j, float("nan"), float("inf"), [3]]

# The same calls on one index and on a sharded one, in this order; each
# compares its answer or its error completely.
CONFORMING = {
    "empty": [
        lambda ix: ix.size(), lambda ix: len(ix), lambda ix: 0 in ix,
        lambda ix: ix.query(QUERIES[:2], k=1), lambda ix: ix.query(QUERIES[:2], k=0),
        lambda ix: ix.query(ROWS + [[0.5]], k=0), lambda ix: ix.query(QUERIES[0], k=0),
        lambda ix: ix.query_radius(QUERIES[:2], 0.5), lambda ix: ix.query_radius(ROWS[:1] + [["x"]], 0.5),
        lambda ix: ix.remove_numbers([0, 1]), lambda ix: ix.remove(0), lambda ix: ix.remove_numbers([]),
    ],
    "filled": [
        lambda ix: ix.add_list(POINTS[:180]), lambda ix: ix.add_list([list(p) for p in POINTS[180:]]),
        lambda ix: ix.add_list(POINTS[0]), lambda ix: ix.add_list(tuple(POINTS[:2])),
        lambda ix: ix.size(), lambda ix: len(ix),
    ],
    "removal": [
        lambda ix: ix.remove(3), lambda ix: ix.remove(3), lambda ix: ix.remove(np.int64(4)),
        lambda ix: ix.remove([5, 6, 6, 10**30, -1, 2**32, 2**32 - 1]), lambda ix: ix.remove(np.array([[7, 8], [9, 1000]])),
        lambda ix: ix.remove_numbers(range(11, 14)), lambda ix: ix.remove_numbers((15,)),
        lambda ix: ix.remove_numbers(np.array([16, 17], dtype=np.uint64)), lambda ix: ix.remove_numbers([np.int32(18)]),
        lambda ix: ix.remove_numbers(3), lambda ix: ix.remove_numbers("ab"), lambda ix: ix.remove_numbers(np.array(5)),
        lambda ix: ix.remove_numbers(np.array([1.0])), lambda ix: ix.remove_numbers(np.array([True])),
        lambda ix: ix.remove_numbers([None]),
        lambda ix: ix.size(), lambda ix: [n in ix for n in MEMBERS],
    ],
    "queries": [
        lambda ix: ix.query(QUERIES, k=5), lambda ix: ix.query(QUERIES, k=4, return_distance=False),
        lambda ix: ix.query(ROWS, k=3), lambda ix: ix.query(QUERIES[:3], k=ix.size()),
        lambda ix: ix.query(QUERIES[:3], k=ix.size() + 1), lambda ix: ix.query(QUERIES, k=-1),
        lambda ix: ix.query(QUERIES, k=1.5), lambda ix: ix.query(QUERIES, k="2"), lambda ix: ix.query(QUERIES, k=True),
        lambda ix: ix.query(QUERIES, k=2, return_distance="yes"), lambda ix: ix.query(QUERIES, k=2, workers=0),
        lambda ix: ix.query(QUERIES[:4], k=3, workers=2), lambda ix: ix.query(QUERIES[0], k=1),
        lambda ix: ix.query(tuple(ROWS), k=1), lambda ix: ix.query(ROWS + [[0.5, 0.5]], k=1),
        lambda ix: ix.query(QUERIES[:0], k=2),
        lambda ix: ix.query_radius(QUERIES, 0.3), lambda ix: ix.query_radius(QUERIES, 0.3, return_distance=True),
        lambda ix: ix.query_radius(QUERIES, 0.3, return_distance=True, sort_results=True),
        lambda ix: ix.query_radius(QUERIES, 0.3, sort_results=True), lambda ix: ix.query_radius(ROWS, 0.25),
        lambda ix: ix.query_radius(QUERIES[:3], [0.1, 0.4, np.inf], return_distance=True),
        lambda ix: ix.query_radius(QUERIES[:3], [0.1, 0.4]), lambda ix: ix.query_radius(QUERIES[:3], "a"),
        lambda ix: ix.query_radius(QUERIES[:3], None), lambda ix: ix.query_radius(QUERIES[:3], -1.0),
        lambda ix: ix.query_radius(QUERIES[:3], 0.2, workers=-2), lambda ix: ix.query_radius(QUERIES[0], 0.2),
    ],
}

# Where the single index on hand departs from the rules of removal that
# both follow (bools and floats refused element by element, numbers of any
# size read exactly), the sharded index is compared with the rules.
REMOVAL_RULES = [
    (lambda ix: ix.remove([2.7]), ("raised", "TypeError", "remove_numbers takes integer point numbers, not float.")),
    (lambda ix: ix.remove(2.0), ("raised", "TypeError", "remove_numbers takes integer point numbers, not float.")),
    (lambda ix: ix.remove(True), ("raised", "TypeError", "remove_numbers takes integer point numbers, not bool.")),
    (lambda ix: ix.remove_numbers([True, 30]),
     ("raised", "TypeError", "remove_numbers takes integer point numbers, not bool.")),
    (lambda ix: ix.remove_numbers(np.array([31, True], dtype=object)),
     ("raised", "TypeError", "remove_numbers takes integer point numbers, not bool.")),
    (lambda ix: ix.remove_numbers([np.bool_(False)]),
     ("raised", "TypeError", "remove_numbers takes integer point numbers, not bool.")),
    (lambda ix: ix.remove_numbers([20, "21"]), ("raised", "TypeError", "remove_numbers takes integer point numbers, not str.")),
    (lambda ix: ix.remove_numbers([-1, 2**63, 10**30]), ("|b1", (3,), [False, False, False])),
    (lambda ix: ix.remove_numbers([32, 2**64]), ("|b1", (2,), [True, False])),
    (lambda ix: ix.remove_numbers([30, 31]), ("|b1", (2,), [True, True])),  # nothing was removed before
]


@pytest.mark.parametrize("shards, replicas", [(1, 1), (3, 2)])
def test_answers_and_refusals_are_those_of_one_index(engine, shards, replicas):
    one = OneIndex(math.dist)
    sharded = make(engine, shards, replicas)
    for stage, calls in CONFORMING.items():
        for i, call in enumerate(calls):
            assert outcome(call, sharded) == outcome(call, one), f"{stage} call {i}"
    for i, (call, expected) in enumerate(REMOVAL_RULES):
        assert outcome(call, sharded) == expected, f"removal rule {i}"
    one.index.remove_numbers([30, 31, 32])
    final = [lambda ix: ix.query(QUERIES, k=6), lambda ix: ix.size(), lambda ix: [n in ix for n in range(28, 34)]]
    assert [outcome(call, sharded) for call in final] == [outcome(call, one) for call in final]


def test_equal_distances_come_in_increasing_number(engine):
    points = np.floor(np.random.default_rng(2).random((200, 2)) * 4)  # many equal distances
    index = make(engine, 3, 1)
    index.add_list(points)
    queries = np.floor(np.random.default_rng(3).random((20, 2)) * 4)
    distances, numbers = index.query(queries, k=40)
    found, found_d = index.query_radius(queries, 1.5, return_distance=True)
    for rows in [zip(distances, numbers), zip(found_d, found)]:
        for row_d, row_n in rows:
            assert list(zip(row_d, row_n)) == sorted(zip(row_d, row_n))
    assert all(np.array_equal(a, b) for a, b in zip(found, index.query_radius(queries, 1.5)))


def test_a_save_makes_its_directory_entries_durable(engine, tmp_path, monkeypatch):
    """The directory is synced after the shard files are written and after
    the manifest is renamed into place: a file's own fsync does not write
    the entry that names it."""
    events = []
    fsync, replace = os.fsync, os.replace

    def recording_fsync(descriptor):
        info = os.fstat(descriptor)
        events.append(("fsync directory" if stat.S_ISDIR(info.st_mode) else "fsync file", info.st_ino))
        fsync(descriptor)

    def recording_replace(source, target):
        replace(source, target)
        events.append(("replace", os.path.basename(target)))

    index = make(engine, 2, 1)
    index.add_list(np.random.default_rng(6).random((50, 2)))
    monkeypatch.setattr(os, "fsync", recording_fsync)
    monkeypatch.setattr(os, "replace", recording_replace)
    index.save(tmp_path)
    directory = ("fsync directory", os.stat(tmp_path).st_ino)
    renamed = events.index(("replace", "manifest.json"))
    assert directory in events[:renamed] and directory in events[renamed:]


def test_a_shard_filled_from_empty_gets_the_tree_of_one_add_list(engine):
    """A batch reaches a shard in slices, each inserted into the tree of the
    slices before; a shard that the batch filled from empty is rebuilt from
    all its points, as one index builds the same rows in one add_list, and
    answers with fewer distance calls than the tree the slices made."""
    rng = np.random.default_rng(13)
    points, queries = rng.random((3000, 4)), rng.random((50, 4))

    def calls_per_query(index):
        counts = []
        for shard in engine.actors_of(index):
            for actor in shard:
                before = actor._index.distance_calls
                actor._index.query(queries, k=5)
                counts.append(actor._index.distance_calls - before)
        return counts

    rebuilt = make(engine, 1, 2, call_seconds=1e-3)
    rebuilt.add_list(points)
    sliced = make(engine, 1, 2, call_seconds=1e-3)
    sliced._build_filled = lambda shards: None
    sliced.add_list(points)
    assert sum(method == "add" for _, method, _ in engine.calls) > 4, "the batch was not sliced"
    (first, second), (sliced_first, _) = calls_per_query(rebuilt), calls_per_query(sliced)
    assert first == second < sliced_first
    assert_exact(rebuilt, points, set(range(3000)), queries[:10])
    # A later batch inserts into the tree it finds.
    rebuilds = sum(method == "rebuild" for _, method, _ in engine.calls)
    rebuilt.add_list(points[:100] + 1)
    assert sum(method == "rebuild" for _, method, _ in engine.calls) == rebuilds


def test_workers_reach_the_shards(engine):
    index = make(engine, 2, 1, metric=metrics.euclidean)
    points = np.random.default_rng(14).random((300, 3))
    index.add_list(points)
    alone = index.query(points[:40], k=4)
    spread = index.query(points[:40], k=4, workers=3)
    assert all(np.array_equal(a, b) for a, b in zip(alone, spread))
    assert {args[-1] for _, method, args in engine.calls if method == "query"} == {1, 3}
    radius = index.query_radius(points[:40], 0.3, workers=-1)
    assert all(np.array_equal(a, b) for a, b in zip(radius, index.query_radius(points[:40], 0.3)))
