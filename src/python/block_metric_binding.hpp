#pragma once

#include <pybind11/pybind11.h>

namespace py = pybind11;

// Registers BlockMetric, a user's compiled metric with a block form, in the
// submodule `metrics`.
void registerBlockMetric(py::module_& metrics);
