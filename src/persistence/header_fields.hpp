#pragma once

// The labels of the index file's header values, in the order they are written
// and read: the four tree parameters (32-bit), then the five counters (64-bit).

#include <cstddef>
#include <string_view>

namespace nnds {
namespace file_text {

inline constexpr int kHeaderFields = 9;
inline constexpr int kHeaderParameters = 4;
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

}  // namespace file_text
}  // namespace nnds
