"""The interpreter exits cleanly while daemon threads are inside lock-free
operations, waiting for an index's guard, or changing stored points."""

import pytest

from child_process import run_in_child

SETUP = """
import threading, time
import numpy as np
import nearix
from _nearix import NearestNeighborsGNAT

index = NearestNeighborsGNAT()
index.set_distance_function(nearix.metrics.euclidean)
rng = np.random.default_rng(0)
index.add_list(rng.random((20000, 8)))
small = rng.random((50, 8))

def forever(step):
    def run():
        while True:
            try:
                step()
            except ValueError:  # a stored point's length changed under a query
                pass
    return run
"""

# Each case: the steps its daemon threads repeat until the process exits.
CASES = {
    "queries on one index": "steps = [lambda: index.query(small, 10)] * 4",
    "a query longer than the process": "steps = [lambda: index.query(rng.random((200000, 8)), 10)]",
    "parallel batches": "steps = [lambda: index.query(small, 10, workers=2)] * 3",
    "additions beside queries": "steps = [lambda: index.add_list(rng.random((20, 8))), lambda: index.query(small, 5)] * 2",
    "stored points changed beside queries": """
held = [index.handle(i) for i in range(3)]
def change():
    for v in held:
        v.push_back(1.0)
        v.clear()
        for _ in range(8):
            v.push_back(0.5)
steps = [change, lambda: index.query(small, 5), lambda: index.query(small, 5)]
""",
}


@pytest.mark.parametrize("steps", CASES.values(), ids=CASES.keys())
def test_the_process_exits_with_daemon_threads_inside_the_index(steps):
    code = SETUP + steps + """
for step in steps:
    threading.Thread(target=forever(step), daemon=True).start()
time.sleep(0.3)
print("main done")
"""
    # The exit races with the threads: a few runs reach the windows that a
    # single one may miss.
    for _ in range(3):
        assert run_in_child(code, timeout=90) == ["main done"]
