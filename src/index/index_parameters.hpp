#pragma once

// The index's parameters and counters, each kept as one struct with one list
// of its fields. The index file's header, swaps, loads and copies, the Python
// repr and the tests' state checks all go through these lists, so a new
// parameter is one member here and one line in its list, besides its place in
// the constructors (the core's and the binding's).

#include <cstddef>
#include <cstdint>

namespace nnds {

// The constructor's parameters as the index keeps them.
struct IndexParameters {
    std::uint32_t degree = 0;
    std::uint32_t minDegree = 0;
    std::uint32_t maxDegree = 0;
    std::uint32_t maxNumPtsPerLeaf = 0;
    std::size_t removedCacheSize = 0;
    // Whole-tree rebuilds as the index grows. The index file has no line for
    // it: rebuildSize there is kNoGrowthRebuild exactly when it is off.
    bool rebalancing = false;
    // Removal without whole-tree rebuilds: a removed leaf entry leaves its
    // leaf at once, a removed pivot stays in its node as a routing point
    // (marked, measured, never an answer). The file names it only when on.
    bool incrementalRemoval = false;
    // L: the distances each leaf point keeps for the leaf filter; 0 turns
    // the filter off. Not part of the index file.
    std::uint32_t keptPivotDistances = 0;

    // visit(name, member) for each parameter in the constructor's order. The
    // name is the constructor's parameter name, which is also the header
    // label of those the index file carries.
    template <typename Visit>
    void forEachField(Visit&& visit) {
        fieldsOf(*this, visit);
    }
    template <typename Visit>
    void forEachField(Visit&& visit) const {
        fieldsOf(*this, visit);
    }

private:
    template <typename Self, typename Visit>
    static void fieldsOf(Self& self, Visit& visit) {
        visit("degree", self.degree);
        visit("minDegree", self.minDegree);
        visit("maxDegree", self.maxDegree);
        visit("maxNumPtsPerLeaf", self.maxNumPtsPerLeaf);
        visit("removedCacheSize", self.removedCacheSize);
        visit("rebalancing", self.rebalancing);
        visit("incrementalRemoval", self.incrementalRemoval);
        visit("pivotDistances", self.keptPivotDistances);
    }
};

// What the index counts as it works, all of it carried by the file's header.
struct IndexCounters {
    // Live entries.
    std::size_t size_ = 0;
    // The size at which the next growth rebuild comes (rebalancing only).
    std::size_t rebuildSize = 0;
    // Where the rotating visit of a node's children starts; searches advance
    // it, so it changes under a const index.
    mutable std::size_t offset = 0;
    // The number the next stored point takes.
    std::size_t nextDataIndex = 0;

    // visit(name, member) for each counter, with its label in the index file.
    template <typename Visit>
    void forEachField(Visit&& visit) {
        fieldsOf(*this, visit);
    }
    template <typename Visit>
    void forEachField(Visit&& visit) const {
        fieldsOf(*this, visit);
    }

private:
    template <typename Self, typename Visit>
    static void fieldsOf(Self& self, Visit& visit) {
        visit("size", self.size_);
        visit("rebuildSize", self.rebuildSize);
        visit("offset", self.offset);
        visit("nextDataIndex", self.nextDataIndex);
    }
};

}  // namespace nnds
