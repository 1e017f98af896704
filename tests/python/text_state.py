"""States in the format of earlier releases (version 1: the index file's
text plus what the file leaves out), made from an index's current state and
its saved text, so that the tests of that format keep restoring and refusing
such states."""

import os
import tempfile

import numpy as np


def text_state(index):
    state = index.__getstate__()
    header = np.frombuffer(state[1], dtype=np.uint64)
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "index.txt")
        index.save(path)
        with open(path, "rb") as f:
            text = f.read()
    marked = np.frombuffer(state[3], dtype=np.uint64).tolist()
    kept = np.frombuffer(state[13], dtype=np.float32).astype("<f4").tobytes()
    return (1, text, state[2], marked, state[4], bool(header[10]), int(header[11]), kept)


def marked_slots(index):
    """The marked entry slots of the index's state, as a list."""
    return np.frombuffer(index.__getstate__()[3], dtype=np.uint64).tolist()
