"""A short tour of _nearix: an index, its points and their handles."""

import numpy as np

import _nearix
from _nearix import NearestNeighborsGNAT, Vector


def main() -> None:
    print("module:", _nearix.__file__)
    print()

    index = NearestNeighborsGNAT()
    print("A new index with the default tree parameters:")
    print("  ", NearestNeighborsGNAT.__init__.__doc__.splitlines()[0])
    print("   size() =", index.size(), " list() =", index.list())
    print()

    print("Points go in as lists or 1-D NumPy arrays; add() returns a handle:")
    handle = index.add([1.0, 2.0])
    print("   index.add([1.0, 2.0]) ->", type(handle).__name__, repr(repr(handle)))
    handles = index.add_list(np.array([[0.5, 1.5], [3.0, 4.0], [2.5e6, 1e-5]]))
    print("   index.add_list(3x2 array) ->", [repr(h) for h in handles])
    print("   size() =", index.size())
    print("   list() =", index.list())
    print()

    print("A handle shares its point with the index:")
    handle.push_back(3.0)
    print("   after handle.push_back(3.0): handle =", repr(repr(handle)),
          " len =", len(handle), " elements =", list(handle))
    print()

    print("Vector on its own:")
    v = Vector()
    for x in (0.25, float("nan"), float("inf"), -0.0):
        v.push_back(x)
    print("   repr =", repr(repr(v)), " v[0] =", v[0], " len =", len(v))
    try:
        v[10]
    except IndexError as e:
        print("   v[10] -> IndexError", repr(str(e)))
    print()

    print("Bad input is refused with a clear error, and nothing is stored:")
    bad_inputs = {
        "(1.0, 2.0)": (1.0, 2.0),
        "np.zeros((2, 2))": np.zeros((2, 2)),
        "[1.0, 'x']": [1.0, "x"],
    }
    for label, bad in bad_inputs.items():
        try:
            index.add(bad)
        except (ValueError, RuntimeError) as e:
            print(f"   add({label}) -> {type(e).__name__}: {str(e)[:70]}")
    print("   size() =", index.size())


if __name__ == "__main__":
    main()
