"""Quick start: nearix.Index, with a ready-made metric named and points named by number."""

import numpy as np

import nearix

index = nearix.Index("euclidean")                  # a ready-made compiled metric, by name
numbers = index.add_list(np.array([[0.0, 0.0], [1.0, 0.0], [0.0, 2.0], [3.0, 3.0], [1.0, 1.0]]))
print("numbers:", numbers.tolist())                # [0, 1, 2, 3, 4]

distances, found = index.query([[0.9, 0.8]], k=3)  # (rows, k) arrays, nearest first
print("3 nearest to (0.9, 0.8):", found.tolist())  # [[4, 1, 0]]
within = index.query_radius([[0.0, 0.0]], 1.5)     # one array of numbers per row, nearest first
print("within 1.5 of the origin:", within[0].tolist())  # [0, 1, 4]

index.remove(4)                                    # removal goes by number
nearest = int(index.query([[0.9, 0.8]], k=1)[1][0, 0])
print("after removing point 4:", len(index), "points, nearest is", nearest)  # 4 points, nearest is 1

words = nearix.Index("levenshtein")                # str points under the metrics of sequences
words.add_list(["spelling", "spilling", "selling", "spell"])
_, found = words.query(["speling"], k=1)
print("nearest word to 'speling':", words[int(found[0, 0])])  # spelling, kept as a str
