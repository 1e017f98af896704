#pragma once

#include "call_guard.hpp"
#include "index/nearest_neighbors_gnat.hpp"
#include "index/point.hpp"

using Index = nnds::NearestNeighborsGNAT<PointPtr>;

// The index as Python holds it: every method runs under the index's own
// call guard.
class GuardedIndex : public Index {
public:
    using Index::Index;
    CallGuard guard;
};

using Scope = CallGuard::Scope;
