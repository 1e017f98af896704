#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <random>
#include <set>
#include <string>
#include <tuple>

#include "gnat_test_support.hpp"

// Removal workloads that reach the states a random mix rarely does: routing
// roots with routing children (incremental removal), caches of hundreds of
// marks (lazy removal), and drains to empty. Every answer is checked against
// brute force after every step.

namespace {

PointPtr uniformPoint(std::mt19937& rng) {
    std::uniform_real_distribution<double> u(0.0, 1.0);
    const double x = u(rng);
    const double y = u(rng);
    return makePoint({x, y});
}

bool isRouting(const Index& index, const Node& node) { return index.isMarkedRemoved(&node.pivot); }

bool rootIsRouting(const Index& index) { return index.tree != nullptr && isRouting(index, *index.tree); }

bool rootAndChildrenAreRouting(const Index& index) {
    if (!rootIsRouting(index) || index.tree->children.empty()) return false;
    for (const Node* child : index.tree->children)
        if (!isRouting(index, *child)) return false;
    return true;
}

// The first live pivot in breadth-first order: the root's, then its
// children's, and so on down the tree as it stands.
PointPtr firstLivePivot(const Index& index) {
    if (!index.tree) return nullptr;
    std::deque<const Node*> queue{index.tree};
    while (!queue.empty()) {
        const Node* node = queue.front();
        queue.pop_front();
        if (!isRouting(index, *node)) return node->pivot;
        queue.insert(queue.end(), node->children.begin(), node->children.end());
    }
    return nullptr;
}

// The oldest live entry that is not a pivot.
PointPtr oldestLeafEntry(const Index& index, const std::deque<PointPtr>& live) {
    std::set<const void*> pivots;
    index.forEachNode([&](const Node& node) { pivots.insert(node.pivot.get()); });
    for (const PointPtr& p : live)
        if (!pivots.count(p.get())) return p;
    return nullptr;
}

enum class Victim { Oldest, PivotFirst, OldestLeafEntry };

struct Workload {
    const char* name;
    unsigned degree, minDegree, maxDegree, leaf, cache;
    std::size_t size;  // points held between removals
    int steps;
    Victim victim;
    bool drains;  // remove everything, then refill, instead of keeping the size
};

const Workload kWorkloads[] = {
    // Add one, remove the oldest: pivots age out like any point.
    {"SlidingWindow", 2, 1, 3, 6, 300, 150, 600, Victim::Oldest, false},
    // The default parameters: the root's pivot and its eight children's go
    // first, then the next level's.
    {"PivotsFirstDefaults", 8, 4, 12, 50, 500, 2000, 30, Victim::PivotFirst, false},
    {"PivotsFirstSmallNodes", 3, 2, 5, 3, 400, 200, 250, Victim::PivotFirst, false},
    // Drains to empty with refills between: pivots first, then oldest first,
    // and so on.
    {"DrainAndRefill", 2, 1, 3, 4, 200, 100, 450, Victim::PivotFirst, true},
    // Leaf entries first, then pivots first: under lazy removal the marks
    // fill a cache of hundreds.
    {"LeafEntriesFirstDrain", 4, 2, 6, 20, 250, 260, 600, Victim::OldestLeafEntry, true},
};

struct Checker {
    const Index& index;
    std::mt19937& rng;

