#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "index_file_test_support.hpp"
#include "persistence/binary_snapshot.hpp"
#include "persistence/index_snapshot.hpp"

namespace {

std::uint64_t bitsOf(double x) {
    std::uint64_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    return bits;
}

std::string written(double x) {
    char text[nnds::file_text::kMaxValueChars];
    return std::string(text, nnds::file_text::formatDouble(text, x));
}

std::string printfG(double x, int precision) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*g", precision, x);
    return text;
}

// What the reader makes of a whole token; overflow gives an infinity.
double readBack(const std::string& text) {
    double x = 0;
    const char* end = nnds::file_text::scanDouble(text.data(), text.data() + text.size(), x);
    return end == text.data() + text.size() ? x : std::nan("");
}

// Every finite double is written as %g with the smallest precision from 6 on
// that reads back to the same bits.
TEST(IndexFileNumbers, SmallestPrecisionThatReadsBack) {
    std::vector<double> values = {0.0,      -0.0,    0.5,      1.0,          0.1234567,   0.1,   1.0 / 3,
                                  2.0 / 3,  1e22,    1e23,     5e-324,       2.2250738585072009e-308,
                                  DBL_MIN,  DBL_MAX, -DBL_MAX, 9007199254740993.0, 123456.5, 1e-5, 0.3,
                                  100000.0, 1e6,     2.5e6,    std::nextafter(1.0, 2.0), std::nextafter(0.1, 0.0),
                                  0.8474337369372327};
    std::mt19937_64 rng(5);
    for (int i = 0; i < 2000; ++i) {
        std::uint64_t bits = rng();
        double x;
        std::memcpy(&x, &bits, sizeof x);
        if (std::isfinite(x)) values.push_back(x);
        values.push_back(std::ldexp(static_cast<double>(rng() >> 11), -53));  // in [0, 1)
    }
    for (double x : values) {
        SCOPED_TRACE(printfG(x, 17));
        const std::string text = written(x);
        EXPECT_EQ(bitsOf(readBack(text)), bitsOf(x)) << text;
        int precision = 6;
        while (precision < 17 && bitsOf(readBack(printfG(x, precision))) != bitsOf(x)) ++precision;
        EXPECT_EQ(text, printfG(x, precision)) << x;
    }
}

TEST(IndexFileNumbers, ShortAndNonFiniteValuesKeepTheirForm) {
    const double inf = std::numeric_limits<double>::infinity();
    const std::pair<double, const char*> cases[] = {
        {0.5, "0.5"}, {1.0, "1"}, {2.5e6, "2.5e+06"}, {1e-5, "1e-05"}, {1e5, "100000"}, {1e-7, "1e-07"},
        {-0.0, "-0"}, {inf, "inf"}, {-inf, "-inf"}, {std::nan(""), "nan"}, {0.1234567, "0.1234567"},
        {0.1, "0.1"}, {1.0 / 3, "0.3333333333333333"}};
    for (const auto& [x, text] : cases) EXPECT_EQ(written(x), text);
}

// Records every distance call as the numbers of its two points.
struct LoggingMetric {
    std::vector<std::pair<std::vector<double>, std::vector<double>>> calls;

    DistanceFunction bind() {
        return [this](const PointPtr& a, const PointPtr& b) {
            calls.emplace_back(std::vector<double>(a->begin(), a->end()), std::vector<double>(b->begin(), b->end()));
            return CountingMetric::euclidean(*a, *b);
        };
    }
};

