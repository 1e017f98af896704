/*
 * Tests how the index grows by single and bulk adds, when a leaf splits or the whole tree is
 * rebuilt, and what state remains when the metric or an interrupt throws midway. Counting metrics
 * show how much work was done and can be told to fail at a chosen call. The tests then inspect
 * nodes, marks, numbers and the owed-split flag, and compare queries with brute force. Several
 * expectations follow from the constructor's numbers: a node keeps one point as its pivot and the
 * rest in its leaf, so a leaf size of 50 holds 51 points.
 */
#include <gtest/gtest.h>

#include <pthread.h>

#include <functional>
#include <random>
#include <set>

#include "gnat_test_support.hpp"

namespace {

// Points on one axis at 0, step, 2 * step and so on, each a separate object.
std::vector<PointPtr> line(int n, double step = 1.0) {
    std::vector<PointPtr> pts;
    for (int i = 0; i < n; ++i) pts.push_back(makePoint({i * step}));
    return pts;
}

// Equal coordinates but separate objects: the distances between them are 0, yet each has its own
// handle and number.
std::vector<PointPtr> identical(int n) {
    std::vector<PointPtr> pts;
    for (int i = 0; i < n; ++i) pts.push_back(makePoint({7, 7}));
    return pts;
}

// Runs f on a thread with a small stack, where a walk that recursed once per
// tree level would overflow.
void onSmallStack(const std::function<void()>& f) {
    // 256 KiB, so a walk that used one stack frame per level would run out on a chain thousands of
    // levels deep.
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 256 * 1024);
    pthread_t thread;
    // Captures nothing, so it converts to the plain function pointer pthread_create takes. The
    // callable travels through the void pointer, and joining before the return keeps the
    // referenced f alive while the thread runs.
    auto body = [](void* arg) -> void* {
        (*static_cast<const std::function<void()>*>(arg))();
        return nullptr;
    };
    ASSERT_EQ(pthread_create(&thread, &attr, body, const_cast<std::function<void()>*>(&f)), 0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
}

}  // namespace

TEST(Insert, DefaultsSplitAtTheFiftySecondPoint) {
    CountingMetric metric;
    Index index;
    index.setDistanceFunction(metric.bind());
    auto pts = line(52);
    for (int i = 0; i < 51; ++i) index.add(pts[i]);
    // The first 51 points fill the pivot and the 50 leaf places, and storing them needs no
    // distance. The next point makes 51 leaf entries, which is over the limit and causes the first
    // split.
    EXPECT_EQ(metric.calls, 0u);
    EXPECT_TRUE(index.tree->children.empty());
    EXPECT_EQ(index.tree->points.size(), 50u);
    index.add(pts[51]);
    EXPECT_GT(metric.calls, 0u);
    EXPECT_FALSE(index.tree->children.empty());
    EXPECT_LE(index.tree->children.size(), 8u);
    EXPECT_EQ(index.tree->degree, index.tree->children.size());
    // Numbers follow the order of adding and must survive the split that moved the points into
    // children.
    for (int i = 0; i < 52; ++i) EXPECT_EQ(index.pointNumbers.numberOf(pts[i]), unsigned(i));
    EXPECT_EQ(checkTree(index), "");
}

TEST(Insert, BulkBuildSplitsOnlyPastTheLeafSize) {
    CountingMetric metric;
    Index one, two;
    one.setDistanceFunction(metric.bind());
    two.setDistanceFunction(metric.bind());
    one.add(line(51));
    EXPECT_EQ(metric.calls, 0u);
    EXPECT_TRUE(one.tree->children.empty());
    auto pts = line(52);
    two.add(pts);
    EXPECT_FALSE(two.tree->children.empty());
    EXPECT_EQ(two.tree->pivot, pts[0]);
    EXPECT_EQ(two.pointNumbers.numberOf(pts[51]), 51u);
    // A default index has growth rebuilds switched off, and a bulk build must not switch them on.
    EXPECT_EQ(two.rebuildSize, Index::kNoGrowthRebuild);
}

