#pragma once

// The labels of the index file's header values, in the order they are written
// and read, and the index's members that hold them. The order is the file's
// own (removedCacheSize sits among the counters); each value is as wide as
// its member.

#include <cstddef>
#include <string_view>

namespace nnds {
namespace file_text {

inline constexpr int kHeaderFields = 9;
inline constexpr const char* kHeaderLabels[kHeaderFields] = {
    "degree", "minDegree", "maxDegree", "maxNumPtsPerLeaf", "size",
    "rebuildSize", "removedCacheSize", "offset", "nextDataIndex"};

// The optional line after the counters that only an index under incremental
// removal writes ("incrementalRemoval: 1"), so that the mode travels with the
// file while default-mode files keep their text.
inline constexpr std::string_view kIncrementalRemovalLabel = "incrementalRemoval:";

// The file line (from 1) that holds a label's value: the header's first line
// is its title.
constexpr std::size_t headerLine(std::string_view label) {
    for (int k = 0; k < kHeaderFields; ++k)
        if (label == kHeaderLabels[k]) return static_cast<std::size_t>(k) + 2;
    throw "not a header label";  // rejected at compile time in constant expressions
}

// visit(k, member) for every parameter and counter of `index` that the
// header holds, k being its position there (from 0). The others (the
// removal mode, the leaf filter, rebalancing) are not visited.
template <typename Index, typename Visit>
void forEachHeaderValue(Index& index, Visit&& visit) {
    const auto inHeader = [&](std::string_view name, auto& member) {
        for (int k = 0; k < kHeaderFields; ++k)
            if (name == kHeaderLabels[k]) visit(k, member);
    };
    index.parameters().forEachField(inHeader);
    index.counters().forEachField(inHeader);
}

}  // namespace file_text
}  // namespace nnds
