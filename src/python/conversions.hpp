#pragma once

#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "index/point.hpp"

namespace py = pybind11;

// Makes a new point from a 1-D NumPy array (any dtype NumPy can cast to
// float64) or a Python list of numbers. Throws std::invalid_argument for any
// other kind of object, NumPy's own error when the array cannot be cast, and
// py::cast_error for a list item that is not a number.
PointPtr pointFromObject(const py::object& data);

// Makes a batch of new points from a 2-D NumPy array (one point per row) or a
// Python list whose items pointFromObject accepts. Nothing of the batch
// survives a throw.
std::vector<PointPtr> pointsFromObject(const py::object& dataList);

// The same, with the message of the ValueError for an object that is neither
// a 2-D array nor a list.
std::vector<PointPtr> pointsFromObject(const py::object& dataList, const char* kindMessage);

// A new 1-D float64 array holding a copy of the point's coordinates.
py::array_t<double> pointToArray(const PointPtr& point);