TEST(Insert, IdenticalLeafPicksOneCentreWithTwoPassesOfCalls) {
    CountingMetric metric;
    Index index;
    index.setDistanceFunction(metric.bind());
    index.add(identical(52));  // the root splits its 51 points
    // All distances are 0, so no second centre stands out. Two passes over the 51 leaf points are
    // paid for, and a single child results.
    EXPECT_EQ(metric.calls, 2u * 51u);
    ASSERT_EQ(index.tree->children.size(), 1u);
    const Node& child = *index.tree->children[0];
    // The child takes one of the 51 points as its pivot and keeps 50, which just fits the leaf
    // size, so splitting stops here.
    EXPECT_EQ(child.points.size(), 50u);
    EXPECT_EQ(child.degree, 4u);  // share 0, raised to minDegree
    EXPECT_EQ(child.radiusMin, 0.0);
    EXPECT_EQ(child.radiusMax, 0.0);
}

TEST(Insert, BulkAddIntoHoldingIndexEqualsSingleAdds) {
    CountingMetric m1, m2;
    Index bulk(3, 2, 5, 4, 10, true), single(3, 2, 5, 4, 10, true);
    bulk.setDistanceFunction(m1.bind());
    single.setDistanceFunction(m2.bind());
    std::mt19937 rng(3);
    std::vector<PointPtr> pts;
    for (int i = 0; i < 200; ++i) pts.push_back(randomPoint(rng, 2, 50));
    // One point goes in first so that the batch meets an index that already holds something. On an
    // empty index it would be built in one go, and the tree could differ from the one single adds
    // give.
    bulk.add(pts[0]);
    single.add(pts[0]);
    bulk.add(std::vector<PointPtr>(pts.begin() + 1, pts.end()));
    for (std::size_t i = 1; i < pts.size(); ++i) single.add(pts[i]);
    EXPECT_EQ(dumpTree(bulk), dumpTree(single));
    // Equal call counts show that the batch follows the same path as the single adds, not merely
    // that it ends in the same tree.
    EXPECT_EQ(m1.calls, m2.calls);
    EXPECT_EQ(bulk.rebuildSize, single.rebuildSize);
}

TEST(Insert, SameSeedSameTree) {
    auto build = [](unsigned seed) {
        CountingMetric metric;
        auto index = std::make_unique<Index>(4, 2, 6, 5, 500, true);
        index->setSeed(seed);
        index->setDistanceFunction(metric.bind());
        std::mt19937 rng(11);
        std::vector<PointPtr> pts;
        for (int i = 0; i < 300; ++i) {
            pts.push_back(randomPoint(rng, 3, 100));
            index->add(pts.back());
            // Removals, a query and a metric change are mixed in, so a random draw in any of those
            // paths must also depend on the seed alone.
            if (i % 7 == 3) index->remove(pts[rng() % pts.size()]);
        }
        std::vector<PointPtr> out;
        index->nearestK(makePoint({5, 5, 5}), 3, out);
        index->setDistanceFunction(CountingMetric().bind());
        return dumpTree(*index);
    };
    EXPECT_EQ(build(42), build(42));
    // Without this check, an index that ignored its seed would pass the comparison above.
    EXPECT_NE(build(42), build(43));
}

TEST(Insert, GrowthRebuildDoublesAndOtherRebuildsReset) {
    CountingMetric metric;
    Index index(2, 1, 3, 2, 500, true);  // P = 4
    index.setDistanceFunction(metric.bind());
    auto pts = line(40);
    for (int i = 0; i < 4; ++i) index.add(pts[i]);  // the 4th overflows the root at size 4: growth rebuild
    // The fourth point gives the root three leaf entries against a limit of 2, and the size has
    // reached P = 4, so the tree is rebuilt and P doubles to 8.
    EXPECT_EQ(index.rebuildSize, 8u);
    for (int i = 4; i < 40; ++i) index.add(pts[i]);
    // P passes through 8 and 16 on the way. An overflow at size 32 or more may already have
    // doubled it to 64, hence the lower bound instead of an exact value.
    EXPECT_GE(index.rebuildSize, 32u);
    ASSERT_EQ(checkTree(index), "");
    // A pending mark turns the next overflow into a rebuild that resets P.
    std::vector<PointPtr> leafPoints;
    index.forEachNode([&](const Node& n) {
        // Leaves with two points are exactly full, so one more point routed there overflows them.
        if (n.points.size() == 2) leafPoints.push_back(n.points[0]);
    });
    ASSERT_FALSE(leafPoints.empty());
    ASSERT_TRUE(index.remove(leafPoints[0]));
    ASSERT_EQ(index.removed.size(), 1u);
    auto before = index.nextDataIndex;
    // Adds points at the marked point's position and then 0.01 further on each time, so that they
    // fall near the full leaf until it overflows. The limit of 100 ends the loop if no rebuild
    // comes.
    for (int i = 0; index.removed.size() == 1 && i < 100; ++i) index.add(makePoint({(*leafPoints[0])[0] + 0.01 * i}));
    EXPECT_TRUE(index.removed.empty());
    // Back to the starting value of 4, whereas a growth rebuild would have doubled P.
    EXPECT_EQ(index.rebuildSize, 4u);
    EXPECT_GT(index.nextDataIndex, before);
    EXPECT_EQ(checkTree(index), "");
}

