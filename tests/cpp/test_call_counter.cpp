#include <cstddef>
#include <functional>
#include <memory>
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

}  // namespace