// A load marks the removed points with the searches the saved index would
// make: from the saved rotating start, in the order of the Removed section.
TEST(IndexState, RemarkingSearchesStartFromTheSavedOffset) {
    LoggingMetric log;
    Index index(3, 2, 5, 4, 100, false);
    index.setDistanceFunction(log.bind());
    std::mt19937 rng(9);
    std::vector<PointPtr> pts;
    for (int i = 0; i < 150; ++i) pts.push_back(randomPoint(rng, 2, 1000));
    index.add(pts);
    for (int i = 0; i < 7; ++i) index.nearest(pts[i]);
    std::vector<unsigned int> marked;
    index.forEachNode([&](const Node& n) {
        for (const PointPtr& p : n.points)
            if (marked.size() < 6 && index.pointNumbers.numberOf(p) % 5 == 2) marked.push_back(index.pointNumbers.numberOf(p));
    });
    std::sort(marked.begin(), marked.end());
    ASSERT_EQ(marked.size(), 6u);

    // The same index without marks, restored without any call.
    Index twin;
    twin.setDistanceFunction(log.bind());
    nnds::restoreSnapshot(twin, nnds::takeSnapshot(index));
    for (unsigned int n : marked) ASSERT_TRUE(index.remove(index.pointNumbers.pointOf(n)));
    ASSERT_NE(index.offset, 0u);

    ScratchDir dir;
    saveIndex(index, dir.file("marked.idx"));
    twin.offset = index.offset;
    log.calls.clear();
    for (unsigned int n : marked) ASSERT_TRUE(twin.remove(twin.pointNumbers.pointOf(n)));
    const auto expected = std::move(log.calls);

    log.calls.clear();
    Index loaded;
    loaded.setDistanceFunction(log.bind());
    loadIndex(loaded, dir.file("marked.idx"));
    EXPECT_EQ(log.calls, expected);
    EXPECT_EQ(loaded.offset, index.offset);
    EXPECT_EQ(dumpTree(loaded), dumpTree(index));
}

// Copies `index` into `copy` through the text snapshot or the binary one.
void copyThrough(bool binary, const Index& index, Index& copy) {
    if (!binary) return nnds::restoreSnapshot(copy, nnds::takeSnapshot(index));
    const nnds::BinarySnapshot snapshot = nnds::takeBinarySnapshot(index);
    nnds::restoreBinarySnapshot(copy, nnds::BinarySnapshotView(snapshot));
}

class SnapshotFormat : public ::testing::TestWithParam<bool> {};
INSTANTIATE_TEST_SUITE_P(IndexState, SnapshotFormat, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "binary" : "text"; });

// A restored snapshot is the same index, marks by slot included, and
// restoring needs no metric.
TEST_P(SnapshotFormat, SnapshotRestoresWithoutAMetric) {
    CountingMetric metric;
    Index index(4, 2, 6, 5, 50, true);
    index.setDistanceFunction(metric.bind());
    index.setSeed(3);
    std::mt19937 rng(4);
    for (int i = 0; i < 200; ++i) index.add(randomPoint(rng, 3, 50));
    std::vector<PointPtr> leafPoints;
    index.forEachNode([&](const Node& n) {
        for (const auto& p : n.points) leafPoints.push_back(p);
    });
    for (std::size_t i = 0; i < leafPoints.size(); i += 11) index.remove(leafPoints[i]);
    ASSERT_GT(index.removed.size(), 3u);

    Index copy;
    const std::uint64_t before = metric.calls;
    copyThrough(GetParam(), index, copy);
    EXPECT_EQ(metric.calls, before);
    EXPECT_EQ(IndexState(copy).differenceFrom(IndexState(index)), "tree");  // other tree objects, same picture
    EXPECT_EQ(dumpTree(copy), dumpTree(index));
    EXPECT_TRUE(copy.pivotSelector.generator == index.pivotSelector.generator);
    EXPECT_EQ(copy.pointNumbers.size(), index.pointNumbers.size());
    ScratchDir dir;
    EXPECT_EQ(maskChildTokens(savedText(copy, dir)), maskChildTokens(savedText(index, dir)));
    EXPECT_EQ(safetyProblems(copy), "");
    EXPECT_EQ(checkTree(copy), "");
}

