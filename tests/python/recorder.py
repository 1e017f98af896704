import math


class Recorder:
    """Euclidean distance that records the arguments of every call."""

    def __init__(self):
        self.calls = []

    def __call__(self, a, b):
        self.calls.append((a, b))
        return math.dist(a, b)
