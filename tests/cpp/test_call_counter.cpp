#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "index/point.hpp"
#include "metrics/call_counter.hpp"
#include "metrics/compiled_metric.hpp"
#include "metrics/euclidean.hpp"

namespace {

using nnds::metrics::CallCounter;
using nnds::metrics::CompiledDistance;
using nnds::metrics::Euclidean;

// Copies of one metric on several threads at once, as a batch query runs
// them: the total is exact once the threads have joined, whether the copies
// are gone or still held.
TEST(CallCounter, CopiesOnThreadsAddUpExactly) {
    auto counter = std::make_shared<CallCounter>();
    const DistanceFunction metric(CompiledDistance<Euclidean>(Euclidean{}, nnds::metrics::neverInterrupted,
                                                              nullptr, counter));
    const double xs[] = {0.0, 1.0, 2.0};
    const PointPtr a = makePoint(xs, xs + 2);
    const PointPtr b = makePoint(xs + 1, xs + 3);

    constexpr std::size_t kThreads = 4;
    std::vector<DistanceFunction> kept(kThreads);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            DistanceFunction own = metric;  // gone when the thread ends
            for (std::size_t i = 0; i < 1000 + t; ++i) own(a, b);
            kept[t] = metric;  // still held after the join
            for (std::size_t i = 0; i < 7 * t; ++i) kept[t](a, b);
        });
    }
    for (auto& thread : threads) thread.join();
    for (int i = 0; i < 5; ++i) metric(a, b);

    EXPECT_EQ(counter->total(), 4 * 1000 + (0 + 1 + 2 + 3) * 8 + 5);
    kept.clear();
    EXPECT_EQ(counter->total(), 4 * 1000 + (0 + 1 + 2 + 3) * 8 + 5);
}

// A block of rows counts as the pair calls it stands for, and checks for
// an interrupt where one of those calls would have: the same number of
// checks as the same calls one by one.
int interruptChecks = 0;
void countInterruptCheck() { ++interruptChecks; }

TEST(CallCounter, BlocksCountAsTheirPairCallsAndCheckForInterruptsAsOften) {
    auto counter = std::make_shared<CallCounter>();
    const CompiledDistance<Euclidean> metric(Euclidean{}, countInterruptCheck, nullptr, counter);
    const double query[] = {0.5, 0.5};
    std::vector<double> block(2 * 300, 1.0);
    std::vector<double> out(300);
    const auto bound = metric.bind(query, 2);
    interruptChecks = 0;
    for (std::size_t count : {100, 100, 55, 1, 44}) {  // 255, 256 and 300 calls in all
        metric.measureRows(bound, nnds::metrics::StridedRows{block.data(), 2, count, 2}, nnds::metrics::kBeyond,
                           out.data());
    }
    EXPECT_EQ(counter->total(), 300u);
    EXPECT_EQ(interruptChecks, 1);

    // A row of another length: the rows before it and the refused one count.
    std::vector<const double*> rows{block.data(), block.data() + 2, block.data() + 4};
    std::vector<std::size_t> lengths{2, 3, 2};
    EXPECT_THROW(metric.measureRows(bound, nnds::metrics::ListedRows{rows.data(), lengths.data(), 3},
                                    nnds::metrics::kBeyond, out.data()),
                 std::invalid_argument);
    EXPECT_EQ(counter->total(), 302u);
}

// A metric without a block form of its own (a user's C function) is called
// once per row, in row order, with every row's own length, whatever the
// cutoff: its calls are the user's to see.
std::vector<std::intptr_t> seenLengths;
double lengthGap(const double*, std::intptr_t lenA, const double*, std::intptr_t lenB) {
    seenLengths.push_back(lenB);
    return static_cast<double>(lenA > lenB ? lenA - lenB : lenB - lenA);
}

TEST(CallCounter, APairFunctionMeasuresBlocksOneCallPerRowInOrder) {
    auto counter = std::make_shared<CallCounter>();
    const CompiledDistance<nnds::metrics::UserFunctionNoData> metric(nnds::metrics::UserFunctionNoData{lengthGap},
                                                                     nnds::metrics::neverInterrupted, nullptr, counter);
    const double values[] = {1, 2, 3, 4, 5};
    const std::vector<const double*> rows{values, values + 1, values, values + 2};
    const std::vector<std::size_t> lengths{5, 0, 3, 1};
    std::vector<double> out(4);
    seenLengths.clear();
    metric.measureRows(metric.bind(values, 2), nnds::metrics::ListedRows{rows.data(), lengths.data(), 4}, 0.5,
                       out.data());
    EXPECT_EQ(seenLengths, (std::vector<std::intptr_t>{5, 0, 3, 1}));
    EXPECT_EQ(out, (std::vector<double>{3, 2, 1, 1}));  // none of them cut off
    EXPECT_EQ(counter->total(), 4u);
}

}  // namespace
