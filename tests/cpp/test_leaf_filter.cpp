#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "index_file_test_support.hpp"
#include "persistence/binary_snapshot.hpp"
#include "persistence/index_snapshot.hpp"

namespace {

double euclidean(const PointPtr& a, const PointPtr& b) { return CountingMetric::euclidean(*a, *b); }

// Checks every leaf point's kept distances against the metric: slot i holds
// the distance to the pivot i nodes above the point's leaf, the root's
// excepted (NaN there and beyond the root). With outOfStepAllowed, a leaf
// may keep none at all. Returns an empty string when all hold.
std::string keptDistanceProblems(const Index& index, bool outOfStepAllowed = false) {
    const std::size_t L = index.keptPivotDistances;
    std::ostringstream err;
    if (!index.tree) return "";
    std::vector<std::pair<const Node*, std::size_t>> stack{{index.tree, 0}};
    std::vector<const Node*> path;
    while (!stack.empty()) {
        const auto [node, depth] = stack.back();
        stack.pop_back();
        path.resize(depth);
        path.push_back(node);
        for (const Node* c : node->children) stack.emplace_back(c, depth + 1);
        if (L == 0) {
            if (node->leafDistances.capacity() != 0) err << "filter off but distances kept; ";
            continue;
        }
        if (!index.filters(*node)) {
            if (!outOfStepAllowed || !node->leafDistances.empty()) err << "leaf out of step; ";
            continue;
        }
        for (std::size_t j = 0; j < node->points.size(); ++j) {
            for (std::size_t i = 0; i < L; ++i) {
                const float kept = node->leafDistances[j * L + i];
                if (i >= depth) {
                    if (!std::isnan(kept)) err << "distance kept to the root or above; ";
                    continue;
                }
                const double want = euclidean(node->points[j], path[depth - i]->pivot);
                if (!(std::fabs(kept - want) <= want * 1e-7)) err << "kept " << kept << " want " << want << "; ";
            }
        }
    }
    return err.str();
}

std::vector<double> bruteDistances(const PointPtr& q, const std::vector<PointPtr>& live) {
    std::vector<double> d;
    for (const auto& p : live) d.push_back(euclidean(q, p));
    std::sort(d.begin(), d.end());
    return d;
}

PointPtr uniformPoint(std::mt19937& rng, int dim) {
    std::uniform_real_distribution<double> coord(0.0, 1.0);
    PointPtr p = makePoint(static_cast<std::size_t>(dim));
    for (double& x : *p) x = coord(rng);
    return p;
}

// Adds (single, batch, and copies of live points so that equal points are
// common), removals (live, already removed and foreign handles), queries of
// every kind, clear, save/load, copies and metric reinstalls in random order,
// with the leaf filter on. Every answer is checked against brute force over
// the live points, and every kept distance against the metric.
class LeafFilterScript : public ::testing::TestWithParam<std::tuple<bool, unsigned, unsigned>> {};

TEST_P(LeafFilterScript, AnswersMatchBruteForce) {
    const auto [incremental, L, seed] = GetParam();
    std::mt19937 rng(seed * 7919u + L);
    CountingMetric metric;
    Index index(3 + seed % 3, 2, 6, 5 + seed % 4, 1 + seed % 40, seed % 3 == 0, incremental, L);
    index.setDistanceFunction(metric.bind());
    ScratchDir dir;
    const std::string file = dir.path() + "/index.txt";

    std::vector<PointPtr> live;
    std::vector<PointPtr> gone;
    std::uniform_int_distribution<int> op(0, 99);
    for (int step = 0; step < 600; ++step) {
        const int o = op(rng);
        if (o < 30) {
            PointPtr p = uniformPoint(rng, 3);
            if (!live.empty() && o < 6) {
                const PointPtr& twin = live[rng() % live.size()];
                p = makePoint(twin->begin(), twin->end());
            }
            index.add(p);
            live.push_back(p);
        } else if (o < 34) {
            std::vector<PointPtr> batch;
            for (int i = 0; i < 20; ++i) batch.push_back(uniformPoint(rng, 3));
            index.add(batch);
            live.insert(live.end(), batch.begin(), batch.end());
        } else if (o < 60) {
            if (!live.empty() && o < 56) {
                const std::size_t i = std::uniform_int_distribution<std::size_t>(0, live.size() - 1)(rng);
                ASSERT_TRUE(index.remove(live[i])) << "step " << step;
                gone.push_back(live[i]);
                live.erase(live.begin() + static_cast<std::ptrdiff_t>(i));
            } else if (!gone.empty()) {
                EXPECT_FALSE(index.remove(gone[rng() % gone.size()]));
                EXPECT_FALSE(index.remove(uniformPoint(rng, 3)));
            }
        } else if (o < 88) {
            // Queries on stored points too, where the answer is at distance 0.
            const PointPtr q = !live.empty() && o < 66 ? live[rng() % live.size()] : uniformPoint(rng, 3);
            const std::vector<double> all = bruteDistances(q, live);
            const std::size_t k = 1 + rng() % 8;
            std::vector<PointPtr> out;
            std::vector<double> distances;
            index.nearestK(q, k, out, distances);
            std::vector<double> want(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(std::min(k, all.size())));
            ASSERT_EQ(distances, want) << "step " << step;
            for (const auto& p : out) ASSERT_NE(std::find(live.begin(), live.end(), p), live.end());
            const double r = 0.05 * static_cast<double>(rng() % 8);
            index.nearestR(q, r, out, distances);
            want.assign(all.begin(), std::upper_bound(all.begin(), all.end(), r));
            ASSERT_EQ(distances, want) << "step " << step;
            const PointPtr best = index.nearest(q);
            if (live.empty()) {
                EXPECT_FALSE(best);
            } else {
                EXPECT_EQ(euclidean(q, best), all.front());
            }
        } else if (o < 90) {
            index.clear();
            gone.insert(gone.end(), live.begin(), live.end());
            live.clear();
        } else if (o < 94) {
            saveIndex(index, file);
            loadIndex(index, file);
            gone.insert(gone.end(), live.begin(), live.end());
            index.list(live);
        } else if (o < 97) {
            // A copy carries the kept distances: restoring measures nothing.
            Index copy;
            copy.setDistanceFunction(metric.bind());
            const std::uint64_t before = metric.calls;
            if (step % 2 == 0) {
                nnds::restoreSnapshot(copy, nnds::takeSnapshot(index));
            } else {
                const nnds::BinarySnapshot snapshot = nnds::takeBinarySnapshot(index);
                nnds::restoreBinarySnapshot(copy, nnds::BinarySnapshotView(snapshot));
            }
            ASSERT_EQ(metric.calls, before);
            ASSERT_EQ(copy.keptPivotDistances, L);
            ASSERT_EQ(keptDistanceProblems(copy), std::string()) << "step " << step;
            index.swapState(copy);
            gone.insert(gone.end(), live.begin(), live.end());
            index.list(live);
        } else {
            index.setDistanceFunction(metric.bind());
        }
        ASSERT_EQ(index.size(), live.size()) << "step " << step;
        ASSERT_EQ(checkTree(index), std::string()) << "step " << step;
        ASSERT_EQ(keptDistanceProblems(index), std::string()) << "step " << step;
    }
}

INSTANTIATE_TEST_SUITE_P(BothModes, LeafFilterScript,
                         ::testing::Combine(::testing::Bool(), ::testing::Values(1u, 2u, 4u),
                                            ::testing::Values(1u, 2u, 3u, 4u)));

std::vector<PointPtr> uniformPoints(unsigned seed, std::size_t n, int dim) {
    std::mt19937 rng(seed);
    std::vector<PointPtr> v;
    for (std::size_t i = 0; i < n; ++i) v.push_back(uniformPoint(rng, dim));
    return v;
}

// The filter measures nothing more to build or to insert, and builds the
// same tree; its searches give the same answers for fewer calls.
TEST(LeafFilter, SameTreeAndCallsToBuildFewerToSearch) {
    const std::vector<PointPtr> batch = uniformPoints(1, 3000, 4);
    const std::vector<PointPtr> more = uniformPoints(2, 1000, 4);
    const std::vector<PointPtr> queries = uniformPoints(3, 50, 4);
    std::vector<std::uint64_t> buildCalls;
    std::vector<std::uint64_t> searchCalls;
    std::vector<std::string> shapes;
    std::vector<std::vector<double>> answers;
    for (unsigned L : {0u, 4u}) {
        CountingMetric metric;
        Index index(8, 4, 12, 50, 500, false, false, L);
        index.setDistanceFunction(metric.bind());
        index.add(batch);
        for (const PointPtr& p : more) index.add(p);
        buildCalls.push_back(metric.calls);
        shapes.push_back(dumpTree(index));
        metric.calls = 0;
        std::vector<double> all;
        for (const PointPtr& q : queries) {
            std::vector<PointPtr> out;
            std::vector<double> d;
            index.nearestK(q, 10, out, d);
            all.insert(all.end(), d.begin(), d.end());
            index.nearestR(q, 0.2, out, d);
            all.insert(all.end(), d.begin(), d.end());
        }
        searchCalls.push_back(metric.calls);
        answers.push_back(all);
        EXPECT_EQ(keptDistanceProblems(index), std::string());
    }
    EXPECT_EQ(buildCalls[0], buildCalls[1]);
    EXPECT_EQ(shapes[0], shapes[1]);
    EXPECT_EQ(answers[0], answers[1]);
    EXPECT_LT(searchCalls[1], searchCalls[0]);
}

// A handle finds its own entry among equal points, at the reach its equals
// leave (0), in both removal modes, and every copy goes.
TEST(LeafFilter, RemovalFindsEachOfManyEqualPoints) {
    for (const bool incremental : {false, true}) {
        CountingMetric metric;
        Index index(3, 2, 4, 4, 1000, false, incremental, 3);
        index.setDistanceFunction(metric.bind());
        std::vector<PointPtr> all = uniformPoints(5, 60, 2);
        for (int i = 0; i < 40; ++i) all.push_back(makePoint({0.5, 0.5}));
        std::shuffle(all.begin(), all.end(), std::mt19937(9));
        for (const PointPtr& p : all) index.add(p);
        for (std::size_t i = all.size(); i-- > 0;) {
            ASSERT_TRUE(index.remove(all[i])) << i;
            ASSERT_EQ(keptDistanceProblems(index), std::string());
        }
        EXPECT_EQ(index.size(), 0u);
    }
}

// Loading without a metric cannot measure: the leaves are searched
// unfiltered until the metric's installation rebuilds the tree, and a copy
// then carries no distances. Incremental removal still works meanwhile.
TEST(LeafFilter, LoadWithoutMetricLeavesLeavesUnfiltered) {
    CountingMetric metric;
    Index index(4, 2, 6, 8, 500, false, true, 2);
    index.setDistanceFunction(metric.bind());
    const std::vector<PointPtr> points = uniformPoints(7, 200, 3);
    index.add(points);
    ScratchDir dir;
    saveIndex(index, dir.file("a.txt"));

    Index bare(8, 4, 12, 50, 500, false, true, 2);
    loadIndex(bare, dir.file("a.txt"));
    EXPECT_EQ(keptDistanceProblems(bare, true), std::string());
    std::vector<PointPtr> stored;
    bare.list(stored);
    ASSERT_TRUE(bare.remove(stored.back()));
    Index copy;
    nnds::restoreSnapshot(copy, nnds::takeSnapshot(bare));
    EXPECT_EQ(keptDistanceProblems(copy, true), std::string());
    copy.setDistanceFunction(metric.bind());
    EXPECT_EQ(keptDistanceProblems(copy), std::string());
    std::vector<PointPtr> out;
    copy.nearestK(points[0], 1, out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(euclidean(out[0], points[0]), 0.0);
}

// A snapshot's distances must fit its tree.
TEST(LeafFilter, SnapshotWithDistancesThatDoNotFitIsRefused) {
    CountingMetric metric;
    Index index(4, 2, 6, 8, 500, false, false, 2);
    index.setDistanceFunction(metric.bind());
    index.add(uniformPoints(8, 100, 3));
    nnds::IndexSnapshot snapshot = nnds::takeSnapshot(index);
    for (const auto& change : {+1, -1}) {
        nnds::IndexSnapshot bad = snapshot;
        if (change > 0) bad.leafDistances.push_back(0.0f);
        else bad.leafDistances.pop_back();
        Index copy;
        EXPECT_THROW(nnds::restoreSnapshot(copy, bad), std::invalid_argument);
        EXPECT_EQ(copy.size(), 0u);
    }
    snapshot.parameters.keptPivotDistances = 0;
    Index copy;
    EXPECT_THROW(nnds::restoreSnapshot(copy, snapshot), std::invalid_argument);
}

// Whether the filter rules out a point kept at `kept` from a pivot, for a
// query at toPivot from it and the given reach: through the scalar test
// (L = 1) and through the four-wide one with the distance in lane `lane` and
// the other three unknown, which must agree.
bool beyond(double toPivot, float kept, double reach, int lane = 0) {
    using nnds::leaf_filter::kUnknown;
    nnds::leaf_filter::KeptWindows windows;
    windows.set(&toPivot, 1, reach);
    const bool one = windows.rulesOut(&kept);
    const double nan = std::nan("");
    double toPivots[4] = {nan, nan, nan, nan};
    float row[4] = {kUnknown, kUnknown, kUnknown, kUnknown};
    toPivots[lane] = toPivot;
    row[lane] = kept;
    windows.set(toPivots, 4, reach);
    EXPECT_EQ(windows.rulesOut(row), one) << "lane " << lane;
    return one;
}

// Over distances of every magnitude (float subnormals and overflow
// included) and reaches from 0 to beyond the distance: the float kept for a
// point at d from a pivot never rules it out for a query at toPivot from the
// pivot when |toPivot - d| <= reach, the triangle inequality's bound, and
// does rule it out once the gap is plainly wider than the reach, on either
// side.
TEST(LeafFilter, KeptFloatNeverRulesOutAPointWithinReach) {
    std::mt19937_64 rng(11);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::uniform_int_distribution<int> exponent(-160, 140);
    const auto magnitude = [&] { return std::ldexp(1.0 + unit(rng), exponent(rng)); };
    for (int i = 0; i < 200000; ++i) {
        const int lane = i % 4;
        const double d = i % 101 == 0 ? 0.0 : magnitude();
        const float kept = nnds::leaf_filter::stored(d);
        const double reaches[] = {0.0, d * 2.0 * unit(rng), magnitude()};
        for (const double reach : reaches) {
            for (const double toPivot : {d + reach, std::max(0.0, d - reach)}) {
                ASSERT_FALSE(beyond(toPivot, kept, reach, lane))
                    << "d " << d << " reach " << reach << " at " << toPivot;
            }
            if (d > std::numeric_limits<float>::max()) continue;
            const double far = (d + reach) * (1.0 + 1e-3) + 1e-40;
            if (std::isfinite(far)) {
                ASSERT_TRUE(beyond(far, kept, reach, lane)) << "d " << d << " reach " << reach;
            }
            const double near = d - reach - d * 1e-3 - 1e-40;
            if (near >= 0) {
                ASSERT_TRUE(beyond(near, kept, reach, lane)) << "d " << d << " reach " << reach;
            }
        }
    }
    const float kept = nnds::leaf_filter::stored(0.1);
    const double nan = std::nan("");
    const double inf = std::numeric_limits<double>::infinity();
    EXPECT_FALSE(beyond(5.0, nnds::leaf_filter::kUnknown, 0.0));
    EXPECT_FALSE(beyond(nan, kept, 0.0));
    EXPECT_FALSE(beyond(5.0, kept, nan));
    EXPECT_FALSE(beyond(5.0, kept, inf));
    EXPECT_FALSE(beyond(inf, kept, 0.0));
    EXPECT_FALSE(beyond(inf, nnds::leaf_filter::stored(1e300), 0.0));
    // A negative reach is a handle looking for its own entry, at distance 0.
    EXPECT_FALSE(beyond(0.1, kept, -1.0));
    // Of several pivots, one that rules the point out is enough.
    nnds::leaf_filter::KeptWindows windows;
    const double toPivots[3] = {0.5, 0.5, 3.0};
    const float row[3] = {0.5f, 0.5f, 1.0f};
    windows.set(toPivots, 3, 1.0);
    EXPECT_TRUE(windows.rulesOut(row));
    windows.set(toPivots, 3, 2.5);
    EXPECT_FALSE(windows.rulesOut(row));
}

}  // namespace