// Each removal mode marks one kind of entry: leaf entries without
// incremental removal (a removed pivot rebuilds at once), pivots with it (a
// removed leaf entry leaves its leaf). A snapshot with the other kind marked
// is refused, and the target stays as it was.
TEST(IndexState, SnapshotMarksMustSuitTheRemovalMode) {
    for (const bool incremental : {false, true}) {
        CountingMetric metric;
        Index index(2, 1, 3, 3, 100, false, incremental);
        index.setDistanceFunction(metric.bind());
        std::mt19937 rng(7);
        for (int i = 0; i < 60; ++i) index.add(randomPoint(rng, 2, 50));
        std::vector<PointPtr> live;
        index.list(live);  // pre-order: the root's pivot first
        for (const PointPtr& p : live) {
            index.remove(p);
            if (!index.removed.empty()) break;
        }
        ASSERT_FALSE(index.removed.empty()) << incremental;

        nnds::IndexSnapshot snapshot = nnds::takeSnapshot(index);
        Index target;
        nnds::restoreSnapshot(target, snapshot);
        EXPECT_EQ(dumpTree(target), dumpTree(index));
        EXPECT_EQ(checkTree(target), "");

        snapshot.parameters.incrementalRemoval = !incremental;
        // A text that names the mode contradicts the flipped flag at once;
        // without the line, as older states were written, the marks give it away.
        const std::string modeLine = "incrementalRemoval: 1\n";
        const std::size_t at = snapshot.text.find(modeLine);
        ASSERT_EQ(at != std::string::npos, incremental);
        if (incremental) snapshot.text.erase(at, modeLine.size());
        Index untouched;
        untouched.add(makePoint({1.0}));
        try {
            nnds::restoreSnapshot(untouched, snapshot);
            ADD_FAILURE() << "restored with the mode flipped from " << incremental;
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find(incremental ? "is a pivot" : "is a leaf entry"), std::string::npos)
                << e.what();
        }
        EXPECT_EQ(untouched.size(), 1u);
        EXPECT_EQ(untouched.incrementalRemoval, false);
    }
}

}  // namespace

// A binary snapshot whose counts do not fit its arrays is refused before
// anything is sized by them, and the target stays as it was.
TEST(IndexState, BinarySnapshotWithCountsThatDoNotFitIsRefused) {
    CountingMetric metric;
    Index index(3, 2, 5, 4, 100, false);
    index.setDistanceFunction(metric.bind());
    std::mt19937 rng(2);
    for (int i = 0; i < 80; ++i) index.add(randomPoint(rng, 2, 50));
    const nnds::BinarySnapshot good = nnds::takeBinarySnapshot(index);
    const std::vector<std::pair<const char*, void (*)(nnds::BinarySnapshot&)>> edits = {
        {"a leaf's point count past the slots", [](nnds::BinarySnapshot& s) { s.nodes[4 + 2] = 0x7fffffffu; }},
        {"a child count past the nodes", [](nnds::BinarySnapshot& s) { s.nodes[3] = 0x7fffffffu; }},
        {"a range list past its array", [](nnds::BinarySnapshot& s) { s.rangeLengths[0] = 0xffffffffu; }},
        {"a point longer than its coordinates", [](nnds::BinarySnapshot& s) { s.lengths[0] = 1u << 29; }},
        {"a number given twice", [](nnds::BinarySnapshot& s) { s.numbers[1] = s.numbers[0]; }},
        {"an unnumbered point in the tree", [](nnds::BinarySnapshot& s) { s.leafSlots[0] = 0xfffffff0u; }},
        {"a node dropped", [](nnds::BinarySnapshot& s) { s.nodes.resize(s.nodes.size() - 4); }},
        {"a size the tree does not hold", [](nnds::BinarySnapshot& s) { s.header[6] += 1; }},
    };
    for (const auto& [what, edit] : edits) {
        nnds::BinarySnapshot bad = good;
        edit(bad);
        Index untouched;
        untouched.add(makePoint({1.0}));
        EXPECT_THROW(nnds::restoreBinarySnapshot(untouched, nnds::BinarySnapshotView(bad)), std::invalid_argument)
            << what;
        EXPECT_EQ(untouched.size(), 1u) << what;
    }
}