TEST(Remove, PivotRemovalRebuildsAndLastRemovalEmpties) {
    CountingMetric metric;
    Index index(2, 1, 3, 2, 500, false);
    index.setDistanceFunction(metric.bind());
    auto pts = line(20);
    index.add(pts);
    std::vector<PointPtr> order;
    index.list(order);
    ASSERT_EQ(order[0], pts[0]);
    ASSERT_TRUE(index.remove(pts[0]));  // the root's pivot
    EXPECT_TRUE(index.removed.empty());
    // The rebuild takes the live points in list order and makes the first of them the root, so the
    // old second entry moves up.
    EXPECT_EQ(index.tree->pivot, order[1]);
    for (std::size_t i = 1; i < pts.size(); ++i) ASSERT_TRUE(index.remove(pts[i]));
    // Removing the last live point leaves no tree at all, and a search then returns null without
    // failing.
    EXPECT_EQ(index.tree, nullptr);
    EXPECT_EQ(index.size(), 0u);
    EXPECT_TRUE(index.removed.empty());
    EXPECT_EQ(index.nearest(pts[3]), nullptr);
}

TEST(Remove, CacheSizeTriggersRebuild) {
    CountingMetric metric;
    Index index(8, 4, 12, 50, 3, false);
    index.setDistanceFunction(metric.bind());
    auto pts = line(30);
    index.add(pts);  // a single leaf: removals only mark
    EXPECT_TRUE(index.remove(pts[5]));
    EXPECT_TRUE(index.remove(pts[6]));
    EXPECT_EQ(index.removed.size(), 2u);
    // The third mark reaches the cache size of 3 and triggers the rebuild, which clears all three.
    EXPECT_TRUE(index.remove(pts[7]));
    EXPECT_TRUE(index.removed.empty());
    // Of 30 points 27 remain; one is the pivot and 26 are leaf entries.
    EXPECT_EQ(index.tree->points.size(), 26u);
}

// Leaves whose degree exceeds the reserved room grow (and move their slots)
// while marks are pending; the marks must follow the slots.
TEST(Remove, MarksFollowSlotsWhenALeafGrows) {
    CountingMetric metric;
    // With degree 10 the root stays a leaf beyond its leaf size of 2, so its vector can grow
    // without a split.
    Index index(10, 10, 10, 2, 100, false);
    index.setDistanceFunction(metric.bind());
    auto pts = line(5);
    index.add(pts);
    ASSERT_TRUE(index.remove(pts[2]));
    const std::size_t capacity = index.tree->points.capacity();
    for (int i = 0; i < 5; ++i) index.add(makePoint({10.0 + i}));
    // Proves that the vector had to reallocate, and so that the slots moved. Without this the test
    // could pass with the marks untouched.
    ASSERT_GT(index.tree->points.size(), capacity);
    ASSERT_EQ(index.removed.size(), 1u);
    EXPECT_EQ(checkTree(index), "");
    std::vector<PointPtr> out;
    index.list(out);
    for (const auto& p : out) EXPECT_NE(p, pts[2]);
    index.nearestK(pts[2], 20, out);
    for (const auto& p : out) EXPECT_NE(p, pts[2]);
    // Ten points were added and one removed; asking for 20 returns the nine live ones.
    EXPECT_EQ(out.size(), 9u);
}

