"""Long random scripts of calls, good and bad, on several indexes at once:
afterwards the process is alive and every index answers like brute force."""

import gc
import math
import random
import sys
import threading
import tracemalloc

import numpy as np
import pytest

from _nearix import NearestNeighborsGNAT, Vector


class Flaky(Exception):
    pass


class Chaos:
    """A metric that sometimes raises, returns nonsense or calls back into the
    index it serves (or another one)."""

    def __init__(self, rng, indexes):
        self.rng = rng
        self.indexes = indexes
        self.enabled = True

    def __call__(self, a, b):
        if self.enabled:
            roll = self.rng.random()
            if roll < 0.002:
                raise Flaky("raised at random")
            if roll < 0.003:
                return "not a number"
            if roll < 0.004:
                return None
            if roll < 0.006:
                target = self.rng.choice(self.indexes)
                try:
                    self.rng.choice([
                        lambda: target.add([1.0, 2.0]),
                        lambda: target.nearest([0.5, 0.5]),
                        lambda: target.clear(),
                        lambda: target.list(),
                        lambda: target.size(),
                    ])()
                except (RuntimeError, Flaky, TypeError):
                    pass
        return math.dist(a, b)


BAD_ARGUMENTS = [None, "x", 1.5, (1.0, 2.0), {1: 2}, np.zeros((2, 2)), [1.0, "x"], object()]


def random_call(rng, index, handles):
    p = [rng.randint(0, 6) / 3, rng.randint(0, 6) / 3]
    choice = rng.randrange(12)
    if choice < 4:
        handles.append(index.add(p))
    elif choice == 4:
        handles.extend(index.add_list(np.array([[rng.random(), rng.random()] for _ in range(rng.randint(0, 30))])
                                      .reshape(-1, 2)))
    elif choice < 7 and handles:
        index.remove(rng.choice(handles))
    elif choice == 7:
        index.nearest_k(p, rng.randint(0, 6))
    elif choice == 8:
        index.nearest_r(p, rng.random())
    elif choice == 9:
        index.nearest(p)
    elif choice == 10:
        method = rng.choice(["add", "add_list", "nearest", "remove", "set_seed", "nearest_k",
                             "set_distance_function", "save", "load"])
        # a string is a good file name: save and load get only the other bad arguments
        bad = [a for a in BAD_ARGUMENTS if method not in ("save", "load") or not isinstance(a, str)]
        getattr(index, method)(rng.choice(bad))
    else:
        rng.choice([index.clear, index.list, index.size, lambda: index.set_seed(rng.randrange(2 ** 64))])()


def assert_answers_like_brute_force(index):
    index.set_distance_function(math.dist)
    live = index.list()
    assert index.size() == len(live)
    for q in ([0.0, 0.0], [0.5, 0.7], [2.0, 1.0]):
        want = sorted(math.dist(q, p) for p in live)
        assert [math.dist(q, a) for a in index.nearest_k(q, 15)[1]] == want[:15]
        assert [math.dist(q, a) for a in index.nearest_r(q, 0.6)[1]] == [d for d in want if d <= 0.6]


@pytest.mark.parametrize("seed", range(4))
def test_random_misuse_leaves_every_index_sound(seed):
    rng = random.Random(seed)
    indexes = [NearestNeighborsGNAT(degree=rng.randint(1, 5), min_degree=rng.randint(0, 3),
                                    max_degree=rng.randint(1, 7), max_num_pts_per_leaf=rng.randint(1, 6),
                                    removed_cache_size=rng.randint(0, 6), rebalancing=rng.random() < 0.5)
               for _ in range(3)]
    chaos = Chaos(random.Random(seed + 100), indexes)
    for index in indexes:
        index.set_distance_function(chaos)
    handles = {id(index): [] for index in indexes}
    stop = threading.Event()
    thread_errors = []

    def hammer():
        trng = random.Random(seed + 7)
        target = indexes[0]
        while not stop.is_set():
            try:
                random_call(trng, target, handles[id(target)])
            except (RuntimeError, ValueError, TypeError, IndexError, Flaky):
                pass
            except Exception as e:  # anything else is a fault
                thread_errors.append(e)

    thread = threading.Thread(target=hammer)
    thread.start()
    try:
        for _ in range(1500):
            index = rng.choice(indexes)
            try:
                random_call(rng, index, handles[id(index)])
            except (RuntimeError, ValueError, TypeError, IndexError, Flaky):
                pass
    finally:
        stop.set()
        thread.join()
    assert thread_errors == []
    chaos.enabled = False
    for index in indexes:
        assert_answers_like_brute_force(index)


def test_repeated_queries_do_not_grow_memory():
    index = NearestNeighborsGNAT()

    def metric(a, b):
        return math.dist(a, b)

    index.set_distance_function(metric)
    index.add_list(np.random.default_rng(0).random((2000, 3)))
    refs = sys.getrefcount(metric)
    for _ in range(50):
        index.nearest_k([0.5, 0.5, 0.5], 5)
    gc.collect()
    tracemalloc.start()
    before = tracemalloc.get_traced_memory()[0]
    for _ in range(500):
        index.nearest_k([0.5, 0.5, 0.5], 5)
        index.nearest_r([0.2, 0.5, 0.5], 0.1)
        index.nearest([0.1, 0.5, 0.5])
    gc.collect()
    grown = tracemalloc.get_traced_memory()[0] - before
    tracemalloc.stop()
    assert grown < 20_000
    assert sys.getrefcount(metric) == refs


def test_destroying_objects_with_an_error_pending_does_not_raise():
    index = NearestNeighborsGNAT()
    handle = index.add([1.0])
    it = iter(handle)
    try:
        raise KeyError("pending")
    except KeyError:
        del index, handle, it
        gc.collect()
    v = Vector()
    del v
