#pragma once

// A leaf's points measured in one block call (block_metric.hpp) in place of
// one call through the index's std::function each: the search binds its
// query once, when the index's metric is a ready-made compiled one, and
// gathers each leaf's rows by pointer into buffers it keeps for its whole
// run, and so does a user's compiled metric that brings a block form of its
// own (user_block_metric.hpp). Any other metric (a user's pair function, a
// Python one) keeps the pair calls, which are the user's to see.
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

#include "index/leaf_words.hpp"
#include "index/leaf_run.hpp"
#include "index/point.hpp"
#include "metrics/block_metric.hpp"
#include "metrics/chebyshev.hpp"
#include "metrics/compiled_metric.hpp"
#include "metrics/euclidean.hpp"
#include "metrics/hamming.hpp"
#include "metrics/haversine.hpp"
#include "metrics/levenshtein.hpp"
#include "metrics/levenshtein_rows.hpp"
#include "metrics/manhattan.hpp"
#include "metrics/row_kernels.hpp"
#include "metrics/user_block_metric.hpp"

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
        changes_ = point_changes::epoch.load(std::memory_order_acquire);
        bindFirst<metrics::Euclidean, metrics::Manhattan, metrics::Chebyshev, metrics::Hamming,
                  metrics::Haversine, metrics::Levenshtein, metrics::WithBlockForm<metrics::UserFunction>,
                  metrics::WithBlockForm<metrics::UserFunctionNoData>>(distance, *query);
        if (!active()) return;
        // Room for a leaf of the usual size from the start, so that the first
        // leaves do not grow the buffers step by step.
        slots_.reserve(kRowsReserved);
        rows_.reserve(kRowsReserved);
        lengths_.reserve(kRowsReserved);
        out_.reserve(kRowsReserved);
    }

    LeafBlocks(const LeafBlocks&) = delete;
    LeafBlocks& operator=(const LeafBlocks&) = delete;

    bool active() const { return bound_.index() != 0; }

    // Whether measureWords serves this search (Levenshtein, and a query
    // that prepared lanes take).
    bool measuresWords() const {
        const auto* bound = std::get_if<Bound<metrics::Levenshtein>>(&bound_);
        return bound != nullptr && bound->query.takesPreparedLanes();
    }

    // Under Levenshtein: every row of a leaf whose words are prepared
    // (leaf_words.hpp), out[j] for points[j], marked ones too, nothing
    // counted. A row whose point changed since it was prepared is measured
    // from the point. Null when the table cannot serve this query (another
    // metric, a query prepared lanes do not take, or a table out of step
    // with the leaf).
    const double* measureWords(const LeafWords& words, const std::vector<PointPtr>& points) {
        auto* bound = std::get_if<Bound<metrics::Levenshtein>>(&bound_);
        if (bound == nullptr || words.size() != points.size() || !bound->query.takesPreparedLanes()) return nullptr;
        const metrics::BoundQuery<metrics::Levenshtein>& query = bound->query;
        out_.resize(points.size());
        double* out = out_.data();
        query.measurePrepared(words.prepared(), out);
        for (std::uint32_t r : words.prepared().elsewhere()) out[r] = query.measureOne(points[r]->data(), points[r]->size());
        if (!words.currentAt(changes_)) {
            bool current = true;
            for (std::size_t j = 0; j < points.size(); ++j) {
                if (words.rowCurrent(j, *points[j])) continue;
                current = false;
                out[j] = query.measureOne(points[j]->data(), points[j]->size());
            }
            if (current) words.noteCurrentAt(changes_);
        }
        return out;
    }

    // Counts `calls` rows measured, as their pair calls would be counted
    // (and checked for interrupts).
    void countCalls(std::size_t calls) const {
        std::visit(
            [calls](const auto& b) {
                if constexpr (!std::is_same_v<std::decay_t<decltype(b)>, std::monostate>) b.metric->countCalls(calls);
            },
            bound_);
    }

    // As measure, but counting nothing: for rows of which only some are to
    // count as calls, which the caller counts.
    const double* measureUncounted(double cutoff) { return measureRows(cutoff, false); }

    // Starts a new block of rows.
    void clear() {
        slots_.clear();
        rows_.clear();
        lengths_.clear();
    }

    // Adds the point in `slot` as the block's next row.
    void add(const PointPtr* slot) {
        const Point& p = **slot;
        slots_.push_back(slot);
        rows_.push_back(p.data());
        lengths_.push_back(p.size());
    }

    std::size_t size() const { return slots_.size(); }
    const PointPtr* slot(std::size_t r) const { return slots_[r]; }

    // Counts the rows as their pair calls, then measures them; a row
    // certainly beyond `cutoff` may read +inf. The distances stay valid
    // until the next clear. Null, with nothing counted or measured, when
    // the kernel refuses a row's length: the pair calls are to refuse it,
    // as they do.
    const double* measure(double cutoff) { return measureRows(cutoff, true); }

    // Counts and measures a leaf's points, none of them marked, as measure
    // does: the rows of its run at the run's stride, as far as each row
    // still holds its coordinates inline at the run's length, and the others
    // by pointer after them. Row r is points[r]. Null as for measure.
    const double* measureLeaf(const LeafRun& run, const std::vector<PointPtr>& points, double cutoff) {
        const std::size_t length = run.first->size();
        std::size_t strided = 0;
        while (strided < run.count && run.at(strided)->holdsInline(length)) ++strided;
        rows_.clear();
        lengths_.clear();
        for (std::size_t j = strided; j < points.size(); ++j) {
            const Point& p = *points[j];
            rows_.push_back(p.data());
            lengths_.push_back(p.size());
        }
        out_.resize(points.size());
        return std::visit(
            [&](const auto& b) -> const double* {
                if constexpr (std::is_same_v<std::decay_t<decltype(b)>, std::monostate>) {
                    return nullptr;
                } else {
                    // The coordinates follow the 8-byte header, whose size
                    // is a whole number of doubles, as the stride is.
                    const metrics::StridedRows atStride{reinterpret_cast<const double*>(run.first + 1), length,
                                                        strided, run.stride / sizeof(double)};
                    const metrics::ListedRows rest{rows_.data(), lengths_.data(), rows_.size()};
                    if (b.query.acceptedRows(atStride) != strided || b.query.acceptedRows(rest) != rest.size())
                        return nullptr;
                    b.metric->countCalls(points.size());
                    if (strided != 0) b.query.measure(atStride, cutoff, out_.data());
                    if (rest.size() != 0) b.query.measure(rest, cutoff, out_.data() + strided);
                    return out_.data();
                }
            },
            bound_);
    }