TEST(Insert, NoMetricFailsAtTheFirstSplitAndStillNumbers) {
    Index index;
    auto pts = line(53);
    for (int i = 0; i < 51; ++i) index.add(pts[i]);
    // The distance function is an empty std::function, and the first split is the first to call
    // it. The point is stored and numbered before the throw, so the size still goes up to 52.
    EXPECT_THROW(index.add(pts[51]), std::bad_function_call);
    EXPECT_EQ(index.size(), 52u);
    // The overfull leaf stays as it was, with 51 entries beside the pivot and no half-made
    // children.
    EXPECT_EQ(index.tree->points.size(), 51u);
    EXPECT_TRUE(index.tree->children.empty());
    EXPECT_EQ(index.pointNumbers.numberOf(pts[51]), 51u);
    EXPECT_THROW(index.nearest(pts[0]), std::bad_function_call);
    EXPECT_EQ(index.size(), 52u);

    Index bulk;
    EXPECT_THROW(bulk.add(pts), std::bad_function_call);
    EXPECT_EQ(bulk.size(), 53u);
    // The whole batch is numbered before the build starts measuring, so a failed build leaves no
    // point without a number.
    for (int i = 0; i < 53; ++i) EXPECT_EQ(bulk.pointNumbers.numberOf(pts[i]), unsigned(i));
}

// An interrupt while a bulk batch is numbered takes every number back, so
// that nothing is stored; a large batch's numbers go on another thread.
struct NumberingInterrupted {};
// Counts down to the check that throws. Past zero it goes negative, so one setting causes one
// interrupt.
int checksBeforeNumberingInterrupt = 0;
void interruptNumberingWhenDue() {
    if (--checksBeforeNumberingInterrupt == 0) throw NumberingInterrupted{};
}

TEST(Insert, AnInterruptedNumberingStoresNothing) {
    // Two batch sizes, the larger one meant to reach the path that numbers on another thread.
    for (int n : {9000, 70000}) {
        Index index;
        CountingMetric metric;
        index.setDistanceFunction(metric.bind());
        const std::vector<PointPtr> pts = line(n);
        index.checkInterrupt = interruptNumberingWhenDue;
        // The first check passes and the second throws.
        checksBeforeNumberingInterrupt = 2;
        EXPECT_THROW(index.add(pts), NumberingInterrupted) << n;
        EXPECT_EQ(index.size(), 0u);
        EXPECT_EQ(index.tree, nullptr);
        EXPECT_TRUE(index.pointNumbers.empty());
        EXPECT_EQ(index.nextDataIndex, 0u);
        // The interrupt arrives before any distance is measured, so the build has not begun.
        EXPECT_EQ(metric.calls, 0u);
        index.checkInterrupt = [] {};
        index.add(pts);
        EXPECT_EQ(index.size(), std::size_t(n));
        // The repeated batch is numbered from 0 again, as nothing was kept from the first try.
        // Steps of 997 sample 10 of 9000 points and 71 of 70000.
        for (int i = 0; i < n; i += 997) EXPECT_EQ(index.pointNumbers.numberOf(pts[i]), unsigned(i));
    }
}

TEST(Insert, ChainsOfIdenticalPointsNeedNoDeepStack) {
    onSmallStack([] {
        CountingMetric metric;
        {
            // With a leaf size of 1 and identical points, a split yields a single child and leaves
            // one point behind as the pivot, so 3000 points form a chain almost 3000 levels deep.
            Index index(2, 1, 2, 1, 500, false);
            index.setDistanceFunction(metric.bind());
            auto pts = identical(3000);
            index.add(pts);
            std::size_t depth = 0;
            for (const Node* n = index.tree; !n->children.empty(); n = n->children[0]) ++depth;
            EXPECT_GT(depth, 2900u);
            index.add(makePoint({7, 7}));  // routes to the bottom
            index.add(makePoint({1, 1}));
            std::vector<PointPtr> out;
            index.list(out);
            // The 3000 identical points plus the two added since.
            EXPECT_EQ(out.size(), 3002u);
            EXPECT_EQ((*index.nearest(makePoint({1, 1})))[0], 1.0);
            EXPECT_TRUE(index.remove(pts[1500]));
            EXPECT_TRUE(index.remove(pts[0]));  // the root's pivot: a full rebuild of the chain
            EXPECT_EQ(index.size(), 3000u);
        }  // and destruction
    });
}

// A metric that fails at call n, for every n of a script: afterwards the tree
// is well formed, every stored point has a number, and queries agree with
// brute force over the live points. One test per removal mode, so that the
// two (long under the sanitizers) can run side by side.
class FailingMetric : public ::testing::TestWithParam<bool> {};

