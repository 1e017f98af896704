#pragma once

// The leaf filter. With L > 0, every point a leaf holds keeps its distances to
// the pivots of up to L nodes on its path: the leaf's own pivot, its parent's,
// and so on upwards, the root's excepted (insertion never measures against
// the root's pivot, so keeping it would cost a call per point). A search
// reaches a leaf only through those same nodes and has measured the query
// against their pivots, so by the triangle inequality a point p lies at least
// |d(q, a) - d(p, a)| from the query q for each such pivot a: when that
// exceeds the search's reach, p cannot be an answer and is not measured.
//
// Stored as floats, 4 bytes a distance: a float holds d(p, a) to within a
// relative 2^-24, and every test allows for more than that (see ruledOut),
// so no point that belongs to the answer is ever skipped. A distance that
// is unknown is NaN, which never rules a point out.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

namespace nnds {
namespace leaf_filter {

constexpr float kUnknown = std::numeric_limits<float>::quiet_NaN();

// Covers the rounding of the stored float (2^-24 relative, or the smallest
// float near zero) and the metric's own rounding in both distances.
constexpr double kRelativeSlack = 1.0 / (1 << 20);
constexpr double kAbsoluteSlack = std::numeric_limits<float>::denorm_min();

inline float stored(double d) { return static_cast<float>(d); }

// Whether a point kept at `kept` from a pivot lies beyond `reach` of a query
// at `toPivot` from it. A negative reach counts as 0: the entry at distance 0
// from a query (a handle looking for its own entry) then always passes. NaN
// anywhere passes.
inline bool beyond(double toPivot, float kept, double reach) {
    const double k = kept;
    const double r = reach < 0 ? 0.0 : reach;
    const double slack = (std::fabs(k) + std::fabs(toPivot)) * kRelativeSlack + kAbsoluteSlack;
    return std::fabs(toPivot - k) > r + slack;
}

// Whether any of the L kept distances of one point rules it out.
inline bool ruledOut(const double* toPivots, const float* kept, std::size_t L, double reach) {
    for (std::size_t i = 0; i < L; ++i)
        if (beyond(toPivots[i], kept[i], reach)) return true;
    return false;
}

// Shifts a point's distances one node down its path: d becomes the distance
// to the nearest pivot, the others move one place on, the farthest drops.
// `row` holds L values.
inline void pushNearest(float* row, std::size_t L, double d) {
    if (L == 0) return;
    for (std::size_t i = L - 1; i > 0; --i) row[i] = row[i - 1];
    row[0] = stored(d);
}

// The query's side, for one search: for every queued node, the distances
// from the query to the pivots of the node and of its ancestors, L values in
// the node's own order (its pivot first), stored one after another. A
// queued node carries its row's number.
class QueryPaths {
public:
    explicit QueryPaths(std::size_t L) : L_(L) {}

    std::size_t width() const { return L_; }

    // The root's row: its pivot at d, nothing known above it.
    std::uint32_t root(double d) {
        if (L_ == 0) return 0;
        const std::size_t at = distances_.size();
        distances_.resize(at + L_, std::numeric_limits<double>::quiet_NaN());
        distances_[at] = d;
        return static_cast<std::uint32_t>(at / L_);
    }

    // The row of a child at d whose parent's row is `parent`.
    std::uint32_t child(std::uint32_t parent, double d) {
        if (L_ == 0) return 0;
        const std::size_t from = static_cast<std::size_t>(parent) * L_;
        const std::size_t at = distances_.size();
        distances_.resize(at + L_);
        distances_[at] = d;
        for (std::size_t i = 1; i < L_; ++i) distances_[at + i] = distances_[from + i - 1];
        return static_cast<std::uint32_t>(at / L_);
    }

    const double* row(std::uint32_t r) const { return distances_.data() + static_cast<std::size_t>(r) * L_; }

    // Positions of the points of one leaf still in the running.
    std::vector<std::uint32_t> survivors;

private:
    std::size_t L_;
    std::vector<double> distances_;
};

}  // namespace leaf_filter
}  // namespace nnds
