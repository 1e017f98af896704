#pragma once

// A leaf's points measured in one block call (block_metric.hpp) in place of
// one call through the index's std::function each: the search binds its
// query once, when the index's metric is a ready-made compiled one, and
// gathers each leaf's rows by pointer into buffers it keeps for its whole
// run. Any other metric (a user's function, a Python one) keeps the pair
// calls, which are the user's to see.
//
// What the pair loop gives, the block gives: the same rows are measured,
// counted as one call each with the interrupt checks where those calls
// would make them (CompiledDistance::countCalls), and every distance is the
// pair kernel's to the bit, except that a row certainly beyond the cutoff
// may read +inf; the search passes a cutoff at which such a row is refused
// whatever it reads (SearchK::blockCutoff, SearchR::blockCutoff).

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <variant>
#include <vector>

#include "index/point.hpp"
#include "metrics/block_metric.hpp"
#include "metrics/chebyshev.hpp"
#include "metrics/compiled_metric.hpp"
#include "metrics/euclidean.hpp"
#include "metrics/hamming.hpp"
#include "metrics/haversine.hpp"
#include "metrics/manhattan.hpp"
#include "metrics/row_kernels.hpp"

namespace nnds {

// Handles other than points have no coordinates to measure in a block.
template <typename T>
class LeafBlocks {
public:
    static constexpr bool kAvailable = false;
    template <typename DistanceFn>
    LeafBlocks(const DistanceFn&, const T&) {}
    bool active() const { return false; }
};

template <>
class LeafBlocks<PointPtr> {
public:
    static constexpr bool kAvailable = true;

    LeafBlocks(const DistanceFunction& distance, const PointPtr& query) {
        if (!query) return;
        bindFirst<metrics::Euclidean, metrics::Manhattan, metrics::Chebyshev, metrics::Hamming,
                  metrics::Haversine>(distance, *query);
    }

    LeafBlocks(const LeafBlocks&) = delete;
    LeafBlocks& operator=(const LeafBlocks&) = delete;

    bool active() const { return bound_.index() != 0; }

    // The rows of points[positions[i]], i < n, in that order.
    void gather(const std::vector<PointPtr>& points, const std::uint32_t* positions, std::size_t n) {
        rows_.resize(n);
        lengths_.resize(n);
        for (std::size_t i = 0; i < n; ++i) {
            const Point& p = *points[positions[i]];
            rows_[i] = p.data();
            lengths_[i] = p.size();
        }
    }

    // Whether the kernel takes every row gathered: a row of another length
    // than it accepts goes to the pair call, which refuses it as it does.
    bool acceptsAll() const {
        return std::visit(
            [this](const auto& b) -> bool {
                if constexpr (std::is_same_v<std::decay_t<decltype(b)>, std::monostate>) {
                    return false;
                } else {
                    return b.query.acceptedRows(rows()) == rows_.size();
                }
            },
            bound_);
    }

    // Counts the rows gathered as their pair calls, then measures them; a
    // row certainly beyond `cutoff` may read +inf. The distances stay valid
    // until the next gather.
    const double* measure(double cutoff) {
        out_.resize(rows_.size());
        std::visit(
            [this, cutoff](const auto& b) {
                if constexpr (!std::is_same_v<std::decay_t<decltype(b)>, std::monostate>) {
                    b.metric->countCalls(rows_.size());
                    b.query.measure(rows(), cutoff, out_.data());
                }
            },
            bound_);
        return out_.data();
    }

    // Positions of a leaf's points, the search's scratch.
    std::vector<std::uint32_t> positions;

private:
    template <typename Kernel>
    struct Bound {
        Bound(const metrics::CompiledDistance<Kernel>& metric, const Point& query)
            : metric(&metric), query(metric.bind(query.data(), query.size())) {}
        const metrics::CompiledDistance<Kernel>* metric;
        metrics::BoundQuery<Kernel> query;
    };

    template <typename Kernel, typename... Others>
    void bindFirst(const DistanceFunction& distance, const Point& query) {
        if (const auto* metric = distance.target<metrics::CompiledDistance<Kernel>>()) {
            bound_.emplace<Bound<Kernel>>(*metric, query);
            return;
        }
        if constexpr (sizeof...(Others) > 0) bindFirst<Others...>(distance, query);
    }

    metrics::ListedRows rows() const { return {rows_.data(), lengths_.data(), rows_.size()}; }

    std::variant<std::monostate, Bound<metrics::Euclidean>, Bound<metrics::Manhattan>, Bound<metrics::Chebyshev>,
                 Bound<metrics::Hamming>, Bound<metrics::Haversine>>
        bound_;
    std::vector<const double*> rows_;
    std::vector<std::size_t> lengths_;
    std::vector<double> out_;
};

}  // namespace nnds
