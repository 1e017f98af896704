#pragma once

#include <memory>

#include <pybind11/pybind11.h>

#include "index/point.hpp"
#include "metrics/call_counter.hpp"

namespace py = pybind11;

// Registers the submodule `metrics` of ready-made compiled metrics.
void registerMetrics(py::module_& m);

// Whether `f` is one of the ready-made metrics of coordinates (euclidean,
// manhattan, chebyshev, haversine), under which a NaN or infinite coordinate
// makes distances NaN or infinite. (Under levenshtein and hamming values are
// symbols, compared for equality only.)
bool isReadyMetricOfCoordinates(const py::handle& f);

// What set_distance_function accepts: any callable (the Python path), one of
// the ready-made metrics, a BlockMetric (a user's compiled metric with a
// block form, block_metric_binding.cpp), or a compiled function wrapped as a ctypes
// function pointer, a numba cfunc, a numba function of the C signature
// (compiled as a cfunc), a capsule or a LowLevelCallable-style tuple. Renders as `Callable` in signatures and refuses the rest exactly as
// a callable parameter would.
struct DistanceArgument {
    py::object object;
};

// The index's metric for an accepted argument. A compiled function whose
// signature is not the expected one raises TypeError naming it.
// A Python callable's adapter calls `installed`, which holds the same object.
// Every call, of every copy of the result, is counted in `counter`.
DistanceFunction distanceFunctionFor(const DistanceArgument& f, const std::shared_ptr<py::function>& installed,
                                     const std::shared_ptr<nnds::metrics::CallCounter>& counter);

namespace pybind11::detail {

template <>
struct type_caster<DistanceArgument> {
    PYBIND11_TYPE_CASTER(DistanceArgument, const_name("Callable"));

    bool load(handle src, bool) {
        if (!src || !(PyCallable_Check(src.ptr()) || isCompiledWrapper(src))) return false;
        value.object = reinterpret_borrow<object>(src);
        return true;
    }

    static handle cast(const DistanceArgument& f, return_value_policy, handle) { return f.object.inc_ref(); }

private:
    // The wrappers that are not callable themselves.
    static bool isCompiledWrapper(handle src) {
        if (PyCapsule_CheckExact(src.ptr())) return true;
        return PyTuple_Check(src.ptr()) && !PyTuple_CheckExact(src.ptr()) && PyTuple_GET_SIZE(src.ptr()) >= 1 &&
               PyCapsule_CheckExact(PyTuple_GET_ITEM(src.ptr(), 0));
    }
};

}  // namespace pybind11::detail
