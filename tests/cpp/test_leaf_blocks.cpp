// A ready-made metric measures a leaf's points in one block call; the same
// kernel behind a plain pair function is called once per point. Both are
// run as Searchers over one tree, so that every answer, its distance to the
// bit, the tie order and the number of calls of one can be held to the
// other's, whatever the tree holds: pending marks, routing pivots, kept
// distances or nothing at all.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "gnat_test_support.hpp"
#include "index/leaf_order.hpp"
#include "metrics/chebyshev.hpp"
#include "metrics/compiled_metric.hpp"
#include "metrics/euclidean.hpp"
#include "metrics/hamming.hpp"
#include "metrics/haversine.hpp"
#include "metrics/levenshtein.hpp"
#include "metrics/manhattan.hpp"

namespace {

using nnds::metrics::CallCounter;
using nnds::metrics::CompiledDistance;
using Searcher = Index::Searcher;

// The kernel with its pair form only: the search cannot tell it is a
// ready-made one, so it takes the pair calls.
template <typename Kernel>
struct PairOnly {
    Kernel kernel;
    double operator()(const double* a, std::size_t lenA, const double* b, std::size_t lenB) const {
        return kernel(a, lenA, b, lenB);
    }
};

// Throws at the interrupt check named by checksLeft (none while it is 0).
struct Interrupted : std::runtime_error {
    Interrupted() : std::runtime_error("interrupted") {}
};
int checksLeft = 0;
void interruptWhenDue() {
    if (checksLeft != 0 && --checksLeft == 0) throw Interrupted();
}

struct MetricCase {
    std::string name;
    // Points of this many coordinates, or of 0 to this many for a metric
    // of words.
    int dim;
    bool words;
    DistanceFunction (*block)(const std::shared_ptr<CallCounter>&);
    DistanceFunction (*pair)(const std::shared_ptr<CallCounter>&);
};

template <typename Kernel>
MetricCase metricCase(const std::string& name, int dim, bool words = false) {
    return {name, dim, words,
            [](const std::shared_ptr<CallCounter>& c) {
                return DistanceFunction(CompiledDistance<Kernel>(Kernel{}, interruptWhenDue, nullptr, c));
            },
            [](const std::shared_ptr<CallCounter>& c) {
                return DistanceFunction(
                    CompiledDistance<PairOnly<Kernel>>(PairOnly<Kernel>{}, interruptWhenDue, nullptr, c));
            }};
}

std::vector<MetricCase> metricCases() {
    return {metricCase<nnds::metrics::Euclidean>("euclidean", 8), metricCase<nnds::metrics::Euclidean>("euclidean3", 3),
            metricCase<nnds::metrics::Manhattan>("manhattan", 5), metricCase<nnds::metrics::Chebyshev>("chebyshev", 4),
            metricCase<nnds::metrics::Hamming>("hamming", 6),     metricCase<nnds::metrics::Haversine>("haversine", 2),
            metricCase<nnds::metrics::Levenshtein>("levenshtein", 9, true)};
}

PointPtr randomPoint(std::mt19937& rng, const MetricCase& metric, int grid) {
    if (!metric.words) return ::randomPoint(rng, metric.dim, grid);
    return ::randomPoint(rng, static_cast<int>(rng() % static_cast<unsigned>(metric.dim + 1)), grid);
}

bool sameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// n random points made side by side, as a batch's rows are.
std::vector<PointPtr> inArenas(std::mt19937& rng, const MetricCase& metric, int grid, int n) {
    std::vector<PointPtr> points;
    PointBatch made(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        const PointPtr p = randomPoint(rng, metric, grid);
        points.push_back(made.make(p->begin(), p->end()));
    }
    return points;
}

std::size_t pointsInRuns(const Index& index) {
    std::size_t n = 0;
    index.forEachNode([&](const Node& node) { n += node.run.count; });
    return n;
}

// Through their handles, as Vector.clear and push_back do, every 5th point
// is written again with its own coordinates: each then keeps them in a
// buffer of its own, and its row at the stride holds that buffer's address
// where its first coordinate was. (The same values, so that the tree's
// bounds and removals still hold.)
void rewriteThroughHandles(std::vector<PointPtr>& points) {
    for (std::size_t i = 0; i < points.size(); i += 5) {
        const std::vector<double> own(points[i]->begin(), points[i]->end());
        points[i]->clear();
        for (double x : own) points[i]->push_back(x);
    }
}

// One metric searched both ways, each way counting its own calls.
struct TwoWays {
    explicit TwoWays(const MetricCase& metric)
        : blockCalls(std::make_shared<CallCounter>()), pairCalls(std::make_shared<CallCounter>()),
          block{metric.block(blockCalls)}, pair{metric.pair(pairCalls)} {}

