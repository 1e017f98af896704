/*
 * Feeds damaged index files to loadIndex and checks that each load either throws and leaves the
 * target as it was, or yields an index that can still be searched, saved and changed. Three valid
 * saved texts are the starting points; every round puts one to three random edits on one of them
 * and writes the result to the same path. A single seeded generator drives both the edits and the
 * points used in the checks, so one extra draw anywhere changes all later rounds.
 */
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "index_file_test_support.hpp"

using nnds::loadIndex;
using nnds::saveIndex;

namespace {

// Real files to start from: a tree of a few levels with pending removals, a
// cleared index, and a single leaf.
std::vector<std::string> baseFiles(const ScratchDir& dir) {
    std::vector<std::string> files;
    CountingMetric metric;
    std::mt19937 rng(11);

    Index tree(3, 2, 4, 3, 20, true);
    tree.setDistanceFunction(metric.bind());
    for (int i = 0; i < 60; ++i) tree.add(randomPoint(rng, 2, 9));
    // Handles are collected before anything is removed, so the walk never runs over a tree that is
    // changing. Only leaf entries are taken, since removing a pivot can rebuild at once and leave
    // no mark to save.
    std::vector<PointPtr> leafPoints;
    tree.forEachNode([&](const Node& n) {
        for (const auto& p : n.points) leafPoints.push_back(p);
    });
    for (std::size_t i = 0; i < leafPoints.size(); i += 7) tree.remove(leafPoints[i]);
    files.push_back(savedText(tree, dir));

    Index cleared(2, 1, 3, 2, 5, false);
    cleared.setDistanceFunction(metric.bind());
    for (int i = 0; i < 6; ++i) cleared.add(randomPoint(rng, 2, 9));
    cleared.clear();
    files.push_back(savedText(cleared, dir));

    Index leaf(2, 1, 3, 4, 10, false);
    leaf.setDistanceFunction(metric.bind());
    for (int i = 0; i < 4; ++i) leaf.add(makePoint({double(i), 0.5}));
    // The root is itself the leaf here, so its points can be indexed directly.
    leaf.remove(leaf.tree->points[1]);
    files.push_back(savedText(leaf, dir));
    return files;
}

// Includes both sides of the 32-bit unsigned limit, an integer too big for 64 bits, a double that
// overflows and one that is subnormal.
const char* const kTokens[] = {"0",     "1",    "2",    "3",           "7",          "-1",    "inf",
                               "-inf",  "nan",  "-nan", "abc",         "4294967295", "4294967296",
                               "1e999", "1e-320", "",   "99999999999999999999",     "N:",    ":",
                               "0x1",   "null", "5.5",  "+3",          "0x1p3",      "\r",    "0.1"};

std::string randomToken(std::mt19937& rng) {
    const std::size_t n = sizeof kTokens / sizeof kTokens[0];
    // One slot more than the table: with 26 tokens, k runs from 0 to 26, and 26 gives a plain
    // number below 100.
    const std::size_t k = rng() % (n + 1);
    return k < n ? kTokens[k] : std::to_string(rng() % 100);
}

// One random edit of the kind a damaged or hand-edited file shows.
std::string mutate(std::string text, std::mt19937& rng) {
    std::vector<std::string> lines = splitLines(text);
    // An earlier cut can leave nothing, and pick(0) would divide by zero.
    if (lines.empty()) return text;
    auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
    const std::size_t i = pick(lines.size());
    switch (rng() % 8) {
        case 0:  // cut anywhere
            // The extra one allows every length, from an empty file to the whole text.
            return text.substr(0, pick(text.size() + 1));
        case 1:
            lines.erase(lines.begin() + static_cast<long>(i));
            break;
        case 2:
            lines.insert(lines.begin() + static_cast<long>(i), lines[i]);
            break;
        case 3:
            std::swap(lines[i], lines[pick(lines.size())]);
            break;
        case 4: {  // replace a word
            std::istringstream in(lines[i]);
            std::vector<std::string> w;
            for (std::string s; in >> s;) w.push_back(s);
            if (w.empty()) {
                lines[i] = randomToken(rng);
                break;
            }
            w[pick(w.size())] = randomToken(rng);
            lines[i].clear();
            for (const auto& s : w) lines[i] += s + " ";
            break;
        }
        case 5:  // add a word
            // No space goes in front, so a line ending in 3 that gets the token 7 ends in 37.
            lines[i] += randomToken(rng) + " ";
            break;
        case 6: {  // change one character
            if (text.empty()) return text;
            const char chars[] = "0123456789 \n:N-.ex";
            // The -1 leaves out the terminating NUL. Writing or overwriting a newline splits or
            // joins lines.
            text[pick(text.size())] = chars[pick(sizeof chars - 1)];
            return text;
        }
        default:
            lines.insert(lines.begin() + static_cast<long>(i), randomToken(rng));
            break;
    }
    return joinLines(lines);
}

// Everything that must hold for a loaded index, whatever bounds it carries.
void checkUsable(Index& index, std::mt19937& rng, const ScratchDir& dir, CountingMetric& metric,
                 const std::string& file) {
    ASSERT_EQ(safetyProblems(index), "") << file;
    std::vector<PointPtr> live;
    index.list(live);
    ASSERT_EQ(live.size(), index.size()) << file;
    // Membership goes by handle, so an equal point that is not stored does not count.
    const std::set<PointPtr> liveSet(live.begin(), live.end());

    std::vector<PointPtr> out;
    const PointPtr q = randomPoint(rng, 2, 9);
    index.nearestK(q, 3, out);
    EXPECT_EQ(out.size(), std::min<std::size_t>(3, index.size())) << file;
    for (const auto& p : out) EXPECT_TRUE(liveSet.count(p)) << file;
    index.nearestR(q, 3.0, out);
    for (const auto& p : out) EXPECT_TRUE(liveSet.count(p)) << file;
    const PointPtr best = index.nearest(q);
    EXPECT_EQ(best == nullptr, index.size() == 0) << file;

    // Whatever loads also saves, and its file loads or fails cleanly.
    const std::string again = dir.file("again.idx");
    // Outside the try, so a save that throws fails the test; only the reload may refuse.
    saveIndex(index, again);
    Index reloaded;
    reloaded.setDistanceFunction(metric.bind());
    try {
        loadIndex(reloaded, again);
        EXPECT_EQ(safetyProblems(reloaded), "") << file;
    } catch (const std::exception&) {
    }

    // Insertion and removal keep working on it, non-finite coordinates (and
    // so NaN distances) included. Huge parameters would only make the nodes
    // that insertion creates huge.
    if (index.degree > 64 || index.maxNumPtsPerLeaf > 64) return;
    const std::size_t before = index.size();
    for (int k = 0; k < 8; ++k) index.add(randomPoint(rng, 2, 9));
    std::size_t removed = 0;
    for (std::size_t k = 0; k < live.size() && k < 3; ++k) removed += index.remove(live[k]) ? 1 : 0;
    // Only successful removals count: 10 points, 8 added and 3 removed must leave 15.
    EXPECT_EQ(index.size(), before + 8 - removed) << file;
    EXPECT_EQ(safetyProblems(index), "") << file;
}

}  // namespace

