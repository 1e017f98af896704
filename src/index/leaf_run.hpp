#pragma once

// Where a leaf's leading points lie side by side: the blocks of points[0],
// points[1], ... points[count - 1] follow one another `stride` bytes apart
// from `first`, as a load, a restored copy or a bulk build leaves them
// (leaf_order.hpp). A search can then hand those rows to a block kernel at a
// fixed stride, reading no handle. It is the slots' business to keep it
// true: whatever changes which point a slot below `count` holds shortens or
// drops the run, and appending keeps it (the run names points, not slots).
//
// A run says where blocks are, not what they hold: a point changed through
// its handle since (push_back, clear) may hold another length or keep its
// coordinates elsewhere, so a reader checks each row's length word
// (Point::holdsInline) before it reads coordinates at the stride.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "point.hpp"

namespace nnds {

struct LeafRun {
    const Point* first = nullptr;
    std::uint32_t count = 0;
    std::uint32_t stride = 0;

    // The row of the run's r-th point.
    const Point* at(std::size_t r) const {
        return reinterpret_cast<const Point*>(reinterpret_cast<const char*>(first) + r * stride);
    }
    // The slot j changes its point: the run keeps only the slots before it.
    void endBefore(std::size_t j) {
        if (count > j) count = static_cast<std::uint32_t>(j);
    }
    void drop() { *this = LeafRun(); }
};

// Handles other than points have no blocks to find.
template <typename T>
LeafRun findLeafRun(const std::vector<T>&) {
    return {};
}

// The longest leading run of points whose blocks follow one another, each
// of the first one's length and keeping its coordinates inline. Empty when
// fewer than two points would be in it, since one row gains nothing.
inline LeafRun findLeafRun(const std::vector<PointPtr>& points) {
    LeafRun run;
    if (points.size() < 2 || !points[0]) return run;
    const Point* first = points[0].get();
    const std::size_t length = first->size();
    if (length == 0 || !first->holdsInline(length)) return run;
    const std::size_t stride = Point::blockBytes(length);
    if (stride > UINT32_MAX) return run;
    std::size_t count = 1;
    const char* expected = reinterpret_cast<const char*>(first) + stride;
    while (count < points.size() && count < UINT32_MAX &&
           reinterpret_cast<const char*>(points[count].get()) == expected &&
           points[count]->holdsInline(length)) {
        ++count;
        expected += stride;
    }
    if (count < 2) return run;
    run.first = first;
    run.count = static_cast<std::uint32_t>(count);
    run.stride = static_cast<std::uint32_t>(stride);
    return run;
}

}  // namespace nnds