    // One query of each kind, from a random point and from a live one, whose
    // distance also serves as a radius with an answer on its boundary.
    void check(const std::vector<PointPtr>& live, const std::string& where) {
        const PointPtr q = uniformPoint(rng);
        const std::vector<double> all = sortedDistances(q, live);
        const PointPtr best = index.nearest(q);
        if (live.empty()) {
            ASSERT_EQ(best, nullptr) << where;
        } else {
            ASSERT_NE(best, nullptr) << where;
            ASSERT_EQ(CountingMetric::euclidean(*q, *best), all.front()) << where;
        }
        const std::size_t k = 1 + rng() % 8;
        std::vector<PointPtr> out;
        std::vector<double> distances;
        index.nearestK(q, k, out, distances);
        ASSERT_EQ(distances, std::vector<double>(all.begin(), all.begin() + std::min(k, all.size()))) << where;
        ASSERT_EQ(distancesInOrder(q, out), distances) << where;
        if (live.empty()) return;
        const PointPtr& stored = live[rng() % live.size()];
        ASSERT_EQ(index.nearest(stored), stored) << where;
        const double r = CountingMetric::euclidean(*q, *live[rng() % live.size()]);
        index.nearestR(q, r, out, distances);
        ASSERT_EQ(distances, std::vector<double>(all.begin(), std::upper_bound(all.begin(), all.end(), r))) << where;
    }
};

class RemovalWorkload : public ::testing::TestWithParam<std::tuple<Workload, bool, unsigned>> {};

TEST_P(RemovalWorkload, AnswersMatchBruteForceAfterEveryStep) {
    const auto [w, incremental, seed] = GetParam();
    std::mt19937 rng(seed);
    Index index(w.degree, w.minDegree, w.maxDegree, w.leaf, w.cache, false, incremental);
    index.setSeed(seed);
    CountingMetric metric;
    index.setDistanceFunction(metric.bind());
    Checker checker{index, rng};

    std::deque<PointPtr> live;  // oldest first
    const auto addBatch = [&](std::size_t n) {
        std::vector<PointPtr> batch;
        for (std::size_t i = 0; i < n; ++i) batch.push_back(uniformPoint(rng));
        index.add(batch);
        live.insert(live.end(), batch.begin(), batch.end());
    };
    addBatch(w.size);

    int routingRootQueries = 0;
    int routingChildrenQueries = 0;
    std::size_t mostMarks = 0;
    int drains = 0;
    Victim victim = w.victim;
    for (int step = 0; step < w.steps; ++step) {
        const std::string where = std::string(w.name) + " step " + std::to_string(step);
        if (w.drains && live.empty()) {
            // Refill by a bulk add and by single adds in turn, and drain the
            // other way next time.
            if (drains % 2 == 0) {
                addBatch(w.size);
            } else {
                while (live.size() < w.size) {
                    const PointPtr p = uniformPoint(rng);
                    index.add(p);
                    live.push_back(p);
                }
            }
            victim = victim == Victim::PivotFirst ? Victim::Oldest : Victim::PivotFirst;
        } else {
            if (!w.drains) {
                const PointPtr p = uniformPoint(rng);
                index.add(p);
                live.push_back(p);
            }
            PointPtr gone = victim == Victim::PivotFirst        ? firstLivePivot(index)
                            : victim == Victim::OldestLeafEntry ? oldestLeafEntry(index, live)
                                                                : nullptr;
            if (!gone) gone = live.front();
            ASSERT_TRUE(index.remove(gone)) << where;
            live.erase(std::find(live.begin(), live.end(), gone));
            if (live.empty()) ++drains;
        }
        ASSERT_EQ(index.size(), live.size()) << where;
        mostMarks = std::max(mostMarks, index.removed.size());
        routingRootQueries += rootIsRouting(index);
        routingChildrenQueries += rootAndChildrenAreRouting(index);
        const std::vector<PointPtr> current(live.begin(), live.end());
        checker.check(current, where);
        if (::testing::Test::HasFatalFailure()) return;
        if (step % 100 == 0) {
            ASSERT_EQ(checkTree(index), std::string()) << where;
        }
    }
    ASSERT_EQ(checkTree(index), std::string());
    // The script must keep reaching the states it is here for.
    if (incremental) {
        EXPECT_GT(routingRootQueries, 0);
        if (w.victim == Victim::PivotFirst) {
            EXPECT_GT(routingChildrenQueries, 0);
        }
    } else {
        EXPECT_EQ(routingRootQueries, 0);
        if (w.victim == Victim::OldestLeafEntry) {
            EXPECT_GE(mostMarks, 200u);
        }
    }
    if (w.drains) {
        EXPECT_GE(drains, 2);
    }
}

std::string workloadName(const ::testing::TestParamInfo<RemovalWorkload::ParamType>& info) {
    const auto& [w, incremental, seed] = info.param;
    return std::string(w.name) + (incremental ? "_Incremental_" : "_Lazy_") + std::to_string(seed);
}

INSTANTIATE_TEST_SUITE_P(Workloads, RemovalWorkload,
                         ::testing::Combine(::testing::ValuesIn(kWorkloads), ::testing::Bool(),
                                            ::testing::Values(1u, 2u, 3u, 4u)),
                         workloadName);

// With the default parameters, the root's pivot and its eight children's
// removed leave the first nine pivots a search measures routing only: no
// answer is held when the first prune would read the reach.
TEST(RoutingRoot, SearchesWhoseFirstPivotsAreRoutingAnswerExactly) {
    std::mt19937 rng(5);
    Index index(8, 4, 12, 50, 500, false, true);
    CountingMetric metric;
    index.setDistanceFunction(metric.bind());
    std::vector<PointPtr> points;
    for (int i = 0; i < 2000; ++i) points.push_back(uniformPoint(rng));
    index.add(points);
    std::vector<PointPtr> victims{index.tree->pivot};
    for (const Node* child : index.tree->children) victims.push_back(child->pivot);
    for (const PointPtr& v : victims) {
        ASSERT_TRUE(index.remove(v));
        points.erase(std::find(points.begin(), points.end(), v));
    }
    ASSERT_TRUE(rootAndChildrenAreRouting(index));
    Checker checker{index, rng};
    for (int i = 0; i < 20; ++i) checker.check(points, "query " + std::to_string(i));
}

}  // namespace
