#pragma once

// The labels of the index file's header values, in the order they are written
// and read: the four tree parameters (32-bit), then the five counters (64-bit).

namespace nnds {
namespace file_text {

inline constexpr int kHeaderFields = 9;
inline constexpr int kHeaderParameters = 4;
inline constexpr const char* kHeaderLabels[kHeaderFields] = {
    "degree", "minDegree", "maxDegree", "maxNumPtsPerLeaf", "size",
    "rebuildSize", "removedCacheSize", "offset", "nextDataIndex"};

}  // namespace file_text
}  // namespace nnds
