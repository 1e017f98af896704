/*
 * Tests an index that removes points by handle, mostly in the mode where a removed pivot stays in
 * its node to route searches but is no longer an answer. A random script runs both removal modes
 * against brute force, keeping the live and the removed handles in two lists beside the index.
 * Fixed tests then grow one known tree and check single rules: when marks force a rebuild, what
 * the number table holds, and what a saved file carries over. They read the index's internals
 * directly, so they depend on its layout as well as its answers.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <tuple>

#include "index_file_test_support.hpp"

namespace {

// Every object the tree stores, live or routing.
std::set<const void*> objectsInTree(const Index& index) {
    // Addresses stand for identity here: two points with equal coordinates count as two, while one
    // object stored twice counts once.
    std::set<const void*> out;
    index.forEachNode([&](const Node& node) {
        out.insert(node.pivot.get());
        for (const auto& p : node.points) out.insert(p.get());
    });
    return out;
}

// The same kind of address set, taken from the keys of the number table. Comparing it for equality
// with objectsInTree catches both a number kept for an object the tree has dropped and a stored
// object without a number.
std::set<const void*> objectsInTable(const Index& index) {
    std::set<const void*> out;
    for (const auto& entry : index.pointNumbers) out.insert(entry.first.get());
    return out;
}

// Manhattan or Chebyshev, switchable, so that a metric change is a real one.
// On integer coordinates both give integer distances, which the file keeps
// exactly, so the bounds of a loaded tree can be checked exactly too.
struct SwitchableMetric {
    bool chebyshev = false;
    std::uint64_t calls = 0;
    double operator()(const PointPtr& a, const PointPtr& b) {
        ++calls;
        // For (1,5) and (4,3) the differences are 3 and 2, so the result is 5 as Manhattan and 3
        // as Chebyshev.
        double s = 0;
        for (std::size_t i = 0; i < std::min(a->size(), b->size()); ++i) {
            const double d = std::abs((*a)[i] - (*b)[i]);
            s = chebyshev ? std::max(s, d) : s + d;
        }
        return s;
    }
    // The function holds a pointer to this object, so the metric must outlive the index and stay
    // where it is. In return, calls made by the index show up in the counter, and a flipped flag
    // reaches functions bound earlier.
    DistanceFunction bind() {
        return [this](const PointPtr& a, const PointPtr& b) { return (*this)(a, b); };
    }
    // Copies the flag and measures with a throwaway metric, so a tree check leaves the call
    // counter alone. The copy is fixed at this moment; after a metric change a new one has to be
    // taken.
    DistanceFunction uncounted() const {
        return [c = chebyshev](const PointPtr& a, const PointPtr& b) {
            SwitchableMetric m;
            m.chebyshev = c;
            return m(a, b);
        };
    }
};

// Sorted ascending, so the front is the nearest distance and the first k entries are the k-nearest
// answer. These calls go through the counted metric and raise its counter too.
std::vector<double> bruteDistances(SwitchableMetric& metric, const PointPtr& q, const std::vector<PointPtr>& live) {
    std::vector<double> d;
    for (const auto& p : live) d.push_back(metric(q, p));
    std::sort(d.begin(), d.end());
    return d;
}

// Adds, removals (of live, already removed and foreign handles), queries,
// clear, save/load and metric changes in random order. Every answer is
// checked against brute force over the live points; so are the tree's bounds
// and, under incremental removal, that the point table holds nothing the tree
// does not.
class RemovalScript : public ::testing::TestWithParam<std::tuple<bool, unsigned>> {};

TEST_P(RemovalScript, AnswersMatchBruteForce) {
    const auto [incremental, seed] = GetParam();
    std::mt19937 rng(seed);
    SwitchableMetric metric;
    // Seeds 1 to 6 give a removed-point cache of 2 to 7, small enough for marks to force rebuilds
    // often during the script. The sixth argument is true for seeds 3 and 6.
    Index index(3, 2, 5, 6, 1 + seed % 40, seed % 3 == 0, incremental);
    index.setDistanceFunction(metric.bind());
    ScratchDir dir;
    const std::string file = dir.path() + "/index.txt";

    std::vector<PointPtr> live;
    std::vector<PointPtr> gone;
    std::size_t added = 0;
    // Out of 100 draws, 35 add one point, 3 add a batch, 30 try removals, 22 query, 2 clear, 4
    // save and load, and 4 change the metric.
    std::uniform_int_distribution<int> op(0, 99);
    for (int step = 0; step < 700; ++step) {
        const int o = op(rng);
        if (o < 35) {
            PointPtr p = randomPoint(rng, 2, 12);
            index.add(p);
            live.push_back(p);
            ++added;
        } else if (o < 38) {
            std::vector<PointPtr> batch;
            for (int i = 0; i < 15; ++i) batch.push_back(randomPoint(rng, 2, 12));
            index.add(batch);
            live.insert(live.end(), batch.begin(), batch.end());
            added += batch.size();
        } else if (o < 68) {
            if (!live.empty() && o < 64) {
                const std::size_t i = std::uniform_int_distribution<std::size_t>(0, live.size() - 1)(rng);
                // Read right before the removal, since the brute-force queries of other steps
                // raise the same counter.
                const std::uint64_t before = metric.calls;
                ASSERT_TRUE(index.remove(live[i])) << "step " << step;
                // Removal by identity measures nothing unless it rebuilds (a
                // rebuild drops the locator; a new root may reuse the old address).
                if (incremental && index.locatorBuilt) {
                    EXPECT_EQ(metric.calls, before);
                }
                gone.push_back(live[i]);
                live.erase(live.begin() + static_cast<std::ptrdiff_t>(i));
            } else if (!gone.empty()) {
                // Both must fail: the first handle has already left the index, and the second is a
                // new object that was not added, even if its coordinates happen to match a live
                // point.
                EXPECT_FALSE(index.remove(gone[rng() % gone.size()]));
                EXPECT_FALSE(index.remove(randomPoint(rng, 2, 12)));
            }
        } else if (o < 90) {
            const PointPtr q = randomPoint(rng, 2, 12);
            const std::vector<double> all = bruteDistances(metric, q, live);
            const std::size_t k = rng() % 6;
            std::vector<PointPtr> out;
            index.nearestK(q, k, out);
            // k runs from 0 to 5 and may exceed the number of live points, in which case the whole
            // list is expected.
            std::vector<double> want(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(std::min(k, all.size())));
            std::vector<double> got;
            for (const auto& p : out) got.push_back(metric(q, p));
            // Distances are compared instead of handles because equally distant points may be
            // returned in either order. Exact equality of doubles is fine here, as the distances
            // are whole numbers. The next loop then checks that the handles are live ones.
            ASSERT_EQ(got, want) << "step " << step;
            for (const auto& p : out) ASSERT_NE(std::find(live.begin(), live.end(), p), live.end());
            const double r = static_cast<double>(rng() % 5);
            index.nearestR(q, r, out);
            got.clear();
            for (const auto& p : out) got.push_back(metric(q, p));
            // upper_bound keeps distances equal to r, so the range is closed: with distances 0, 2,
            // 2, 3 and r = 2, three points are expected.
            want.assign(all.begin(), std::upper_bound(all.begin(), all.end(), r));
            ASSERT_EQ(got, want) << "step " << step;
            const PointPtr best = index.nearest(q);
            if (live.empty()) {
                EXPECT_FALSE(best);
            } else {
                EXPECT_EQ(metric(q, best), all.front());
            }
        } else if (o < 92) {
            index.clear();
            // The handles go to the removed list before live is emptied, so later steps can check
            // that removing them fails.
            gone.insert(gone.end(), live.begin(), live.end());
            live.clear();
        } else if (o < 96) {
            saveIndex(index, file);
            // Built with other parameters than the saved index, so the load has to cope with
            // settings that differ from the file's. The file is then also loaded back over the
            // index that wrote it.
            Index loaded(8, 4, 12, 50, 500, false, incremental);
            loaded.setDistanceFunction(metric.bind());
            loadIndex(loaded, file);
            loadIndex(index, file);
            // Loaded points are new objects: the old handles no longer name them.
            gone.insert(gone.end(), live.begin(), live.end());
            // Refills live with the handles the loaded index now holds; the script needs these for
            // its later removals.
            index.list(live);
            ASSERT_EQ(live.size(), loaded.size());
        } else {
            metric.chebyshev = !metric.chebyshev;
            index.setDistanceFunction(metric.bind());
        }
        ASSERT_EQ(index.size(), live.size()) << "step " << step;
        // Runs after each step with a metric made afresh from the current flag, so bounds left
        // over from before a metric change would be measured against the new distances.
        ASSERT_EQ(checkTree(index, metric.uncounted()), std::string()) << "step " << step;
        if (incremental) {
            ASSERT_EQ(objectsInTable(index), objectsInTree(index)) << "step " << step;
        }
    }
    // Guards against a script that hardly adds anything: about 245 single adds are expected from
    // 700 steps, batches not counted.
    EXPECT_GT(added, 100u);
}

// Two modes times six seeds make twelve runs.
INSTANTIATE_TEST_SUITE_P(BothModes, RemovalScript,
                         ::testing::Combine(::testing::Bool(), ::testing::Values(1u, 2u, 3u, 4u, 5u, 6u)));

// 200 points in a tree of many small nodes.
struct Grown {
    // Declared before the index so that it is destroyed after it; the index's distance function
    // points into this member. For the same reason a Grown must not be copied or moved.
    SwitchableMetric metric;
    // With a cache of 500 and 200 points, the number of marks cannot reach the cache limit, which
    // leaves the share of nodes as the trigger unless a test lowers the limit.
    Index index{4, 2, 6, 5, 500, false, true};
    std::vector<PointPtr> points;
    Grown() {
        index.setDistanceFunction(metric.bind());
        std::mt19937 rng(7);
        for (int i = 0; i < 200; ++i) points.push_back(randomPoint(rng, 3, 1000));
        index.add(points);
    }
    // A live pivot below the root, and a point held by a leaf.
    PointPtr innerPivot() const { return index.tree->children[0]->pivot; }
};

TEST(IncrementalRemoval, RemovedPivotStaysAsRoutingPointWithoutDistanceCalls) {
    Grown g;
    // The root's address serves as a rebuild detector: it is compared again after the removal.
    const Node* root = g.index.tree;
    const PointPtr pivot = g.innerPivot();
    const std::uint64_t before = g.metric.calls;
    ASSERT_TRUE(g.index.remove(pivot));
    EXPECT_EQ(g.metric.calls, before);
    EXPECT_EQ(g.index.tree, root);
    // A mark is looked up by the address of the slot holding the point, not by the point itself,
    // hence the address of the node's pivot field.
    EXPECT_TRUE(g.index.isMarkedRemoved(&g.index.tree->children[0]->pivot));
    EXPECT_EQ(g.index.size(), 199u);
    // Still numbered (the file names it), never an answer.
    EXPECT_TRUE(g.index.pointNumbers.contains(pivot));
    // The query sits exactly on the removed pivot, at distance 0, so the pivot would be the
    // natural answer if its mark were ignored.
    EXPECT_NE(g.index.nearest(pivot), pivot);
    std::vector<PointPtr> out;
    g.index.list(out);
    EXPECT_EQ(std::find(out.begin(), out.end(), pivot), out.end());
    EXPECT_FALSE(g.index.remove(pivot));
}

TEST(IncrementalRemoval, RoutingPointsRebuildAtTheCacheOrTheirShareOfNodes) {
    {
        Grown g;
        // With room for a single mark, the first removed pivot already fills the cache. The
        // rebuild drops the mark, and the pivot's number goes with it.
        g.index.removedCacheSize = 1;
        const PointPtr pivot = g.innerPivot();
        ASSERT_TRUE(g.index.remove(pivot));
        EXPECT_TRUE(g.index.removed.empty());
        EXPECT_FALSE(g.index.pointNumbers.contains(pivot));
    }
    {
        Grown g;
        std::size_t nodes = 0;
        g.index.forEachNode([&](const Node&) { ++nodes; });
        // Collected before any removal, because the final rebuild replaces the nodes. The vector's
        // handles keep the points alive meanwhile.
        std::vector<PointPtr> pivots;
        g.index.forEachNode([&](const Node& n) { pivots.push_back(n.pivot); });
        // Exactly this many routing pivots are tolerated; one more forces the rebuild. If the
        // share were 10, ten removals would leave ten marks and the eleventh would leave none.
        const std::size_t share = nodes / Index::kRoutingShareDivisor;
        for (std::size_t i = 0; i < share; ++i) ASSERT_TRUE(g.index.remove(pivots[i]));
        EXPECT_EQ(g.index.removed.size(), share);
        ASSERT_TRUE(g.index.remove(pivots[share]));
        EXPECT_TRUE(g.index.removed.empty());
        EXPECT_EQ(g.index.pointNumbers.size(), g.index.size());
        EXPECT_EQ(checkTree(g.index, g.metric.uncounted()), std::string());
    }
}

TEST(IncrementalRemoval, LeafOverflowWithRoutingPointsSplitsInPlace) {
    Grown g;
    const PointPtr pivot = g.innerPivot();
    ASSERT_TRUE(g.index.remove(pivot));
    const Node* root = g.index.tree;
    std::mt19937 rng(9);
    for (int i = 0; i < 100; ++i) g.index.add(randomPoint(rng, 3, 1000));
    // A pending mark does not turn leaf overflow into a rebuild in this mode: after 100 adds the
    // root is the same node and the mark is still there.
    EXPECT_EQ(g.index.tree, root);
    EXPECT_EQ(g.index.removed.size(), 1u);
    EXPECT_EQ(checkTree(g.index, g.metric.uncounted()), std::string());
    // Entries that moved down in those splits are still found by identity.
    for (const PointPtr& p : g.points) ASSERT_EQ(g.index.remove(p), p != pivot);
}

TEST(IncrementalRemoval, TableKeepsOnlyWhatTheTreeHoldsAndNumbersAreNotReused) {
    Grown g;
    for (int i = 0; i < 150; ++i) ASSERT_TRUE(g.index.remove(g.points[static_cast<std::size_t>(i)]));
    EXPECT_EQ(objectsInTable(g.index), objectsInTree(g.index));
    g.index.clear();
    EXPECT_TRUE(g.index.pointNumbers.empty());
    const PointPtr p = makePoint({1, 2, 3});
    g.index.add(p);
    // The 200 points took numbers 0 to 199, and neither the removals nor clear set the counter
    // back, so the next point gets 200.
    EXPECT_EQ(g.index.pointNumbers.numberOf(p), 200u);
}

TEST(IncrementalRemoval, SameObjectStoredTwiceIsRemovedTwice) {
    Index index(2, 1, 3, 2, 500, false, true);
    CountingMetric metric;
    index.setDistanceFunction(metric.bind());
    const PointPtr p = makePoint({1, 1});
    for (int i = 0; i < 6; ++i) index.add(makePoint({double(i), 0}));
    index.add(p);
    index.add(p);
    EXPECT_TRUE(index.remove(p));
    // One copy is still stored after the first removal, so the object's number must stay until the
    // second copy goes.
    EXPECT_TRUE(index.pointNumbers.contains(p));
    EXPECT_TRUE(index.remove(p));
    EXPECT_FALSE(index.remove(p));
    EXPECT_EQ(index.size(), 6u);
    EXPECT_EQ(checkTree(index), std::string());
}

TEST(IncrementalRemoval, FileWithRoutingPointsLoadsInBothModes) {
    Grown g;
    const PointPtr pivot = g.innerPivot();
    ASSERT_TRUE(g.index.remove(pivot));
    // Removes a second point besides the pivot, stepping to the next one if points[5] happens to
    // be that pivot. This leaves 198 of 200 live.
    ASSERT_TRUE(g.index.remove(g.points[5] == pivot ? g.points[6] : g.points[5]));
    ScratchDir dir;
    const std::string file = dir.path() + "/index.txt";
    saveIndex(g.index, file);
    // The same file as a writer that left the mode out wrote it.
    std::vector<std::string> lines = splitLines(readFile(file));
    // Makes sure that the line about to be erased is the one naming the mode, so a change of the
    // file layout fails here and not later.
    ASSERT_EQ(lines[10], "incrementalRemoval: 1");
    lines.erase(lines.begin() + 10);
    const std::string older = dir.path() + "/older.txt";
    writeFile(older, joinLines(lines));
    std::vector<PointPtr> want;
    g.index.list(want);
    for (const bool namesMode : {true, false}) {
        for (const bool incremental : {false, true}) {
            Index loaded(8, 4, 12, 50, 500, false, incremental);
            loaded.setDistanceFunction(g.metric.bind());
            loadIndex(loaded, namesMode ? file : older);
            EXPECT_EQ(loaded.size(), 198u);
            // The file's mode wins; without one the loading index keeps its own.
            const bool routing = namesMode || incremental;
            EXPECT_EQ(loaded.incrementalRemoval, routing);
            // Lazy removal rebuilds when a pivot is re-marked; incremental keeps it routing.
            EXPECT_EQ(loaded.removed.size(), routing ? 1u : 0u);
            EXPECT_EQ(checkTree(loaded, g.metric.uncounted()), std::string());
            std::vector<PointPtr> got;
            loaded.list(got);
            ASSERT_EQ(got.size(), want.size());
            for (std::size_t i = 0; i < 20; ++i) {
                // Loaded points are new objects, so handles cannot be compared; a distance of 0
                // shows that a point with the same coordinates came back.
                EXPECT_EQ(bruteDistances(g.metric, want[i], got).front(), 0.0);
            }
        }
    }
}

}  // namespace