TEST(IndexFileFuzz, DamagedFilesLoadUsablyOrFailCleanly) {
    ScratchDir dir("/dev/shm");
    const std::vector<std::string> bases = baseFiles(dir);
    const std::string path = dir.file("fuzz.idx");
    std::mt19937 rng(2024);
    CountingMetric metric;
    std::size_t loaded = 0;
    std::size_t failed = 0;

    for (int round = 0; round < 8000; ++round) {
        std::string text = bases[rng() % bases.size()];
        const int edits = 1 + static_cast<int>(rng() % 3);
        for (int e = 0; e < edits; ++e) text = mutate(text, rng);
        writeFile(path, text);

        Index target(3, 2, 5, 3, 7, true);
        target.setDistanceFunction(metric.bind());
        for (int k = 0; k < 5; ++k) target.add(makePoint({double(k), 1.0}));
        // The comparison covers the identity of the tree objects too, so a failed load may not
        // even swap in an equal tree.
        const IndexState before(target);
        try {
            loadIndex(target, path);
        } catch (const std::exception&) {
            ++failed;
            ASSERT_EQ(IndexState(target).differenceFrom(before), "") << text;
            continue;
        }
        ++loaded;
        checkUsable(target, rng, dir, metric, text);
        // A failed ASSERT only leaves checkUsable, so the loop has to stop itself.
        if (HasFatalFailure()) return;
    }
    // Both outcomes must be well represented for the test to mean anything.
    EXPECT_GT(loaded, 800u);
    // Each outcome needs more than a tenth of the 8000 rounds.
    EXPECT_GT(failed, 800u);
    std::cout << "loaded " << loaded << ", refused " << failed << "\n";
}