TEST_P(FailingMetric, AtAnyCallLeavesASoundIndex) {
    auto script = [](Index& index, std::vector<PointPtr>& pts) {
        std::mt19937 rng(5);
        for (int i = 0; i < 60; ++i) {
            auto p = randomPoint(rng, 2, 30);
            pts.push_back(p);
            // Adding and the removal or query below have separate handlers, so a failure in one
            // does not skip the other and the script carries on to its end.
            try {
                if (i == 10) {
                    std::vector<PointPtr> batch{p};
                    for (int j = 0; j < 5; ++j) batch.push_back(randomPoint(rng, 2, 30));
                    // Recorded before the add, because a batch whose build fails is stored all the
                    // same.
                    pts.insert(pts.end(), batch.begin() + 1, batch.end());
                    index.add(batch);
                } else {
                    index.add(p);
                }
            } catch (const MetricFailure&) {
            }
            try {
                if (i % 4 == 3) index.remove(pts[rng() % pts.size()]);
                std::vector<PointPtr> out;
                if (i % 5 == 4) index.nearestK(p, 3, out);
                // Installs the function the index already holds, which runs the path of a metric
                // change without changing any distance.
                if (i % 9 == 8) index.setDistanceFunction(index.pivotSelector.distanceFunction);
            } catch (const MetricFailure&) {
            }
        }
    };
    const bool incremental = GetParam();
    {
        CountingMetric counting;
        {
            // A run without failure counts the script's calls. The failing runs repeat the same
            // seeded script, so they reach call n in the same way.
            Index probe(3, 1, 4, 3, 4, true, incremental);
            std::vector<PointPtr> pts;
            probe.setDistanceFunction(counting.bind());
            script(probe, pts);
        }
        const std::uint64_t total = counting.calls;
        ASSERT_GT(total, 500u);
        // The stride is 1 up to n = 200, then 2 up to 400, then 3, which keeps late failures
        // covered without a run for each call.
        for (std::uint64_t n = 1; n <= total; n += 1 + n / 200) {
            SCOPED_TRACE("failing at call " + std::to_string(n) + (incremental ? ", incremental removal" : ""));
            CountingMetric metric;
            metric.failAt = n;
            Index index(3, 1, 4, 3, 4, true, incremental);
            index.setDistanceFunction(metric.bind());
            std::vector<PointPtr> pts;
            script(index, pts);
            ASSERT_EQ(checkTree(index), "");
            std::vector<PointPtr> live;
            index.list(live);
            for (const auto& p : live) ASSERT_TRUE(index.pointNumbers.contains(p));
            for (const auto& q : {pts[3], pts[40], makePoint({15, 15})}) {
                std::vector<PointPtr> out;
                index.nearestK(q, 7, out);
                auto want = sortedDistances(q, live);
                // Fewer than seven points may be live, and then all of them are expected.
                want.resize(std::min<std::size_t>(7, want.size()));
                ASSERT_EQ(distancesInOrder(q, out), want);
            }
            // Whatever split the failure cut short, the next add finishes.
            index.add(makePoint({31, 31}));
            EXPECT_FALSE(index.splitOwed);
            EXPECT_FALSE(index.holdsOversizedLeaf());
            EXPECT_EQ(checkTree(index), "");
        }
    }
}

INSTANTIATE_TEST_SUITE_P(RemovalModes, FailingMetric, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             // Gives the two runs readable names in place of their index.
                             return info.param ? "Incremental" : "Rebuilding";
                         });

