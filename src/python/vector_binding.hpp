#pragma once

#include <pybind11/pybind11.h>

namespace py = pybind11;

// Registers the point type as the Python class Vector.
void registerVector(py::module_& m);
