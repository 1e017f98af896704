"""A child forked while other threads run index operations (os.fork, and
multiprocessing's fork start method, the default on Linux) can use every
index and Vector: the locks those threads held are free in the child. An
index whose change was caught half-way by the fork refuses every call there.
Each case runs in a child interpreter: a hang fails it by its time-out."""

import pytest

from child_process import run_in_child

COMMON = """
    import ctypes, math, multiprocessing, os, threading, warnings
    import numpy as np
    from _nearix import NearestNeighborsGNAT, Vector, metrics

    warnings.simplefilter("ignore", DeprecationWarning)  # fork() with threads running
    rng = np.random.default_rng(1)
    X, Q = rng.random((5_000, 4)), rng.random((200, 4))

    def built(metric=metrics.euclidean):
        index = NearestNeighborsGNAT()
        index.set_distance_function(metric)
        return index, index.add_list(X)

    # A point that an index stores: changing it takes the lock of point writers.
    _, (stored, *_) = built()

    def in_forked_child(check):
        pid = os.fork()
        if pid == 0:
            try:
                check()
            except BaseException as e:
                print(type(e).__name__, e, flush=True)
                os._exit(1)
            os._exit(0)
        _, status = os.waitpid(pid, 0)
        return os.waitstatus_to_exitcode(status)
"""

QUERIES_BACK_TO_BACK = COMMON + """
    index, _ = built()
    stop, running = threading.Event(), threading.Event()

    def query_back_to_back():
        while not stop.is_set():
            index.query(Q, k=5)
            running.set()

    def usable():
        fresh = Vector()
        fresh.push_back(1.0)
        stored.push_back(1.0)
        stored.clear()
        assert index.size() == len(X)
        assert index.query(Q[:3], k=2)[1].shape == (3, 2)

    thread = threading.Thread(target=query_back_to_back)
    thread.start()
    running.wait()
    codes = [in_forked_child(usable) for _ in range(5)]
    process = multiprocessing.get_context("fork").Process(target=usable)
    process.start()
    process.join()
    codes.append(process.exitcode)
    stop.set()
    thread.join()
    print(codes)
"""


def test_a_child_forked_beside_lock_free_queries_can_use_the_index_and_vectors():
    assert run_in_child(QUERIES_BACK_TO_BACK) == ["[0, 0, 0, 0, 0, 0]"]


# The other thread's operation is held inside a compiled metric's callback
# into Python at the moment of the fork: a query (reads the tree) or an add
# (changes it), both without the interpreter lock.
HELD_INSIDE_AN_OPERATION = COMMON + """
    SIGNATURE = ctypes.CFUNCTYPE(ctypes.c_double, ctypes.POINTER(ctypes.c_double), ctypes.c_ssize_t,
                                 ctypes.POINTER(ctypes.c_double), ctypes.c_ssize_t)
    inside, go_on = threading.Event(), threading.Event()
    hold = [False]

    @SIGNATURE
    def metric(a, la, b, lb):
        if hold[0]:
            hold[0] = False
            inside.set()
            go_on.wait()
        return math.dist(a[:la], b[:lb])

    index, _ = built(metric)
    other, _ = built()
    operation = {{"query": lambda: index.query(Q, k=2), "add": lambda: index.add(Q[0])}}["{what}"]

    def child():
        assert other.size() == len(X)
        stored.push_back(1.0)
        stored.clear()
        Vector().push_back(1.0)
        try:
            print(index.size(), len(index.query(Q[:2], k=1)[1]), flush=True)
        except RuntimeError as e:
            print(e, flush=True)

    hold[0] = True
    thread = threading.Thread(target=operation)
    thread.start()
    inside.wait()
    code = in_forked_child(child)
    go_on.set()
    thread.join()
    print(code)
"""


@pytest.mark.parametrize(
    "what, in_the_child",
    [
        ("query", "5000 2"),
        ("add", "This index was being changed by another thread when the process forked: this process's copy "
                "of it is incomplete and cannot be used. Make it again, or load it, in this process."),
    ],
)
def test_an_index_held_by_another_thread_at_the_fork(what, in_the_child):
    assert run_in_child(HELD_INSIDE_AN_OPERATION.format(what=what)) == [in_the_child, "0"]
