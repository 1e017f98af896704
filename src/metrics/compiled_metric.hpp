#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

#include "index/point.hpp"
#include "metrics/block_metric.hpp"
#include "metrics/call_counter.hpp"
#include "metrics/levenshtein_rows.hpp"
#include "metrics/row_kernels.hpp"

namespace nnds::metrics {

// The C signature of a compiled distance: the two points' coordinates and
// lengths, and an opaque pointer the caller chose when installing it.
using CompiledFunction = double (*)(const double* a, std::intptr_t lenA, const double* b, std::intptr_t lenB,
                                    void* userData);
// The same without the opaque pointer.
using CompiledFunctionNoData = double (*)(const double* a, std::intptr_t lenA, const double* b, std::intptr_t lenB);

struct UserFunction {
    CompiledFunction function;
    void* userData;

    double operator()(const double* a, std::size_t lenA, const double* b, std::size_t lenB) const {
        return function(a, static_cast<std::intptr_t>(lenA), b, static_cast<std::intptr_t>(lenB), userData);
    }
};

struct UserFunctionNoData {
    CompiledFunctionNoData function;

    double operator()(const double* a, std::size_t lenA, const double* b, std::size_t lenB) const {
        return function(a, static_cast<std::intptr_t>(lenA), b, static_cast<std::intptr_t>(lenB));
    }
};

// Called every so many distances so that a long operation can be stopped from
// outside (an interrupt): it returns normally, or throws what the operation
// should end with, exactly as a failing distance would.
using InterruptCheck = void (*)();

inline void neverInterrupted() {}

// Distances between stored points computed by a kernel over their
// coordinates, `kernel(a, lenA, b, lenB)`, with `a` the first argument of the
// index's call. The coordinates are read in place.
//
// `owner` keeps alive whatever the kernel's code or data live in (a compiled
// library, a user's buffer); copies share it. Each call is counted in
// `counter` when there is one (see CallCounter).
template <typename Kernel>
class CompiledDistance {
public:
    // Often enough that even a slow metric (tens of microseconds a call)
    // notices an interrupt within milliseconds; rarely enough that the check
    // costs nothing next to the distances.
    static constexpr unsigned kCallsPerInterruptCheck = 256;

    explicit CompiledDistance(Kernel kernel, InterruptCheck checkInterrupt = neverInterrupted,
                              std::shared_ptr<const void> owner = nullptr,
                              std::shared_ptr<CallCounter> counter = nullptr)
        : kernel_(std::move(kernel)), checkInterrupt_(checkInterrupt), owner_(std::move(owner)),
          calls_(std::move(counter)) {}

    double operator()(const PointPtr& a, const PointPtr& b) const {
        if (calls_.add() % kCallsPerInterruptCheck == 0) checkInterrupt_();
        return kernel_(a->data(), a->size(), b->data(), b->size());
    }

    // The query bound for measureRows; it reads `query` in place, which
    // must outlive it, and serves one thread, as this copy does.
    BoundQuery<Kernel> bind(const double* query, std::size_t length) const {
        return BoundQuery<Kernel>(kernel_, query, length);
    }

    // The distances from the bound query to every row (block_metric.hpp),
    // counted as the pair calls query-row in row order would be: one per
    // row measured, and one for a row whose length the kernel refuses,
    // which then throws. The interrupt check runs where one of those calls
    // would have run it, before any row is measured.
    template <typename Rows>
    void measureRows(const BoundQuery<Kernel>& bound, const Rows& rows, double cutoff, double* out) const {
        const std::size_t accepted = bound.acceptedRows(rows);
        countCalls(accepted < rows.size() ? accepted + 1 : accepted);
        bound.measure(rows, cutoff, out);
    }

    // Counts `calls` pair calls made in one go, checking for an interrupt
    // at each call that would have checked, after counting the calls up to
    // it: an interrupt leaves the counter where those calls one by one
    // would have left it.
    void countCalls(std::uint64_t calls) const {
        std::uint64_t counted = calls_.add(0);
        while (calls != 0) {
            const std::uint64_t toCheck = kCallsPerInterruptCheck - counted % kCallsPerInterruptCheck;
            const std::uint64_t step = calls < toCheck ? calls : toCheck;
            counted = calls_.add(step);
            calls -= step;
            if (counted % kCallsPerInterruptCheck == 0) checkInterrupt_();
        }
    }

private:
    mutable Kernel kernel_;
    InterruptCheck checkInterrupt_;
    std::shared_ptr<const void> owner_;
    // Also paces the interrupt checks.
    CountedCalls calls_;
};

}  // namespace nnds::metrics
