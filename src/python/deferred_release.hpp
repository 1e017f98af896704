#pragma once

#include <pybind11/pybind11.h>

namespace py = pybind11;

// Takes `list` and drops its items a slice at a time from the interpreter's
// pending calls, between the bytecodes of whatever runs next, instead of all
// at once here: a million handles take about half a second to free, which an
// error (Ctrl-C) would otherwise wait for before reaching Python. A short
// list, one on another thread than the main one, or one the pending calls
// cannot take, is dropped here. Requires the lock.
void releaseListGradually(py::list list) noexcept;
