"""Quick start: an index under a distance function written in Python."""

import math

import numpy as np

from nearix import NearestNeighborsGNAT

index = NearestNeighborsGNAT()                     # default tree parameters
index.set_distance_function(math.dist)             # called as f(a, b) with two lists of floats
index.add_list([[0.0, 0.0], [1.0, 0.0], [0.0, 2.0], [3.0, 3.0]])  # points 0 to 3
handle = index.add([1.0, 1.0])                     # point 4; keep the handle to remove it later

number, coords = index.nearest([0.9, 0.8])
print("nearest to (0.9, 0.8):", number, coords)    # 4 [1. 1.]
numbers, points = index.nearest_k([0.0, 0.0], 3)
print("3 nearest to the origin:", numbers)         # [0, 1, 4], nearest first
print("within 1.5 of the origin:", index.nearest_r([0.0, 0.0], 1.5)[0])  # [0, 1, 4]

index.remove(handle)                               # removal goes by handle, not by coordinates
print("after removing point 4:", index.size(), "points, nearest is", index.nearest([0.9, 0.8])[0])

# Many queries at once, as rows of a 2-D array: distances and numbers come
# back as (rows, k) arrays, nearest first in each row.
distances, nearest_numbers = index.query(np.array([[0.0, 0.0], [3.0, 2.0]]), k=2)
print("2 nearest to each row:", nearest_numbers.tolist(), distances.round(3).tolist())  # [[0, 1], [3, 1]]
within = index.query_radius([[0.0, 0.0]], 1.0)
print("within 1 of the origin:", within[0].tolist())  # [0, 1]