    std::shared_ptr<CallCounter> blockCalls, pairCalls;
    Searcher block, pair;
};

// The same query both ways gives the same answers, in the same order, at
// the same distances to the bit, for the same number of calls.
void expectSameSearch(const Index& index, TwoWays& ways, const PointPtr& q, std::size_t k, double radius,
                      const std::string& where) {
    ASSERT_EQ(ways.block.start, ways.pair.start) << where;
    for (int kind = 0; kind < 2; ++kind) {
        std::vector<PointPtr> outBlock, outPair;
        std::vector<double> dBlock, dPair;
        const std::uint64_t before = ways.pairCalls->total();
        const std::uint64_t beforeBlock = ways.blockCalls->total();
        if (kind == 0) {
            index.nearestK(q, k, outBlock, dBlock, ways.block);
            index.nearestK(q, k, outPair, dPair, ways.pair);
        } else {
            index.nearestR(q, radius, outBlock, dBlock, ways.block);
            index.nearestR(q, radius, outPair, dPair, ways.pair);
        }
        const std::string what = where + (kind == 0 ? " k=" + std::to_string(k) : " r=" + std::to_string(radius));
        EXPECT_EQ(ways.blockCalls->total() - beforeBlock, ways.pairCalls->total() - before) << what;
        ASSERT_EQ(outBlock.size(), outPair.size()) << what;
        for (std::size_t i = 0; i < outBlock.size(); ++i) {
            EXPECT_EQ(outBlock[i], outPair[i]) << what << " answer " << i;
            EXPECT_TRUE(sameBits(dBlock[i], dPair[i])) << what << " answer " << i;
        }
    }
}

struct Layout {
    bool incremental;
    unsigned pivotDistances;
    unsigned leaf;
};

class BlockAgainstPair : public ::testing::TestWithParam<std::tuple<MetricCase, Layout>> {};

// Builds, then removes every point in a random order, searching after each
// step: marks pile up (lazy removal) or pivots stay to route (incremental),
// down to an empty index.
TEST_P(BlockAgainstPair, SameCallsAnswersAndDistancesDownToEmpty) {
    const MetricCase& metric = std::get<0>(GetParam());
    const Layout& layout = std::get<1>(GetParam());
    for (std::uint32_t seed = 1; seed <= 6; ++seed) {
        std::mt19937 rng(seed);
        Index index(4, 2, 6, layout.leaf, 100000, false, layout.incremental, layout.pivotDistances);
        index.setSeed(seed);
        index.setDistanceFunction(metric.block(nullptr));
        std::vector<PointPtr> points;
        const int grid = seed % 2 == 0 ? 3 : 40;  // many ties, or few
        if (seed % 3 == 0) {
            for (int i = 0; i < 300; ++i) points.push_back(randomPoint(rng, metric, grid));
            for (const auto& p : points) index.add(p);
        } else {
            // In arenas, then in leaf order as a load leaves them: leaves
            // whose points lie side by side are measured at a stride.
            points = inArenas(rng, metric, grid, 300);
            index.add(points);
            nnds::layOutInLeafOrder(index, &points);
            if (!metric.words) {
                EXPECT_GT(pointsInRuns(index), 100u) << metric.name;
            }
            ASSERT_EQ(checkTree(index, metric.pair(nullptr)), "") << metric.name << " seed " << seed;
            // Points changed through their handles since are measured
            // through them.
            if (seed % 2 == 0) rewriteThroughHandles(points);
        }
        TwoWays ways(metric);
        const DistanceFunction measure = metric.pair(nullptr);
        std::shuffle(points.begin(), points.end(), rng);
        for (std::size_t step = 0; step <= points.size(); ++step) {
            if (step > 0) {
                ASSERT_TRUE(index.remove(points[step - 1]));
            }
            if (step % 7 != 0 && step + 3 < points.size()) continue;
            const std::string where = metric.name + " seed " + std::to_string(seed) + " step " + std::to_string(step);
            // Removals shorten or drop the runs they reach (checked where no
            // point was changed through its handle, which breaks the bounds).
            if (seed % 2 == 1) {
                ASSERT_EQ(checkTree(index, measure), "") << where;
            }
            // A stored point (its own entry at 0 while live), then a new one,
            // at a radius through a stored point so that the bound ties.
            const PointPtr stored = points[rng() % points.size()];
            const PointPtr fresh = randomPoint(rng, metric, grid);
            const double radius = measure(fresh, points[rng() % points.size()]);
            for (std::size_t k : {1, 4, 25}) {
                expectSameSearch(index, ways, stored, k, radius, where + " stored");
                expectSameSearch(index, ways, fresh, k, radius * 0.5 * static_cast<double>(k), where + " fresh");
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    MetricsAndLayouts, BlockAgainstPair,
    ::testing::Combine(::testing::ValuesIn(metricCases()),
                       ::testing::Values(Layout{false, 0, 50}, Layout{false, 4, 50}, Layout{true, 0, 8},
                                         Layout{true, 4, 8}, Layout{false, 2, 300})),
    [](const auto& info) {
        const Layout& l = std::get<1>(info.param);
        return std::get<0>(info.param).name + (l.incremental ? "_incremental" : "_lazy") + "_L" +
               std::to_string(l.pivotDistances) + "_leaf" + std::to_string(l.leaf);
    });

// An interrupt stops both ways at the same call, and a point of another
// length makes both throw the pair kernel's error after the same calls.
TEST(BlockAgainstPair, InterruptsAndRefusedLengthsStopAtTheSameCall) {
    for (const MetricCase& metric : metricCases()) {
        for (auto [L, leaf] : {std::pair{0u, 60u}, std::pair{3u, 60u}, std::pair{0u, 500u}}) {
            std::mt19937 rng(7);
            Index index(4, 2, 6, leaf, 500, false, false, L);
            index.setDistanceFunction(metric.block(nullptr));
            std::vector<PointPtr> points;
            for (int i = 0; i < 400; ++i) points.push_back(randomPoint(rng, metric, 50));
            index.add(points);
            std::vector<PointPtr> queries;
            for (int i = 0; i < 40; ++i) queries.push_back(randomPoint(rng, metric, 50));
            for (int due : {1, 2, 5, 9}) {
                TwoWays ways(metric);
                std::vector<PointPtr> out;
                std::vector<double> d;
                auto run = [&](Searcher& searcher) {
                    checksLeft = due;
                    std::size_t finished = 0;
                    try {
                        for (const auto& q : queries) {
                            index.nearestK(q, 10, out, d, searcher);
                            index.nearestR(q, 20.0, out, d, searcher);
                            ++finished;
                        }
                    } catch (const Interrupted&) {
                    }
                    checksLeft = 0;
                    return finished;
                };
                const std::size_t blockFinished = run(ways.block);
                const std::size_t pairFinished = run(ways.pair);
                const std::string where = metric.name + " L " + std::to_string(L) + " leaf " +
                                          std::to_string(leaf) + " due " + std::to_string(due);
                EXPECT_EQ(blockFinished, pairFinished) << where;
                EXPECT_LT(blockFinished, queries.size()) << where;
                EXPECT_EQ(ways.blockCalls->total(), ways.pairCalls->total()) << where;
            }
            if (metric.words) continue;  // words of every length are measured
            // Takes points of any length, which the searches' metrics refuse.
            index.setDistanceFunction(
                [](const PointPtr& a, const PointPtr& b) { return CountingMetric::euclidean(*a, *b); });
            std::vector<double> longer(static_cast<std::size_t>(metric.dim) + 1, 1.0);
            index.add(makePoint(longer.data(), longer.data() + longer.size()));
            TwoWays ways(metric);
            std::vector<PointPtr> out;
            std::vector<double> d;
            for (const auto& q : queries) {
                EXPECT_THROW(index.nearestR(q, 1e9, out, d, ways.block), std::invalid_argument) << metric.name;
                EXPECT_THROW(index.nearestR(q, 1e9, out, d, ways.pair), std::invalid_argument) << metric.name;
            }
            EXPECT_EQ(ways.blockCalls->total(), ways.pairCalls->total()) << metric.name;
        }
    }
}

}  // namespace
