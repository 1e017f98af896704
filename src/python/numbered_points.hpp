#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "guarded_index.hpp"

namespace py = pybind11;

// remove_numbers: remove(handle(n)) for every number given, in order, with
// the same distance calls as that loop. Numbers no point has (unknown,
// negative, past 32 bits) give False. Returns one flag per number, in the
// shape of what was given.
py::array removeNumbers(GuardedIndex& self, const py::object& numbers);

// `number in index`: whether number is the number of a live point. Like a
// dict's keys, an object that is not an integer is in the index only when it
// equals such a number (2.0 as 2); anything else is not, without an error.
bool containsNumber(GuardedIndex& self, const py::object& number);
