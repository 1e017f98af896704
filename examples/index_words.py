"""Words under the edit distance, as str, in a nearix.Index."""

import nearix


def edits(a: str, b: str) -> float:
    return nearix.metrics.levenshtein(list(map(ord, a)), list(map(ord, b)))


def main() -> None:
    words = ["spelling", "spilling", "spieling", "selling", "smelling", "swelling", "spell", "dwelling"]
    index = nearix.Index("levenshtein")
    numbers = index.add_list(words)
    distances, found = index.query(["speling"], k=3)
    assert distances[0].tolist() == sorted(edits("speling", w) for w in words)[:3]
    (within,), _ = index.query_radius(["speling"], 1.0, return_distance=True)
    near = sorted(str(index[n]) for n in within)
    assert near == sorted(w for w in words if edits("speling", w) <= 1)
    index.remove(numbers[0])
    after = index.query_radius(["speling"], 1.0, return_distance=True)[0][0]
    print(f"'speling': within one edit: {near}; after removing 'spelling': {sorted(str(index[n]) for n in after)}")


if __name__ == "__main__":
    main()
