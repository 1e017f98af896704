/*
 * Checks an index's state from construction through adds, clearing, reseeding and metric changes
 * by reading its fields directly. The construction cases cover clamped degrees, a wrapping rebuild
 * threshold, a refused degree and nodes too large to allocate. The later tests depend on call
 * order: numbers follow the order of adding, and the first point may arrive before a metric is
 * set.
 */
#include <gtest/gtest.h>

#include <limits>
#include <random>

#include "gnat_test_support.hpp"

// Expected rebuildSize when rebalancing is off: a threshold no point count reaches.
constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();

TEST(Construction, DefaultsClampsAndRebuildSize) {
    struct Case {
        unsigned degree, minDegree, maxDegree, leaf;
        bool rebalancing;
        unsigned wantMin, wantMax;
        std::size_t wantRebuild;
    };
    // The bounds are clamped around degree: 10 with bounds 20 and 5 gives 10 and 10. With
    // rebalancing, the threshold is leaf times degree in 32-bit arithmetic: 50 * 8 gives 400,
    // 100000 * 100000 wraps to 1410065408 and 65536 * 65536 to 0.
    const Case cases[] = {
        {8, 4, 12, 50, false, 4, 12, kMax},
        {8, 4, 12, 50, true, 4, 12, 400},
        {10, 20, 5, 50, false, 10, 10, kMax},
        {8, 10, 5, 50, true, 8, 8, 400},
        {100000, 4, 12, 100000, true, 4, 100000, (100000ull * 100000ull) % (1ull << 32)},
        {65536, 4, 12, 65536, true, 4, 65536, 0},
    };
    for (const Case& c : cases) {
        Index index(c.degree, c.minDegree, c.maxDegree, c.leaf, 500, c.rebalancing);
        EXPECT_EQ(index.degree, c.degree);
        EXPECT_EQ(index.minDegree, c.wantMin);
        EXPECT_EQ(index.maxDegree, c.wantMax);
        EXPECT_EQ(index.maxNumPtsPerLeaf, c.leaf);
        EXPECT_EQ(index.removedCacheSize, 500u);
        EXPECT_EQ(index.rebuildSize, c.wantRebuild);
        EXPECT_EQ(index.size(), 0u);
        EXPECT_EQ(index.tree, nullptr);
        EXPECT_EQ(index.nextDataIndex, 0u);
        EXPECT_EQ(index.offset, 0u);
    }
}

TEST(Construction, DegreeZeroIsRefused) {
    EXPECT_THROW(Index(0, 0, 0, 50, 500, false), std::invalid_argument);
}

// The constructor accepts these sizes; the failure comes with the first add, which must leave the
// numbering at 0 as well as the count.
TEST(Construction, OversizedNodesFailAtFirstNode) {
    Index wide(1u << 31, 4, 12, 50, 500, false);
    EXPECT_THROW(wide.add(makePoint({1})), std::length_error);
    EXPECT_EQ(wide.size(), 0u);
    EXPECT_EQ(wide.nextDataIndex, 0u);
    Index deep(8, 4, 12, (1u << 31) - 1, 500, false);
    EXPECT_THROW(deep.add(makePoint({1})), std::length_error);
    Index unbounded(8, 4, 12, 0xFFFFFFFFu, 500, false);  // reserves nothing
    unbounded.add(makePoint({1}));
    EXPECT_EQ(unbounded.size(), 1u);
}

TEST(Lifecycle, ClearKeepsNumberingAndResetsRebuildSize) {
    CountingMetric metric;
    Index index(2, 1, 3, 2, 500, true);  // rebuildSize 4
    index.setDistanceFunction(metric.bind());
    std::vector<PointPtr> pts;
    for (int i = 0; i < 12; ++i) {
        pts.push_back(makePoint({double(i)}));
        index.add(pts.back());
    }
    EXPECT_GT(index.rebuildSize, 4u);  // growth rebuilds doubled it
    index.clear();
    EXPECT_EQ(index.rebuildSize, 4u);
    EXPECT_EQ(index.size(), 0u);
    EXPECT_EQ(index.tree, nullptr);
    auto later = makePoint({100});
    index.add(later);
    // The twelve points added before the clear took numbers 0 to 11.
    EXPECT_EQ(index.pointNumbers.numberOf(later), 12u);
    EXPECT_EQ(index.pointNumbers.numberOf(pts[0]), 0u);  // earlier entries stay
}

TEST(Lifecycle, SetSeedRestartsTheGenerator) {
    Index index;
    index.setSeed(1234);
    std::mt19937 fresh(1234);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(index.pivotSelector.generator(), fresh());
    // 5489 is the default seed of std::mt19937, so the whole engine state must match a
    // default-constructed one despite the five draws above.
    index.setSeed(5489);
    EXPECT_EQ(index.pivotSelector.generator, std::mt19937());
}

TEST(Lifecycle, SetDistanceFunctionRebuildsHoldingIndex) {
    CountingMetric metric;
    Index index(2, 1, 3, 2, 500, false);
    index.add(makePoint({1}));  // no metric needed for the first point
    index.setDistanceFunction(metric.bind());
    EXPECT_EQ(metric.calls, 0u);  // a one-point tree rebuilds without measuring
    for (int i = 0; i < 6; ++i) index.add(makePoint({double(i)}));
    // Taken after the adds, so a call to the old metric during the rebuild would show as a
    // difference.
    const auto before = metric.calls;
    CountingMetric second;
    index.setDistanceFunction(second.bind());
    EXPECT_EQ(metric.calls, before);
    EXPECT_GT(second.calls, 0u);
    EXPECT_EQ(checkTree(index), "");
}
