#pragma once

#include <cstddef>

#include <pybind11/pybind11.h>

#include "guarded_index.hpp"

namespace py = pybind11;

// The k nearest points of every row of X, row after row, each row searched
// exactly as nearest_k searches it. Returns (distances, numbers), two
// (len(X), k) arrays, nearest first in each row; only numbers when
// returnDistance is false. ValueError when k exceeds the index's size.
//
// `workers` (-1 for every core, or a positive count) spreads the rows over
// that many threads under a compiled metric; 1, or a Python metric, answers
// them one after another on the calling thread, as nearest_k would.
py::object queryBatch(GuardedIndex& self, const py::object& X, std::size_t k, bool returnDistance,
                      long long workers);

// Every point within r of every row of X (r a number or one radius per row),
// each row searched exactly as nearest_r searches it. Returns an object array
// of int64 number arrays, nearest first, and with returnDistance also the
// float64 distance arrays, as (numbers, distances). `workers` as for
// queryBatch.
py::object queryRadiusBatch(GuardedIndex& self, const py::object& X, const py::object& r, bool returnDistance,
                            bool sortResults, long long workers);