// A bulk build cut short keeps every point in one leaf that each search
// measures whole; the next add splits it first. A build that succeeds owes
// nothing.
TEST(Failures, CutShortBulkBuildIsSplitByTheNextAdd) {
    std::mt19937 rng(11);
    std::vector<PointPtr> pts;
    for (int i = 0; i < 2000; ++i) pts.push_back(randomPoint(rng, 2, 1000));
    const PointPtr q = makePoint({500, 500});
    const auto callsOfQuery = [&](Index& index, CountingMetric& metric) {
        // The difference covers the search alone: the helpers that check the answer take no metric
        // and so do not add to this counter.
        const std::uint64_t before = metric.calls;
        std::vector<PointPtr> out;
        index.nearestK(q, 5, out);
        EXPECT_EQ(distancesInOrder(q, out), [&] {
            std::vector<PointPtr> live;
            index.list(live);
            auto want = sortedDistances(q, live);
            want.resize(5);
            return want;
        }());
        return metric.calls - before;
    };

    CountingMetric cleanMetric;
    Index clean;
    clean.setDistanceFunction(cleanMetric.bind());
    clean.add(pts);
    EXPECT_FALSE(clean.splitOwed);
    // A clean build gives two yardsticks: its number of calls places the failure below, and its
    // query cost limits the repaired index's.
    const std::uint64_t cleanBuild = cleanMetric.calls;
    const std::uint64_t cleanQuery = callsOfQuery(clean, cleanMetric);

    CountingMetric metric;
    // Half of a full build's calls on the same points, so the failure lands inside the build.
    metric.failAt = cleanBuild / 2;
    Index index;
    index.setDistanceFunction(metric.bind());
    EXPECT_THROW(index.add(pts), MetricFailure);
    EXPECT_TRUE(index.splitOwed);
    EXPECT_TRUE(index.holdsOversizedLeaf());
    EXPECT_EQ(index.size(), 2000u);
    EXPECT_EQ(checkTree(index), "");
    // With the points in one leaf the search cannot skip groups of them, so its cost is close to
    // their number, 2000.
    EXPECT_GT(callsOfQuery(index, metric), 1000u);

    // Switches the failure off for the rest of the test.
    metric.failAt = 0;
    index.add(makePoint({1, 1}));
    EXPECT_FALSE(index.splitOwed);
    EXPECT_FALSE(index.holdsOversizedLeaf());
    EXPECT_EQ(checkTree(index), "");
    // Twice the clean cost leaves room for a tree of a different shape, while a full scan would
    // still fail if the clean query is cheap.
    EXPECT_LT(callsOfQuery(index, metric), 2 * cleanQuery);
}

// rebuild pays an owed split as well, and a failing rebuild owes one.
TEST(Failures, RebuildFinishesAndAFailedRebuildOwes) {
    auto pts = line(300);
    CountingMetric metric;
    Index index;
    index.setDistanceFunction(metric.bind());
    index.add(pts);
    // Relative to the calls already made, so the tenth call of the rebuild is the one that fails.
    metric.failAt = metric.calls + 10;
    EXPECT_THROW(index.rebuild(), MetricFailure);
    EXPECT_EQ(index.size(), 300u);
    EXPECT_TRUE(index.splitOwed);
    // The failed rebuild falls back to a single leaf with the 300 points, which a search can still
    // scan.
    EXPECT_TRUE(index.tree->children.empty());
    // The counter has moved past the failing call, so this attempt runs through.
    index.rebuild();
    EXPECT_FALSE(index.splitOwed);
    EXPECT_FALSE(index.holdsOversizedLeaf());
    EXPECT_EQ(checkTree(index), "");
    index.clear();
    // With no points left there is nothing to split, so clear also cancels the debt.
    EXPECT_FALSE(index.splitOwed);
}

// A NaN coordinate makes distances NaN, even a point's distance to itself.
// Each split centre must still be stored exactly once.
TEST(Insert, NaNDistancesNeverStoreAPointTwice) {
    for (unsigned seed = 1; seed <= 20; ++seed) {
        CountingMetric metric;
        Index index(3, 2, 4, 3, 20, false);
        index.setSeed(seed);
        index.setDistanceFunction(metric.bind());
        std::mt19937 rng(seed);
        std::vector<PointPtr> pts;
        for (int i = 0; i < 30; ++i) {
            // Four of the 30 points, at i = 3, 10, 17 and 24, carry a NaN. Comparisons with NaN
            // are false, so a centre cannot be recognised by being at distance 0 from itself.
            pts.push_back(i % 7 == 3 ? makePoint({std::nan(""), 1}) : randomPoint(rng, 2, 10));
            index.add(pts.back());
        }
        std::size_t stored = 0;
        index.forEachNode([&](const Node& node) {
            // Counts the pivot plus the leaf entries. Nothing is removed in this test, so a total
            // above the size means a duplicate and one below it a lost point.
            stored += 1 + node.points.size();
            if (!node.children.empty()) {
                EXPECT_EQ(node.degree, node.children.size());
            }
        });
        EXPECT_EQ(stored, index.size()) << "seed " << seed;
    }
}
