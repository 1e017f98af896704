#pragma once

// A user's compiled metric with a block form of its own beside its pair
// function (docs/block-metrics.md): `bind` sees the query once per search,
// `measure` the rows of a block, `release` frees what bind made.
//
//   void* bind(const double* query, intptr_t len_query, void* user_data);
//   void measure(void* bound, const double* query, intptr_t len_query, const double* rows,
//                intptr_t len_rows, intptr_t count, intptr_t stride, double cutoff, double* out);
//   void release(void* bound);
//
// bind and release are optional: without bind, measure's `bound` is the
// block form's user data. A bind that returns NULL declines the query: the
// search then measures it with the pair function alone, so that a user's
// bind may refuse queries it cannot serve.
//
// The index trusts what measure writes: out[r] is taken as the distance from
// the query to row r (or +inf for a row certainly beyond the cutoff), as a
// pair call's result is taken. A row it leaves unwritten reads NaN, which no
// search admits.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "metrics/block_metric.hpp"

namespace nnds::metrics {

using BlockBindFunction = void* (*)(const double* query, std::intptr_t lenQuery, void* userData);
using BlockMeasureFunction = void (*)(void* bound, const double* query, std::intptr_t lenQuery, const double* rows,
                                      std::intptr_t lenRows, std::intptr_t count, std::intptr_t stride, double cutoff,
                                      double* out);
using BlockReleaseFunction = void (*)(void* bound);

struct UserBlockForm {
    BlockBindFunction bind;        // null: measure gets userData as its bound
    BlockMeasureFunction measure;  // never null
    BlockReleaseFunction release;  // null: nothing to free
    void* userData;
};

// A pair kernel (UserFunction or UserFunctionNoData) with the block form
// that measures the same distances a block at a time.
template <typename Pair>
struct WithBlockForm {
    Pair pair;
    UserBlockForm block;

    double operator()(const double* a, std::size_t lenA, const double* b, std::size_t lenB) const {
        return pair(a, lenA, b, lenB);
    }
};

// The query bound by the user's bind for one search (one thread); released
// when the search ends.
template <typename Pair>
class BoundQuery<WithBlockForm<Pair>> {
public:
    BoundQuery(const WithBlockForm<Pair>& kernel, const double* query, std::size_t length)
        : kernel_(kernel), query_(query), length_(length),
          bound_(kernel.block.bind != nullptr
                     ? kernel.block.bind(query, static_cast<std::intptr_t>(length), kernel.block.userData)
                     : kernel.block.userData),
          declined_(kernel.block.bind != nullptr && bound_ == nullptr) {}

    ~BoundQuery() {
        if (!declined_ && kernel_.block.bind != nullptr && kernel_.block.release != nullptr)
            kernel_.block.release(bound_);
    }

    BoundQuery(const BoundQuery&) = delete;
    BoundQuery& operator=(const BoundQuery&) = delete;

    // False when bind returned NULL: the pair function is to measure this query.
    bool ready() const { return !declined_; }

    template <typename Rows>
    std::size_t acceptedRows(const Rows& rows) const {
        return rows.size();
    }

    void measure(const StridedRows& rows, double cutoff, double* out) const {
        if (declined_) return measurePairs(rows, out);
        measureBlock(rows.first, rows.length, rows.count, rows.stride, cutoff, out);
    }

    // Listed rows are handed over in runs of one length, each run in place
    // when its rows lie at one stride (as in a leaf laid out in order),
    // otherwise copied side by side first.
    void measure(const ListedRows& rows, double cutoff, double* out) const {
        if (declined_) return measurePairs(rows, out);
        std::size_t start = 0;
        while (start < rows.count) {
            const std::size_t length = rows.lengths[start];
            std::size_t end = start + 1;
            while (end < rows.count && rows.lengths[end] == length) ++end;
            measureRun(rows.rows + start, length, end - start, cutoff, out + start);
            start = end;
        }
    }

    const double* query() const { return query_; }
    std::size_t length() const { return length_; }

private:
    template <typename Rows>
    void measurePairs(const Rows& rows, double* out) const {
        for (std::size_t r = 0; r < rows.size(); ++r)
            out[r] = kernel_.pair(query_, length_, rows.row(r), rows.lengthOf(r));
    }

    void measureRun(const double* const* rows, std::size_t length, std::size_t count, double cutoff,
                    double* out) const {
        const std::size_t stride = commonStride(rows, length, count);
        if (stride != kNoStride) return measureBlock(rows[0], length, count, stride, cutoff, out);
        gathered_.resize(length * count);
        double* to = gathered_.data();
        for (std::size_t r = 0; r < count; ++r)
            for (std::size_t i = 0; i < length; ++i) *to++ = rows[r][i];
        measureBlock(gathered_.data(), length, count, length, cutoff, out);
    }

    static constexpr std::size_t kNoStride = std::numeric_limits<std::size_t>::max();
    static constexpr std::size_t kMostBetweenRows = 8;

    // The stride, in values, at which the rows follow one another upwards in
    // memory, none overlapping the next and little but a point's header
    // between them (as in a leaf laid out in order); kNoStride otherwise.
    static std::size_t commonStride(const double* const* rows, std::size_t length, std::size_t count) {
        if (count == 1) return length;
        const std::uintptr_t first = reinterpret_cast<std::uintptr_t>(rows[0]);
        const std::uintptr_t step = reinterpret_cast<std::uintptr_t>(rows[1]) - first;
        if (step % sizeof(double) != 0 || step == 0 || step / sizeof(double) < length ||
            step / sizeof(double) > length + kMostBetweenRows)
            return kNoStride;
        for (std::size_t r = 2; r < count; ++r)
            if (reinterpret_cast<std::uintptr_t>(rows[r]) - reinterpret_cast<std::uintptr_t>(rows[r - 1]) != step)
                return kNoStride;
        // The last row must not wrap around the address space.
        if (first + step * (count - 1) < first) return kNoStride;
        return step / sizeof(double);
    }

    // One call of the user's measure. A cutoff that stops nothing reaches it
    // as +inf, so that it sees a finite cutoff >= 0 or +inf only.
    void measureBlock(const double* rows, std::size_t length, std::size_t count, std::size_t stride, double cutoff,
                      double* out) const {
        if (count == 0) return;
        for (std::size_t r = 0; r < count; ++r) out[r] = std::numeric_limits<double>::quiet_NaN();
        kernel_.block.measure(bound_, query_, static_cast<std::intptr_t>(length_), rows,
                              static_cast<std::intptr_t>(length), static_cast<std::intptr_t>(count),
                              static_cast<std::intptr_t>(stride), stopsEarlyAt(cutoff) ? cutoff : kBeyond, out);
    }

    const WithBlockForm<Pair>& kernel_;
    const double* query_;
    std::size_t length_;
    void* bound_;
    bool declined_;
    mutable std::vector<double> gathered_;
};

// Whether a bound query is to be measured in blocks at all; only a user's
// bind can decline one.
template <typename Pair>
bool boundQueryReady(const BoundQuery<WithBlockForm<Pair>>& bound) {
    return bound.ready();
}

}  // namespace nnds::metrics
