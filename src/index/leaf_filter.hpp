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
// relative 2^-24, and every test allows for more than that (see KeptWindows),
// so no point that belongs to the answer is ever skipped. A distance that
// is unknown is NaN, which never rules a point out.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

namespace nnds {
namespace leaf_filter {

constexpr float kUnknown = std::numeric_limits<float>::quiet_NaN();

// The most distances a point keeps (L). Past the depth of its leaf, a point
// has no more pivots to keep, while every insertion and every queued node of
// a search pays for all L: trees of 100,000 points are 9 to 12 nodes deep on
// uniform data and up to 40 on clustered data, and only chains of equal
// points go deeper, where kept distances (all zero) rule nothing out.
constexpr std::uint32_t kMostKeptDistances = 64;

// Covers the rounding of the stored float (2^-24 relative, or the smallest
// float near zero), the metric's own rounding in both distances, and the
// windows' own arithmetic.
constexpr double kRelativeSlack = 1.0 / (1 << 20);
constexpr double kAbsoluteSlack = std::numeric_limits<float>::denorm_min();

inline float stored(double d) { return static_cast<float>(d); }

// The test of one leaf's points at one reach. By the triangle inequality a
// point kept at k from a pivot the query lies at t from cannot be an answer
// when |t - k| > reach; allowing for the rounding of k and t, when
// |t - k| > reach + (|k| + |t|) * kRelativeSlack + kAbsoluteSlack. Solved for
// k once per pivot, that is a window of kept distances around t outside
// which a point is ruled out, rounded outward to floats so that each point
// costs float comparisons only. A negative reach counts as 0 (the entry at
// distance 0 from a query, a handle looking for its own entry, then always
// passes); NaN anywhere, or an unbounded reach or distance, rules nothing out.
class KeptWindows {
public:
    void set(const double* toPivots, std::size_t L, double reach) {
        low_.resize(L);
        high_.resize(L);
        const double r = reach < 0 ? 0.0 : reach;
        const bool bounded = std::isfinite(r);
        // Solved for k >= 0: k < (t - |t|s - r - a) / (1 + s) or
        // k > (t + |t|s + r + a) / (1 - s). The factors stand in for the
        // divisions; they differ from them by s^2, far inside the widening.
        const double s = kRelativeSlack;
        const double a = kAbsoluteSlack;
        for (std::size_t i = 0; i < L; ++i) {
            const double t = toPivots[i];
            // Unbounded or unknown: no window (NaN never rules out).
            if (!bounded || !std::isfinite(t)) {
                low_[i] = -std::numeric_limits<float>::infinity();
                high_[i] = std::numeric_limits<float>::infinity();
                continue;
            }
            const double at = std::fabs(t);
            low_[i] = floatBelow((t - at * s - r - a) * (1 - s));
            high_[i] = floatAbove((t + at * s + r + a) * (1 + 2 * s));
        }
    }

    // Whether the point whose L kept distances start at `kept` is ruled out.
    bool rulesOut(const float* kept) const {
        const std::size_t L = low_.size();
        if (L == 4) return outsideFour(kept);
        bool outside = false;
        for (std::size_t i = 0; i < L; ++i) outside |= (kept[i] < low_[i]) | (kept[i] > high_[i]);
        return outside;
    }

private:
    // The usual width, four comparisons of each kind at once.
    bool outsideFour(const float* kept) const {
        typedef float Four __attribute__((vector_size(16)));
        typedef int FourMasks __attribute__((vector_size(16)));
        Four k, lo, hi;
        std::memcpy(&k, kept, sizeof k);
        std::memcpy(&lo, low_.data(), sizeof lo);
        std::memcpy(&hi, high_.data(), sizeof hi);
        const FourMasks out = (k < lo) | (k > hi);
        std::uint64_t halves[2];
        std::memcpy(halves, &out, sizeof halves);
        return (halves[0] | halves[1]) != 0;
    }

    // Round to nearest after widening by more than a float's rounding (2^-24
    // relative, half the smallest subnormal near zero): a float at or below
    // x, or at or above it. A low bound past the largest float stays finite,
    // so that a kept distance that overflowed to +inf is never ruled out
    // from below.
    static float floatBelow(double x) {
        const double widened = x - std::fabs(x) * kFloatWidening - kAbsoluteSlack;
        return widened > std::numeric_limits<float>::max() ? std::numeric_limits<float>::max()
                                                             : static_cast<float>(widened);
    }
    static float floatAbove(double x) {
        return static_cast<float>(x + std::fabs(x) * kFloatWidening + kAbsoluteSlack);
    }
    static constexpr double kFloatWidening = 1.0 / (1 << 22);

    std::vector<float> low_;
    std::vector<float> high_;
};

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
        double* at = nextRow();
        std::fill(at, at + L_, std::numeric_limits<double>::quiet_NaN());
        at[0] = d;
        return rows_ - 1;
    }

    // The row of a child at d whose parent's row is `parent`.
    std::uint32_t child(std::uint32_t parent, double d) {
        if (L_ == 0) return 0;
        double* at = nextRow();
        const double* from = row(parent);
        at[0] = d;
        for (std::size_t i = 1; i < L_; ++i) at[i] = from[i - 1];
        return rows_ - 1;
    }

    const double* row(std::uint32_t r) const { return distances_.data() + static_cast<std::size_t>(r) * L_; }

    // Positions of the points of one leaf still in the running.
    std::vector<std::uint32_t> survivors;
    // The leaf's test at the reach of the moment.
    KeptWindows windows;

private:
    // Room for one more row, the storage growing by doubling.
    double* nextRow() {
        const std::size_t end = (static_cast<std::size_t>(rows_) + 1) * L_;
        if (end > distances_.size()) distances_.resize(std::max(end, 2 * distances_.size()));
        return distances_.data() + static_cast<std::size_t>(rows_++) * L_;
    }

    std::size_t L_;
    std::uint32_t rows_ = 0;
    std::vector<double> distances_;
};

}  // namespace leaf_filter
}  // namespace nnds