private:
    const double* measureRows(double cutoff, bool counted) {
        out_.resize(rows_.size());
        return std::visit(
            [this, cutoff, counted](const auto& b) -> const double* {
                if constexpr (std::is_same_v<std::decay_t<decltype(b)>, std::monostate>) {
                    return nullptr;
                } else {
                    const metrics::ListedRows rows{rows_.data(), lengths_.data(), rows_.size()};
                    if (b.query.acceptedRows(rows) != rows.size()) return nullptr;
                    if (counted) b.metric->countCalls(rows.size());
                    b.query.measure(rows, cutoff, out_.data());
                    return out_.data();
                }
            },
            bound_);
    }

    static constexpr std::size_t kRowsReserved = 64;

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
            const auto& bound = bound_.emplace<Bound<Kernel>>(*metric, query);
            // A user's bind may decline the query, for the pair calls.
            if (!metrics::boundQueryReady(bound.query)) bound_.emplace<std::monostate>();
            return;
        }
        if constexpr (sizeof...(Others) > 0) bindFirst<Others...>(distance, query);
    }

    std::variant<std::monostate, Bound<metrics::Euclidean>, Bound<metrics::Manhattan>, Bound<metrics::Chebyshev>,
                 Bound<metrics::Hamming>, Bound<metrics::Haversine>, Bound<metrics::Levenshtein>,
                 Bound<metrics::WithBlockForm<metrics::UserFunction>>,
                 Bound<metrics::WithBlockForm<metrics::UserFunctionNoData>>>
        bound_;
    std::vector<const PointPtr*> slots_;
    std::vector<const double*> rows_;
    std::vector<std::size_t> lengths_;
    std::vector<double> out_;
    // The changes of stored points made before this search (leaf_words.hpp).
    std::uint64_t changes_ = 0;
};

}  // namespace nnds
