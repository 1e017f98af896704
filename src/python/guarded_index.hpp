#pragma once

#include <memory>

#include <pybind11/pybind11.h>

#include "call_guard.hpp"
#include "index/nearest_neighbors_gnat.hpp"
#include "index/point.hpp"
#include "metrics/call_counter.hpp"

using Index = nnds::NearestNeighborsGNAT<PointPtr>;

// The index as Python holds it: every method runs under the index's own
// call guard.
class GuardedIndex : public Index {
public:
    using Index::Index;
    CallGuard guard;
    // The very object installed by set_distance_function (empty before),
    // which copies share and pickles carry. Shared with the distance adapter,
    // so the index holds one reference to it.
    std::shared_ptr<pybind11::object> metric;
    // Every distance call of every metric this index has had; the metric's
    // copies count into it.
    std::shared_ptr<nnds::metrics::CallCounter> calls = std::make_shared<nnds::metrics::CallCounter>();

    pybind11::object metricObject() const { return metric ? *metric : pybind11::none(); }
};

using Scope = CallGuard::Scope;
