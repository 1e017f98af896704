#pragma once

#include <memory>
#include <utility>

#include <pybind11/pybind11.h>

#include "call_guard.hpp"
#include "compiled_work.hpp"
#include "index/nearest_neighbors_gnat.hpp"
#include "index/point.hpp"
#include "initialised_caster.hpp"
#include "metrics/call_counter.hpp"

using Index = nnds::NearestNeighborsGNAT<PointPtr>;

// The index as Python holds it: every method runs under the index's own
// call guard.
class GuardedIndex : public Index {
public:
    explicit GuardedIndex(unsigned degree = 8, unsigned minDegree = 4, unsigned maxDegree = 12,
                          unsigned maxNumPtsPerLeaf = 50, unsigned removedCacheSize = 500, bool rebalancing = false,
                          bool incrementalRemoval = false, unsigned pivotDistances = 0)
        : Index(degree, minDegree, maxDegree, maxNumPtsPerLeaf, removedCacheSize, rebalancing, incrementalRemoval,
                pivotDistances) {
        // Ctrl-C while a bulk batch is numbered, as between distances.
        checkInterrupt = pollInterrupts;
    }
    CallGuard guard;
    // The very object installed by set_distance_function (empty before),
    // which copies share and pickles carry. Shared with the distance adapter,
    // so the index holds one reference to it.
    std::shared_ptr<pybind11::object> metric;
    // Whether the installed metric runs without Python (ready-made, numba,
    // ctypes, capsule): operations then release the interpreter lock for
    // their C++ part (see CompiledWork).
    bool compiledMetric = false;
    // Every distance call of every metric this index has had; the metric's
    // copies count into it.
    std::shared_ptr<nnds::metrics::CallCounter> calls = std::make_shared<nnds::metrics::CallCounter>();

    pybind11::object metricObject() const { return metric ? *metric : pybind11::none(); }
};

using Scope = CallGuard::Scope;

// An index made by __new__ alone is refused by every method (see
// InitialisedCaster); __setstate__ is what initialises it.
namespace pybind11 {
namespace detail {
template <>
class type_caster<GuardedIndex> : public InitialisedCaster<GuardedIndex> {};
}  // namespace detail
}  // namespace pybind11
