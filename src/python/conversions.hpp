#pragma once

#include <string>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "index/point.hpp"
#include "point_holder.hpp"

namespace py = pybind11;

// Makes a new point from a 1-D NumPy array (any dtype NumPy can cast to
// float64) or a Python list of numbers. Throws std::invalid_argument for any
// other kind of object, NumPy's own error when the array cannot be cast, and
// the binding library's error for a list item that is not a number, with a
// note naming the item as `argument[i]`.
PointPtr pointFromObject(const py::object& data, const std::string& argument = "data");

// Makes a batch of new points from a 2-D NumPy array (one point per row) or a
// Python list whose items pointFromObject accepts, side by side in arenas
// (see PointBatch) for the index to lay out. Nothing of the batch survives a
// throw.
std::vector<PointPtr> pointsFromObject(const py::object& dataList);

// The same, each point in a block of its own, with the message of the ValueError for an object that is neither
// a 2-D array nor a list, and the argument's name for notes (the batch
// queries' X unless given).
std::vector<PointPtr> pointsFromObject(const py::object& dataList, const char* kindMessage,
                                       const std::string& argument = "X");

// A new 1-D float64 array holding a copy of the point's coordinates.
py::array_t<double> pointToArray(const PointPtr& point);
