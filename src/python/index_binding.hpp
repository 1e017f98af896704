#pragma once

#include <pybind11/pybind11.h>

namespace py = pybind11;

// Registers the index as the Python class NearestNeighborsGNAT. Vector must be
// registered first: the signatures here name it.
void registerIndex(py::module_& m);
