/*
 * Saves indexes to text files, loads them back, and checks the text, the restored state and the
 * handling of files that cannot be read or written. Many cases take the saved text of a
 * SmallIndex, split it into lines, edit lines found through Layout and load the result. The target
 * is often an Occupied index, whose IndexState is taken before a failing load and compared after
 * it. Texts of two saves are compared with the child tokens masked. Later tests cover very deep
 * trees, the locale, file modes and links, special files and interrupted loads.
 */
#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <clocale>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>

#include "index_file_test_support.hpp"

using nnds::loadIndex;
using nnds::saveIndex;

namespace {

// The rebuildSize of an index that does not rebalance; with a 64-bit size_t the file shows it as
// 18446744073709551615.
constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();

// Runs f on a thread with a small stack, where a walk that recursed once per
// tree level would overflow. Failures inside f are reported back.
std::string onSmallStack(const std::function<void()>& f) {
    // Carries the function in and the error text out through the thread's single pointer argument.
    // It lives on the caller's stack, which is enough because the thread is joined before the
    // return.
    struct Job {
        const std::function<void()>* f;
        std::string error;
    } job{&f, ""};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 256 * 1024);
    pthread_t thread;
    auto body = [](void* arg) -> void* {
        auto* j = static_cast<Job*>(arg);
        // An exception leaving a thread's start routine would end the process, so its text is kept
        // and returned to the test instead.
        try {
            (*j->f)();
        } catch (const std::exception& e) {
            j->error = e.what();
        }
        return nullptr;
    };
    if (pthread_create(&thread, &attr, body, &job) != 0) return "pthread_create failed";
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
    return job.error;
}

// Comparing bits tells 0.0 from -0.0 and lets a NaN equal itself, which == does not.
std::uint64_t bitsOf(double x) {
    std::uint64_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    return bits;
}

// Orders the Dataset entries of a file by index, for comparing with a text
// that lists them in another order.
std::string sortDataset(const std::string& text) {
    std::vector<std::string> lines = splitLines(text);
    const std::size_t first = 12;
    std::size_t end = first;
    std::vector<std::pair<std::string, std::string>> entries;
    // An entry takes two lines, its index and its coordinates. Just the index line is tested for
    // being empty, because a point without coordinates has an empty second line.
    while (end + 1 < lines.size() && !lines[end].empty()) {
        entries.emplace_back(lines[end], lines[end + 1]);
        end += 2;
    }
    // The indexes are compared as numbers; as text, 10 would come before 9.
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return std::stoul(a.first) < std::stoul(b.first); });
    for (std::size_t k = 0; k < entries.size(); ++k) {
        lines[first + 2 * k] = entries[k].first;
        lines[first + 2 * k + 1] = entries[k].second;
    }
    return joinLines(lines);
}

// The colon that starts a record line counts as word 0, so a pivot's number is word 1.
std::vector<std::string> words(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> out;
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

// Where the parts of a saved file are, as 0-based line positions.
struct Layout {
    std::size_t datasetEnd = 0;  // the empty line that ends the Dataset section
    std::size_t removedEnd = 0;  // the empty line that ends the Removed section
    std::size_t treeLine = 0;
    std::vector<std::size_t> records;  // the "N: " line of every record

    // Expects a well-formed file, as the first two scans have no bounds check. The positions
    // describe the lines as given here and go stale once an edit inserts or erases lines above
    // them.
    explicit Layout(const std::vector<std::string>& lines) {
        std::size_t i = 12;
        while (!lines[i].empty()) i += 2;
        datasetEnd = i;
        // Skips the empty line and the section title to reach the first removed number; with no
        // marks the loop stops at once and removedEnd is that position.
        for (i = datasetEnd + 2; !lines[i].empty(); ++i) {
        }
        removedEnd = i;
        treeLine = removedEnd + 1;
        for (i = treeLine + 1; i < lines.size(); ++i)
            if (lines[i] == "N: ") records.push_back(i);
    }

    // Line f (1 to 9) of record r.
    std::size_t field(std::size_t r, int f) const { return records[r] + static_cast<std::size_t>(f) - 1; }

    // The first record that is a leaf holding points, other than the root.
    std::size_t childLeafWithPoints(const std::vector<std::string>& lines) const {
        // The search starts at 1 to pass over the root. An empty list is written as a colon and a
        // space, so that exact text means no children or no points.
        for (std::size_t r = 1; r < records.size(); ++r)
            if (lines[field(r, 9)] == ": " && lines[field(r, 8)] != ": ") return r;
        throw std::logic_error("no such record");
    }
    // The record whose points line names point `index`.
    std::size_t holderOf(const std::vector<std::string>& lines, const std::string& index) const {
        for (std::size_t r = 0; r < records.size(); ++r) {
            // Whole words are compared, so 1 does not match 11, and the leading colon is skipped.
            const auto w = words(lines[field(r, 8)]);
            if (std::find(w.begin() + 1, w.end(), index) != w.end()) return r;
        }
        throw std::logic_error("no such record");
    }
};

// A small two-level index with one pending removal in a leaf below the
// root; its saved file is the base of the malformed-file cases.
struct SmallIndex {
    // Declared before the index, so it is destroyed after the index that uses it.
    CountingMetric metric;
    Index index{2, 2, 2, 2, 10, false};
    std::vector<PointPtr> pts;
    PointPtr removedPoint;

    SmallIndex() {
        index.setDistanceFunction(metric.bind());
        // The twelve points (0,0), (1,1), (2,2), (3,0) and so on are distinct and take the numbers
        // 0 to 11 in this order; the edits below rely on 11 being the highest.
        for (int i = 0; i < 12; ++i) pts.push_back(makePoint({double(i), double(i % 3)}));
        for (const auto& p : pts) index.add(p);
        // Picks a leaf entry, because removing a pivot would rebuild the tree and leave no mark
        // pending. The result is 11 live points and one mark.
        index.forEachNode([&](const Node& n) {
            if (!removedPoint && &n != index.tree && !n.points.empty()) removedPoint = n.points.front();
        });
        index.remove(removedPoint);
    }
};

// An index with some content, to check that a failed load leaves it alone.
struct Occupied {
    CountingMetric metric;
    // These parameters differ from those of SmallIndex, so a load that replaced them too early
    // would show up in the comparison.
    Index index{3, 2, 5, 3, 7, true};
    explicit Occupied(bool withMetric = true) {
        if (withMetric) index.setDistanceFunction(metric.bind());
        index.setSeed(99);
        std::mt19937 rng(5);
        // Three points are a pivot and two leaf entries, within the leaf size of 3, so no split
        // asks for the missing metric.
        const int n = withMetric ? 20 : 3;  // without a metric, one leaf only
        for (int i = 0; i < n; ++i) index.add(randomPoint(rng, 2, 9));
        if (withMetric) {
            std::vector<PointPtr> live;
            index.list(live);
            index.remove(live.back());
            index.nearestK(live.front(), 3, live);
        }
    }
};

}  // namespace

TEST(IndexFile, WritesTheDocumentedExample) {
    CountingMetric metric;
    Index index(2, 1, 3, 4, 10, false);
    index.setDistanceFunction(metric.bind());
    const auto removed = makePoint({1, 0});
    index.add(makePoint({0, 0}));
    index.add(removed);
    index.add(makePoint({0, 2}));
    ASSERT_TRUE(index.remove(removed));

    // The three points were numbered 0, 1 and 2 as they were added. Removing 1 lowers size to 2,
    // but the point stays in the Dataset and in the leaf, and nextDataIndex stays 3. The radius
    // bounds are inf and -inf because nothing has been measured against this pivot yet.
    const std::string example =
        "GNAT parameters:\ndegree: 2\nminDegree: 1\nmaxDegree: 3\nmaxNumPtsPerLeaf: 4\nsize: 2\n"
        "rebuildSize: 18446744073709551615\nremovedCacheSize: 10\noffset: 0\nnextDataIndex: 3\n\n"
        "Dataset:\n2\n0 2 \n1\n1 0 \n0\n0 0 \n\n"
        "Removed:\n1\n\n"
        "Tree:\nN: \n: 2\n: inf\n: -inf\n: inf inf \n: -inf -inf \n: 0\n: 1 2 \n: \n";
    ScratchDir dir;
    EXPECT_EQ(sortDataset(savedText(index, dir)), sortDataset(example));

    // And the example reads back as the index it describes.
    writeFile(dir.file("example.idx"), example);
    // Built with the default parameters, so whatever matches the example must have come from the
    // file.
    Index loaded;
    loaded.setDistanceFunction(metric.bind());
    loadIndex(loaded, dir.file("example.idx"));
    EXPECT_EQ(dumpTree(loaded), dumpTree(index));
    EXPECT_EQ(loaded.size(), 2u);
    EXPECT_EQ(loaded.nextDataIndex, 3u);
    EXPECT_EQ(loaded.rebuildSize, kMax);
    ASSERT_EQ(loaded.removed.size(), 1u);
    // A mark refers to a slot of the loaded tree, so it must lead to the handle held there; the
    // next check compares coordinates, since the loaded point is a new object.
    EXPECT_EQ(**loaded.removed.begin(), loaded.tree->points[0]);
    EXPECT_EQ(*loaded.tree->points[0], *removed);
    EXPECT_EQ(safetyProblems(loaded), "");
}

// The file tells rebalancing by rebuildSize alone, and a load takes it from
// there whatever the loading index's: a cleared index grows as it did.
TEST(IndexFile, RebalancingComesFromTheFile) {
    ScratchDir dir;
    CountingMetric metric;
    for (bool saved : {false, true})
        for (bool loading : {false, true}) {
            SCOPED_TRACE(testing::Message() << "saved " << saved << ", loading " << loading);
            Index index(2, 1, 3, 2, 5, saved);
            index.setDistanceFunction(metric.bind());
            for (int i = 0; i < 9; ++i) index.add(makePoint({double(i)}));
            saveIndex(index, dir.file("a.idx"));
            Index loaded(2, 1, 3, 2, 5, loading);
            loaded.setDistanceFunction(metric.bind());
            loadIndex(loaded, dir.file("a.idx"));
            EXPECT_EQ(loaded.rebalancing, saved);
            // Clearing resets rebuildSize by the rebalancing setting: leaf size times degree, here
            // 2 x 2 = 4, or the largest size_t without rebalancing. Equal values therefore show
            // that both indexes will grow alike.
            loaded.clear();
            index.clear();
            EXPECT_EQ(loaded.rebuildSize, index.rebuildSize);
        }
}

// New points numbered without the table's way from points to numbers (as
// the binding adds them) give the same numbers, answers and file as add,
// through growth, splits, removals of both kinds and a load.
TEST(IndexFile, NewPointsAreNumberedAsAddNumbersThem) {
    for (const bool incremental : {false, true}) {
        SCOPED_TRACE(incremental);
        ScratchDir dir;
        std::mt19937 rng(11);
        std::vector<PointPtr> batch;
        for (int i = 0; i < 300; ++i) batch.push_back(randomPoint(rng, 3, 50));
        std::vector<PointPtr> singles;
        for (int i = 0; i < 120; ++i) singles.push_back(randomPoint(rng, 3, 50));
        std::vector<std::string> texts;
        // The pass with add fills texts[0] and texts[1], the pass with addNew texts[2] and
        // texts[3]. Both use the same point objects, so any difference comes from the way of
        // adding.
        for (const bool fresh : {false, true}) {
            CountingMetric metric;
            Index index(4, 2, 6, 8, 20, false, incremental);
            index.setDistanceFunction(metric.bind());
            if (fresh) index.addNew(batch);
            else index.add(batch);
            for (std::size_t i = 0; i < singles.size(); ++i) {
                if (fresh) index.addNew(singles[i]);
                else index.add(singles[i]);
                // Removes batch entries 0, 6, 12 and so on up to 234, each once. These 40 removals
                // exceed the cache of 20, so they cannot all stay pending as marks.
                if (i % 3 == 0) {
                    ASSERT_TRUE(index.remove(batch[i * 2]));
                }
            }
            ASSERT_EQ(checkTree(index), "");
            texts.push_back(savedText(index, dir));
            Index loaded(4, 2, 6, 8, 20, false, incremental);
            loaded.setDistanceFunction(metric.bind());
            writeFile(dir.file("t.idx"), texts.back());
            loadIndex(loaded, dir.file("t.idx"));
            std::string removals;
            // Records as 1 or 0 whether each tried number could still be removed after the load.
            // Number 36, for one, was taken out when i was 18 and must give 0.
            for (unsigned int i = 1; i < 200; i += 7) removals += loaded.remove(loaded.pointNumbers.pointOf(i)) ? '1' : '0';
            texts.push_back(removals + savedText(loaded, dir));
        }
        EXPECT_EQ(maskChildTokens(texts[0]), maskChildTokens(texts[2]));
        EXPECT_EQ(maskChildTokens(texts[1]), maskChildTokens(texts[3]));
    }
}

TEST(IndexFile, ValueForms) {
    Index index;
    const double inf = std::numeric_limits<double>::infinity();
    const PointPtr a = makePoint({0.1234567, 1e-7, 1e5, 2.5e6, 1e-5, -0.5, inf, -inf});
    const PointPtr empty = makePoint({});
    index.add(std::vector<PointPtr>{a, empty});
    // Puts an empty handle into the table as number 7, to be written as "null"; nextDataIndex is
    // raised to 8 to stay above every number in use.
    index.pointNumbers.assign(PointPtr(), 7);
    index.nextDataIndex = 8;
    // 4000000000 does not fit a signed 32-bit integer, nor the offset below a signed 64-bit one,
    // so both check that the values are written and read as unsigned.
    index.removedCacheSize = 4000000000u;
    index.offset = 12345678901234567890u;

    ScratchDir dir;
    const std::string text = savedText(index, dir);
    // The first coordinate has seven significant digits, one more than the default stream
    // precision would print. The point without coordinates gives an empty line between its number
    // and the next entry.
    EXPECT_NE(text.find("\n0\n0.1234567 1e-07 100000 2.5e+06 1e-05 -0.5 inf -inf \n1\n\n7\nnull\n\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("removedCacheSize: 4000000000\noffset: 12345678901234567890\n"), std::string::npos);
    EXPECT_EQ(text.find('\r'), std::string::npos);
    const std::string root = "Tree:\nN: \n: 8\n: inf\n: -inf\n: inf inf inf inf inf inf inf inf \n: -inf -inf ";
    EXPECT_EQ(text.substr(text.find("Tree:\n"), root.size()), root);

    // Non-finite coordinates come back; the empty handle does not.
    (*a)[0] = std::nan("");
    (*a)[1] = -std::nan("");
    writeFile(dir.file("f.idx"), savedText(index, dir));
    Index loaded;
    loadIndex(loaded, dir.file("f.idx"));
    // Two of the three entries come back, as the null one is dropped.
    ASSERT_EQ(loaded.pointNumbers.size(), 2u);
    const PointPtr& p = loaded.tree->pivot;
    ASSERT_EQ(p->size(), 8u);
    // A NaN differs from itself, so the test looks at its kind and sign, both of which the file
    // keeps.
    EXPECT_TRUE(std::isnan((*p)[0]) && !std::signbit((*p)[0]));
    EXPECT_TRUE(std::isnan((*p)[1]) && std::signbit((*p)[1]));
    EXPECT_EQ((*p)[6], inf);
    EXPECT_EQ((*p)[7], -inf);
    EXPECT_EQ((*p)[2], 1e5);
    EXPECT_EQ((*p)[4], 1e-5);
    EXPECT_TRUE(loaded.tree->points[0]->empty());
    EXPECT_EQ(loaded.offset, index.offset);
}

TEST(IndexFile, RoundTripKeepsEverything) {
    CountingMetric metric;
    Index index(4, 2, 6, 5, 50, true);
    index.setDistanceFunction(metric.bind());
    index.setSeed(17);
    std::mt19937 rng(3);
    std::vector<PointPtr> pts;
    for (int i = 0; i < 120; ++i) pts.push_back(randomPoint(rng, 3, 6));
    pts.push_back(makePoint({0.1234567, -2.5e-6, 1e5}));
    index.add(pts);
    for (int i = 0; i < 80; ++i) {
        pts.push_back(randomPoint(rng, 3, 6));
        index.add(pts.back());
    }
    index.add(pts[5]);  // one object in two slots
    // Pending marks on leaf slots only; a marked pivot would rebuild.
    std::vector<PointPtr> leafPoints;
    // The entries are collected first, because a removal during the walk could change the tree
    // being visited.
    index.forEachNode([&](const Node& n) {
        for (const auto& p : n.points) leafPoints.push_back(p);
    });
    // There are 202 slots at most, so taking every ninth leaf entry makes no more than 23 marks,
    // below the cache of 50 that would force them out.
    for (std::size_t i = 0; i < leafPoints.size(); i += 9) index.remove(leafPoints[i]);
    std::vector<PointPtr> out;
    for (int i = 0; i < 5; ++i) index.nearestK(pts[i], 4, out);
    // These three checks guard the setup: without pending marks, a moved offset and a doubled
    // rebuildSize (first 5 x 4 = 20), the round trip would prove little.
    ASSERT_GT(index.removed.size(), 5u);
    ASSERT_GT(index.offset, 0u);
    ASSERT_NE(index.rebuildSize, 20u);  // a growth rebuild doubled it

    ScratchDir dir;
    saveIndex(index, dir.file("a.idx"));
    CountingMetric otherMetric;
    Occupied target;
    target.index.setDistanceFunction(otherMetric.bind());
    // A load that has no pivot to re-mark draws no random numbers, so the target's generator must
    // come out unchanged.
    const std::mt19937 generatorBefore = target.index.pivotSelector.generator;
    loadIndex(target.index, dir.file("a.idx"));
    const Index& loaded = target.index;

    EXPECT_EQ(loaded.degree, 4u);
    EXPECT_EQ(loaded.minDegree, 2u);
    EXPECT_EQ(loaded.maxDegree, 6u);
    EXPECT_EQ(loaded.maxNumPtsPerLeaf, 5u);
    EXPECT_EQ(loaded.size(), index.size());
    EXPECT_EQ(loaded.rebuildSize, index.rebuildSize);
    EXPECT_EQ(loaded.removedCacheSize, 50u);
    EXPECT_EQ(loaded.offset, index.offset);
    EXPECT_EQ(loaded.nextDataIndex, index.nextDataIndex);
    // Shape, degrees, pivots, leaf contents, marks and bounds.
    EXPECT_EQ(dumpTree(loaded), dumpTree(index));
    EXPECT_EQ(loaded.removed.size(), index.removed.size());
    EXPECT_EQ(checkTree(loaded), "");
    EXPECT_EQ(safetyProblems(loaded), "");
    EXPECT_TRUE(loaded.pivotSelector.generator == generatorBefore);

    // The point table is replaced, not merged, and one number is one object
    // wherever it appears.
    EXPECT_EQ(loaded.pointNumbers.size(), index.pointNumbers.size());
    std::map<unsigned, PointPtr> byNumber;
    // The insert fails if two table entries share a number, so this also proves the numbers
    // unique.
    for (const auto& [p, i] : loaded.pointNumbers) ASSERT_TRUE(byNumber.emplace(i, p).second);
    loaded.forEachNode([&](const Node& n) {
        // Handles are compared, not coordinates: the slot must hold the very object that the table
        // lists under its number. pts[5], stored twice, makes this matter.
        EXPECT_EQ(byNumber.at(loaded.pointNumbers.numberOf(n.pivot)), n.pivot);
        for (const auto& p : n.points) EXPECT_EQ(byNumber.at(loaded.pointNumbers.numberOf(p)), p);
    });
    for (const auto& [p, i] : index.pointNumbers) {
        const auto& q = *byNumber.at(i);
        ASSERT_EQ(q.size(), p->size());
        for (std::size_t k = 0; k < q.size(); ++k) EXPECT_EQ(bitsOf(q[k]), bitsOf((*p)[k]));
    }

    // It saves to the same file, and it works.
    EXPECT_EQ(maskChildTokens(savedText(loaded, dir)), maskChildTokens(readFile(dir.file("a.idx"))));
    target.index.nearestK(pts[0], 3, out);
    EXPECT_EQ(out.size(), 3u);
    EXPECT_EQ(safetyProblems(loaded), "");
}

TEST(IndexFile, EmptyAndClearedIndexes) {
    ScratchDir dir;
    Index fresh;
    EXPECT_EQ(savedText(fresh, dir),
              "GNAT parameters:\ndegree: 8\nminDegree: 4\nmaxDegree: 12\nmaxNumPtsPerLeaf: 50\nsize: 0\n"
              "rebuildSize: 18446744073709551615\nremovedCacheSize: 500\noffset: 0\nnextDataIndex: 0\n\n"
              "Dataset:\n\nRemoved:\n\nTree:\n");

    CountingMetric metric;
    Index cleared(3, 2, 4, 2, 5, true);
    cleared.setDistanceFunction(metric.bind());
    for (int i = 0; i < 9; ++i) cleared.add(makePoint({double(i)}));
    // Leaves a mark pending when clear() runs, so the empty Removed section shows that the marks
    // go with the tree. The point table survives, and all nine points are still written.
    cleared.remove(cleared.tree->children.back()->points.back());
    cleared.clear();
    saveIndex(cleared, dir.file("cleared.idx"));
    const std::string text = readFile(dir.file("cleared.idx"));
    EXPECT_NE(text.find("Dataset:\n0\n0 \n1\n1 \n"), std::string::npos);
    EXPECT_NE(text.find("8\n8 \n\nRemoved:\n\nTree:\n"), std::string::npos);
    EXPECT_EQ(text.substr(text.size() - 6), "Tree:\n");

    // Loading replaces whatever the target held, tree and point table alike.
    Occupied target;
    loadIndex(target.index, dir.file("cleared.idx"));
    EXPECT_EQ(target.index.tree, nullptr);
    EXPECT_EQ(target.index.size(), 0u);
    EXPECT_TRUE(target.index.removed.empty());
    EXPECT_EQ(target.index.degree, 3u);
    // This is the starting value for the file's parameters, leaf size 2 times degree 3, not a
    // value left over from the target.
    EXPECT_EQ(target.index.rebuildSize, 6u);
    EXPECT_EQ(target.index.pointNumbers.size(), 9u);
    EXPECT_EQ(target.index.nextDataIndex, 9u);
    const auto next = makePoint({4.5});
    target.index.add(next);
    // Numbering goes on after the nine table entries of the file, although the tree is empty, so
    // no number is given out twice.
    EXPECT_EQ(target.index.pointNumbers.numberOf(next), 9u);
}

TEST(IndexFile, ReaderLeniency) {
    SmallIndex small;
    ScratchDir dir;
    const std::vector<std::string> base = splitLines(savedText(small.index, dir));
    const Layout at(base);
    const std::string expected = dumpTree(small.index);

    struct Case {
        const char* name;
        std::function<void(std::vector<std::string>&)> edit;
    };
    const Case cases[] = {
        {"label words",
         [&](auto& l) {
             // Keeps the part from the first space on, so "degree: 2" becomes "x 2"; the reader
             // goes by a line's position, not by its label.
             for (std::size_t i = 1; i < 10; ++i) l[i] = "x" + l[i].substr(l[i].find(' '));
             l[0] = "parameters";
             l[11] = l[at.datasetEnd + 1] = l[at.treeLine] = "?";
             for (std::size_t r : at.records)
                 for (int f = 2; f <= 9; ++f) l[r + f - 1] = "|" + l[r + f - 1];
         }},
        {"child tokens", [&](auto& l) { l[at.field(0, 9)] = ": a b"; }},
        {"text after list numbers",
         [&](auto& l) {
             const std::size_t r = at.childLeafWithPoints(l);
             // A list ends at the first word that is not a number, so the digits after the junk
             // must not be taken as points, nor those in the next line as coordinates.
             l[at.field(r, 8)] += "junk 0 1";
             l[13] += "x 5 6";
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> lines = base;
        c.edit(lines);
        writeFile(dir.file("lenient.idx"), joinLines(lines));
        Index loaded;
        loaded.setDistanceFunction(small.metric.bind());
        loadIndex(loaded, dir.file("lenient.idx"));
        EXPECT_EQ(dumpTree(loaded), expected);
    }

    // A later entry with a repeated number wins, and the earlier one leaves
    // no trace; "null" drops an entry. (Without removed marks, since the
    // moved point no longer fits the bounds that the re-marking search uses.)
    std::vector<std::string> lines = base;
    // Without the mark its point counts as live again, so size goes from 11 to 12.
    lines[5] = "size: " + std::to_string(small.index.size() + 1);
    // The erase comes before the insert: it is further down, so datasetEnd still holds for the
    // next line.
    lines.erase(lines.begin() + static_cast<long>(at.removedEnd) - 1);
    // Number 0 gets a second entry at (9, 9). Number 3 gets a null one, which is skipped and
    // leaves the earlier (3, 0) in force.
    lines.insert(lines.begin() + static_cast<long>(at.datasetEnd), {"0", "9 9 ", "3", "null"});
    writeFile(dir.file("dup.idx"), joinLines(lines));
    Index loaded;
    loaded.setDistanceFunction(small.metric.bind());
    loadIndex(loaded, dir.file("dup.idx"));
    EXPECT_EQ(loaded.pointNumbers.size(), small.index.pointNumbers.size());
    std::size_t zeros = 0;
    loaded.forEachNode([&](const Node& n) {
        std::vector<const PointPtr*> slots{&n.pivot};
        for (const auto& p : n.points) slots.push_back(&p);
        for (const PointPtr* p : slots) {
            if (loaded.pointNumbers.numberOf(*p) != 0) continue;
            EXPECT_EQ(**p, *makePoint({9, 9}));
            ++zeros;
        }
    });
    // One slot carries number 0, and the walk has checked that it holds the new coordinates.
    EXPECT_EQ(zeros, 1u);
    std::set<std::vector<double>> coords;
    for (const auto& [p, i] : loaded.pointNumbers) coords.emplace(p->begin(), p->end());
    EXPECT_EQ(coords.count({0, 0}), 0u);
    EXPECT_EQ(coords.count({3, 0}), 1u);
}

TEST(IndexFile, MalformedFilesFailAndLeaveTheIndexAlone) {
    SmallIndex small;
    ScratchDir dir;
    const std::vector<std::string> base = splitLines(savedText(small.index, dir));
    const Layout at(base);
    const std::string removedNumber = std::to_string(small.index.pointNumbers.numberOf(small.removedPoint));
    // Cases below overwrite or copy this line, so it must be the single pending mark.
    ASSERT_EQ(base[at.removedEnd - 1], removedNumber);
    const std::size_t internal = 0;  // the root has children
    const std::size_t leaf = at.childLeafWithPoints(base);
    const std::size_t holder = at.holderOf(base, removedNumber);
    ASSERT_NE(holder, 0u);

    // The type of exception the load has to end with; the catch clauses below compare it with the
    // one that arrived.
    enum Kind { Invalid, OutOfRange, Runtime, BadCall };
    struct Case {
        const char* name;
        // Edits the file and returns the 1-based line the error must name (0: none).
        std::function<std::size_t(std::vector<std::string>&)> edit;
        Kind kind;
        std::string message;
        bool withMetric = true;
    };
    // Replaces word `from` and leaves the others; word 0 is the colon, so 1 is the first value.
    // The line is rebuilt with single spaces and a trailing one, as the writer leaves them.
    auto replaceWords = [](std::string& line, std::size_t from, const std::string& what) {
        const auto w = words(line);
        line = "";
        for (std::size_t k = 0; k < w.size(); ++k) line += (k == from ? what : w[k]) + " ";
    };
    const std::string notFound = "unordered_map::at: key not found";
    const Case cases[] = {
        {"empty file", [](auto& l) { l.clear(); return 1; }, Invalid, "the file is empty"},
        {"header value", [](auto& l) { l[2] = "minDegree: two"; return 3; }, Invalid, "minDegree"},
        {"header value too wide", [](auto& l) { l[4] = "maxNumPtsPerLeaf: 4294967296"; return 5; }, Invalid, ""},
        {"degree 0", [](auto& l) { l[1] = "degree: 0"; return 2; }, Invalid, "degree"},
        // Single digits past the bound of 1, where the bound test once wrapped.
        {"removal mode 2", [](auto& l) { l.insert(l.begin() + 10, "incrementalRemoval: 2"); return 11; }, Invalid,
         "incrementalRemoval (0 or 1)"},
        {"removal mode 9", [](auto& l) { l.insert(l.begin() + 10, "incrementalRemoval: 9"); return 11; }, Invalid,
         "incrementalRemoval (0 or 1)"},
        {"header cut short", [](auto& l) { l.resize(5); return 6; }, Invalid, "cut short"},
        {"nextDataIndex reused", [](auto& l) { l[9] = "nextDataIndex: 11"; return 10; }, Invalid, "11"},
        {"Dataset index", [](auto& l) { l[14] = "two"; return 15; }, Invalid, "point index"},
        {"Dataset cut short", [&](auto& l) { l.resize(at.datasetEnd - 1); return at.datasetEnd; }, Invalid,
         "Dataset"},
        {"no Tree section", [&](auto& l) { l.resize(at.removedEnd + 1); return at.removedEnd + 2; }, Invalid,
         "Tree"},
        {"Removed index not a number", [&](auto& l) { l[at.removedEnd - 1] = "x"; return at.removedEnd; },
         Invalid, "point index"},
        {"Removed index unknown", [&](auto& l) { l[at.removedEnd - 1] = "99"; return 0; }, OutOfRange, notFound},
        {"Removed index not in the tree",
         [&](auto& l) {
             // nextDataIndex has to exceed 50, or that check would fail first. The mark is
             // inserted before the two Dataset lines, which push it down to position removedEnd +
             // 2, reported as line removedEnd + 3.
             l[9] = "nextDataIndex: 51";
             l.insert(l.begin() + static_cast<long>(at.removedEnd), "50");
             l.insert(l.begin() + static_cast<long>(at.datasetEnd), {"50", "5 5 "});
             return at.removedEnd + 3;
         },
         Invalid, "not in the tree"},
        {"Removed twice",
         [&](auto& l) {
             // The number is listed twice but has one slot in the tree, so the second mark finds
             // nothing left to take.
             l.insert(l.begin() + static_cast<long>(at.removedEnd), removedNumber);
             return at.removedEnd + 1;
         },
         Invalid, "more often"},
        {"pivot unknown", [&](auto& l) { l[at.field(leaf, 7)] = ": 99"; return 0; }, OutOfRange, notFound},
        {"pivot of a null entry",
         [&](auto& l) {
             const std::string pivot = words(l[at.field(leaf, 7)])[1];
             // Index lines stand at 12, 14 and so on, so the step of 2 avoids matching a
             // coordinate line.
             for (std::size_t i = 12; i < at.datasetEnd; i += 2)
                 if (l[i] == pivot) l[i + 1] = "null";
             return 0;
         },
         OutOfRange, notFound},
        {"node without pivot", [&](auto& l) { l[at.field(leaf, 7)] = ": "; return at.field(leaf, 7) + 1; },
         Invalid, "without pivot"},
        {"leaf point unknown", [&](auto& l) { l[at.field(leaf, 8)] += "77 "; return 0; }, OutOfRange, notFound},
        {"radius not a number", [&](auto& l) { l[at.field(leaf, 3)] = ": zz"; return 0; }, Invalid, "stod"},
        {"radius missing", [&](auto& l) { l[at.field(leaf, 4)] = ": "; return 0; }, Invalid, "stod"},
        {"range token", [&](auto& l) { replaceWords(l[at.field(leaf, 5)], 1, "abc"); return 0; }, Invalid, "stod"},
        {"range out of range", [&](auto& l) { replaceWords(l[at.field(leaf, 6)], 2, "1e999"); return 0; },
         OutOfRange, "stod"},
        {"range list too short",
         [&](auto& l) {
             // The node has one sibling besides itself and needs two range values; it gets one.
             l[at.field(leaf, 5)] = ": 0 ";
             return at.field(leaf, 5) + 1;
         },
         Invalid, "siblings"},
        {"record cut short", [&](auto& l) { l.resize(at.field(leaf, 6)); return at.field(leaf, 6) + 1; }, Invalid,
         "cut short"},
        {"child record missing",
         [&](auto& l) {
             // Cuts the last record together with the empty line before it, while its parent still
             // announces the child.
             l.resize(at.records.back() - 1);
             return at.records.back();
         },
         Invalid, "cut short"},
        {"children and degree disagree",
         [&](auto& l) {
             // The root still lists two children. The mismatch shows once they are counted, so the
             // error names the children line and not the degree line.
             l[at.field(internal, 2)] = ": 3";
             return at.field(internal, 9) + 1;
         },
         Invalid, "degree 3"},
        {"internal node with points",
         [&](auto& l) {
             l[at.field(internal, 8)] = ": 0 ";
             return at.field(internal, 8) + 1;
         },
         Invalid, "holds points"},
        {"size too large", [](auto& l) { l[5] = "size: 12"; return 6; }, Invalid, "live entries"},
        {"size without tree",
         [&](auto& l) {
             l.resize(at.treeLine + 1);
             // The mark is taken out as well, so that the size of 11 without a tree is the one
             // thing wrong.
             l.erase(l.begin() + static_cast<long>(at.removedEnd) - 1);
             return 6;
         },
         Invalid, "no tree"},
        {"bounds hide a removed point",
         [&](auto& l) {
             // With both radius bounds at -1, a point at any distance seems out of reach, so the
             // search for the removed point skips its leaf. The error names the line of the mark,
             // not the changed bounds.
             l[at.field(holder, 3)] = l[at.field(holder, 4)] = ": -1";
             return at.removedEnd;
         },
         Invalid, "cannot be found"},
        {"removed point without metric", [](auto&) { return 0; }, BadCall, "", false},
    };

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> lines = base;
        const std::size_t line = c.edit(lines);
        std::string text = joinLines(lines);
        writeFile(dir.file("bad.idx"), text);

        Occupied target(c.withMetric);
        // Taken from a fresh target for each case, so one failing load cannot hide behind another.
        const IndexState before(target.index);
        std::string what;
        try {
            loadIndex(target.index, dir.file("bad.idx"));
            ADD_FAILURE() << "loaded";
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(c.kind, Invalid) << e.what();
            what = e.what();
        } catch (const std::out_of_range& e) {
            EXPECT_EQ(c.kind, OutOfRange) << e.what();
            what = e.what();
        } catch (const std::bad_function_call& e) {
            EXPECT_EQ(c.kind, BadCall) << e.what();
        } catch (const std::exception& e) {
            ADD_FAILURE() << "unexpected " << e.what();
        }
        // An empty expected message matches any text, which also covers the case without a metric,
        // where `what` stays empty.
        EXPECT_NE(what.find(c.message), std::string::npos) << what;
        if (c.kind == OutOfRange) {
            // An out_of_range error carries just the bare text of the failed lookup or conversion,
            // without a line number.
            EXPECT_TRUE(what == notFound || what == "stod") << what;
        }
        if (line) {
            EXPECT_NE(what.find("Malformed index file at line " + std::to_string(line) + ":"), std::string::npos)
                << what;
        }
        EXPECT_EQ(IndexState(target.index).differenceFrom(before), "");
    }

    Occupied target;
    const IndexState before(target.index);
    try {
        loadIndex(target.index, dir.file("no-such-file.idx"));
        ADD_FAILURE() << "loaded";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Could not open file for reading.");
    }
    // A directory is refused as well, with an error of the same family.
    EXPECT_THROW(loadIndex(target.index, dir.path()), std::runtime_error);
    EXPECT_EQ(IndexState(target.index).differenceFrom(before), "");

    // The base itself loads, also without removed marks into an index that
    // has no metric.
    std::vector<std::string> lines = base;
    lines.erase(lines.begin() + static_cast<long>(at.removedEnd) - 1);
    lines[5] = "size: " + std::to_string(small.index.size() + 1);
    writeFile(dir.file("good.idx"), joinLines(lines));
    Index noMetric;
    loadIndex(noMetric, dir.file("good.idx"));
    EXPECT_EQ(safetyProblems(noMetric), "");
    writeFile(dir.file("good.idx"), joinLines(base));
    // This target has been through two failed loads and must still accept a good file.
    loadIndex(target.index, dir.file("good.idx"));
    EXPECT_EQ(dumpTree(target.index), dumpTree(small.index));
}

TEST(IndexFile, RemarkingThatRebuildsKeepsTheCounters) {
    // Files from save never mark a pivot, but a file may: the removal then
    // rebuilds, drawing pivots from the target's generator, which stays
    // advanced; size and offset are still the file's.
    SmallIndex small;
    ScratchDir dir;
    std::vector<std::string> lines = splitLines(savedText(small.index, dir));
    const Layout at(lines);
    const std::string rootPivot = words(lines[at.field(0, 7)])[1];
    // The root's pivot becomes a second mark, so the size falls from 11 to 10.
    lines.insert(lines.begin() + static_cast<long>(at.removedEnd), rootPivot);
    lines[5] = "size: " + std::to_string(small.index.size() - 1);
    lines[8] = "offset: 1000";
    writeFile(dir.file("pivot.idx"), joinLines(lines));

    Occupied target;
    const std::mt19937 before = target.index.pivotSelector.generator;
    loadIndex(target.index, dir.file("pivot.idx"));
    EXPECT_EQ(target.index.size(), small.index.size() - 1);
    // The searches made while re-marking and the rebuild must not leave their own steps in the
    // offset.
    EXPECT_EQ(target.index.offset, 1000u);
    EXPECT_TRUE(target.index.removed.empty());
    EXPECT_FALSE(target.index.pivotSelector.generator == before);
    EXPECT_EQ(checkTree(target.index), "");
}

TEST(IndexFile, ALeafLeftOverItsSizeLoadsOwingItsSplit) {
    // Saved after a bulk build that failed: one leaf holds every point. The
    // file carries no flag; the load finds the leaf, and the next add splits it.
    CountingMetric metric;
    Index failed{3, 2, 4, 5, 50, false};
    failed.setDistanceFunction(metric.bind());
    std::mt19937 rng(3);
    std::vector<PointPtr> pts;
    for (int i = 0; i < 60; ++i) pts.push_back(randomPoint(rng, 2, 50));
    // Makes the metric throw partway through the build, after the points have been stored.
    metric.failAt = 5;
    EXPECT_THROW(failed.add(pts), MetricFailure);
    ScratchDir dir;
    nnds::saveIndex(failed, dir.file("owed.idx"));

    Occupied target;
    loadIndex(target.index, dir.file("owed.idx"));
    EXPECT_TRUE(target.index.splitOwed);
    // One of the 60 points is the root's pivot, and the rest are in its leaf, which should hold 5.
    EXPECT_EQ(target.index.tree->points.size(), 59u);
    target.index.add(randomPoint(rng, 2, 50));
    EXPECT_FALSE(target.index.splitOwed);
    EXPECT_FALSE(target.index.holdsOversizedLeaf());
    EXPECT_EQ(checkTree(target.index), "");

    // Once split, the file owes nothing, whatever the loading index owed.
    nnds::saveIndex(target.index, dir.file("split.idx"));
    Occupied other;
    // Set by hand, so that the load has to clear it rather than just leave it unset.
    other.index.splitOwed = true;
    loadIndex(other.index, dir.file("split.idx"));
    EXPECT_FALSE(other.index.splitOwed);
}

TEST(IndexFile, LongChainsSaveAndLoadWithoutRecursion) {
    // Identical points make chains of single-child nodes as long as the data.
    const std::size_t n = 100000;
    // All records share point 0 at (7, 7), so size is 100,000 while the Dataset has one entry. A
    // leaf size of 0 and degree 1 allow nothing but a pivot and one child in each node.
    std::string text =
        "GNAT parameters:\ndegree: 1\nminDegree: 1\nmaxDegree: 1\nmaxNumPtsPerLeaf: 0\nsize: " +
        std::to_string(n) + "\nrebuildSize: 18446744073709551615\nremovedCacheSize: 500\noffset: 0\n"
                            "nextDataIndex: 1\n\nDataset:\n0\n7 7 \n\nRemoved:\n\nTree:\n";
    for (std::size_t i = 0; i < n; ++i) {
        // An empty line separates the records, with none before the first or after the last. The
        // last record has no child token, which ends the chain.
        if (i > 0) text += "\n";
        text += "N: \n: 1\n: 0\n: 0\n: 0 \n: 0 \n: 0\n: \n";
        text += i + 1 < n ? ": 0x1 \n" : ": \n";
    }
    ScratchDir dir;
    writeFile(dir.file("chain.idx"), text);

    CountingMetric metric;
    Index index;
    index.setDistanceFunction(metric.bind());
    std::string resaved;
    // 256 KB shared among 100,000 levels is under 3 bytes for each, so one call per level could
    // not fit, either in the load or in the save.
    EXPECT_EQ(onSmallStack([&] {
                  loadIndex(index, dir.file("chain.idx"));
                  saveIndex(index, dir.file("again.idx"));
              }),
              "");
    EXPECT_EQ(index.size(), n);
    std::size_t nodes = 0;
    index.forEachNode([&](const Node&) { ++nodes; });
    EXPECT_EQ(nodes, n);
    EXPECT_EQ(maskChildTokens(readFile(dir.file("again.idx"))), maskChildTokens(text));
    // The query runs down the whole chain as well, this time on the normal stack.
    EXPECT_EQ((*index.nearest(makePoint({7, 8})))[0], 7);
}

TEST(IndexFile, NumbersIgnoreTheProcessLocale) {
    // A locale whose decimal separator is a comma, made on the spot when none
    // is installed (and kept for later runs).
    const char* names[] = {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8"};
    const char* found = nullptr;
    for (const char* name : names)
        if (std::setlocale(LC_ALL, name)) {
            found = name;
            break;
        }
    if (!found) {
        const std::string dir = "/tmp/nearix-test-locales";
        ::mkdir(dir.c_str(), 0755);
        // The locale is compiled only if its directory is missing, and a status of 0 means it is
        // there either way.
        const std::string cmd =
            "test -d " + dir + "/de_DE.UTF-8 || localedef -i de_DE -f UTF-8 " + dir + "/de_DE.UTF-8 >/dev/null 2>&1";
        if (std::system(cmd.c_str()) == 0) {
            ::setenv("LOCPATH", dir.c_str(), 1);
            if (std::setlocale(LC_ALL, "de_DE.UTF-8")) found = "de_DE.UTF-8";
        }
    }
    if (!found) GTEST_SKIP() << "no locale with a decimal comma available";
    // The destructor puts the "C" locale back on every way out, including a failed ASSERT, so
    // later tests in the process are not affected.
    struct Restore {
        ~Restore() { std::setlocale(LC_ALL, "C"); }
    } restore;
    char probe[16];
    // Confirms that ordinary formatting does print a comma now; otherwise the checks below would
    // pass without testing anything.
    std::snprintf(probe, sizeof probe, "%g", 0.5);
    ASSERT_STREQ(probe, "0,5");

    CountingMetric metric;
    Index index(2, 1, 3, 2, 10, false);
    index.setDistanceFunction(metric.bind());
    for (int i = 0; i < 6; ++i) index.add(makePoint({i * 0.3, 0.25}));
    ScratchDir dir;
    const std::string text = savedText(index, dir);
    writeFile(dir.file("l.idx"), text);
    Index loaded;
    loadIndex(loaded, dir.file("l.idx"));
    EXPECT_NE(text.find("\n0.3 0.25 \n"), std::string::npos);
    EXPECT_EQ(text.find(','), std::string::npos);
    EXPECT_EQ(dumpTree(loaded), dumpTree(index));
}

TEST(IndexFile, FailedSavesLeaveTheFileAlone) {
    ScratchDir dir;
    const std::string target = dir.file("index.idx");
    writeFile(target, "previous content\n");
    SmallIndex small;

    // Cannot be created.
    try {
        saveIndex(small.index, dir.file("missing/index.idx"));
        ADD_FAILURE() << "saved";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Could not open file for writing.");
    }
    EXPECT_THROW(saveIndex(small.index, dir.path()), std::runtime_error);

    // A point the table does not know.
    Index broken(2, 1, 3, 4, 10, false);
    broken.add(makePoint({1}));
    broken.add(makePoint({2}));
    // Takes the leaf entry out of the point table but leaves it in the tree, so the writer has no
    // number to print for it.
    broken.pointNumbers.erase(broken.tree->points[0]);
    try {
        saveIndex(broken, target);
        ADD_FAILURE() << "saved";
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "unordered_map::at: key not found");
    }

    // The disk fills up (a file size limit stands in for it).
    Index big(8, 4, 12, 5000, 500, false);
    std::mt19937 rng(1);
    std::vector<PointPtr> pts;
    for (int i = 0; i < 3000; ++i) pts.push_back(randomPoint(rng, 4, 1000));
    big.add(pts);  // one leaf: no metric needed
    rlimit old;
    getrlimit(RLIMIT_FSIZE, &old);
    // The default action of SIGXFSZ ends the process; when it is ignored, the write fails with an
    // error that the save can report.
    const auto oldHandler = signal(SIGXFSZ, SIG_IGN);
    rlimit low = old;
    // Only the soft limit is lowered, so it can be raised again without privileges. 3000 points of
    // four coordinates need far more than 10,000 bytes.
    low.rlim_cur = 10000;
    setrlimit(RLIMIT_FSIZE, &low);
    bool threw = false;
    try {
        saveIndex(big, target);
    } catch (const std::runtime_error& e) {
        threw = true;
        EXPECT_NE(std::string(e.what()).find("Could not write file"), std::string::npos) << e.what();
    }
    // The limit holds for the whole process, so it is lifted before the following checks and saves
    // use files again.
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, oldHandler);
    EXPECT_TRUE(threw);

    EXPECT_EQ(readFile(target), "previous content\n");
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"index.idx"});  // no temporary left behind

    // A new file gets the mode open() would give it; a replaced file keeps
    // its own, and saving through a symbolic link, dangling or not, writes
    // the file it names and keeps the link.
    const mode_t oldMask = ::umask(027);
    saveIndex(small.index, dir.file("new.idx"));
    ::umask(oldMask);
    struct stat st;
    ASSERT_EQ(::stat(dir.file("new.idx").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    ::unlink(dir.file("new.idx").c_str());
    ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
    saveIndex(small.index, target);
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(maskChildTokens(readFile(target)), maskChildTokens(savedText(small.index, dir)));
    // The link names its target relative to its own directory, so the writer must resolve it from
    // there and not from the working directory.
    ASSERT_EQ(::symlink("index.idx", dir.file("link.idx").c_str()), 0);
    saveIndex(big, dir.file("link.idx"));
    // lstat looks at the link itself, while the stat below follows it to the file; together they
    // show that the link stayed and its target kept mode 0600.
    ASSERT_EQ(::lstat(dir.file("link.idx").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The first 26 characters reach to the degree, which is 8 for `big` and 2 for the index saved
    // here before.
    EXPECT_EQ(readFile(target).substr(0, 26), "GNAT parameters:\ndegree: 8");
    ASSERT_EQ(::symlink("dangling.idx", dir.file("dangling-link.idx").c_str()), 0);
    saveIndex(small.index, dir.file("dangling-link.idx"));
    ASSERT_EQ(::lstat(dir.file("dangling-link.idx").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(maskChildTokens(readFile(dir.file("dangling.idx"))), maskChildTokens(savedText(small.index, dir)));
    ::unlink(dir.file("dangling.idx").c_str());
    ::unlink(dir.file("dangling-link.idx").c_str());

    // A name with no room left for a suffix.
    const std::string longName(255, 'n');
    saveIndex(small.index, dir.file(longName));
    EXPECT_EQ(maskChildTokens(readFile(dir.file(longName))), maskChildTokens(savedText(small.index, dir)));
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"index.idx", "link.idx", longName}));
}

// A save is durable once the rename is: the directory holding the file is
// flushed after it, and a failure there is reported, not taken for success.
TEST(IndexFile, SavesFlushTheDirectoryOfTheFile) {
    ScratchDir dir;
    // The file does not exist yet, which does not matter: what is flushed is the directory part of
    // the path.
    EXPECT_NO_THROW(nnds::file_detail::syncDirectoryOf(dir.file("index.idx")));
    EXPECT_NO_THROW(nnds::file_detail::syncDirectoryOf("index.idx"));  // the working directory
    // A bare name and a name directly under the root are the edge cases of cutting a path at its
    // last slash.
    EXPECT_NO_THROW(nnds::file_detail::syncDirectoryOf("/index.idx"));
    try {
        nnds::file_detail::syncDirectoryOf(dir.file("missing/index.idx"));
        ADD_FAILURE() << "reported success";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Could not write file: No such file or directory");
    }
    SmallIndex small;
    saveIndex(small.index, dir.file("index.idx"));
    EXPECT_EQ(maskChildTokens(readFile(dir.file("index.idx"))), maskChildTokens(savedText(small.index, dir)));
}

// Only regular files are read or replaced: a FIFO without a writer would
// block the open, a device would be read without end or replaced by a
// regular file. Links are followed to what they name.
TEST(IndexFile, OnlyRegularFilesAreReadOrReplaced) {
    ScratchDir dir;
    SmallIndex small;
    std::vector<std::pair<std::string, std::string>> specials = {{dir.file("fifo"), "a FIFO"},
                                                                 {"/dev/zero", "a character device"}};
    // Nobody opens this FIFO for writing, so a plain open for reading would hang the test instead
    // of failing it.
    ASSERT_EQ(::mkfifo(specials[0].first.c_str(), 0600), 0);
    // A private twin of /dev/null, where this process may make one.
    if (::mknod(dir.file("null").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0)
        specials.emplace_back(dir.file("null"), "a character device");
    ASSERT_EQ(::symlink("fifo", dir.file("fifo-link").c_str()), 0);
    specials.emplace_back(dir.file("fifo-link"), "a FIFO");

    for (const auto& [path, kind] : specials) {
        const std::string reason = "it is " + kind + ", not a regular file";
        Occupied target;
        const IndexState before(target.index);
        try {
            loadIndex(target.index, path);
            ADD_FAILURE() << "loaded " << path;
        } catch (const nnds::FileOpenError& e) {
            // what() stays the same general message as for a missing file; the kind of file is
            // told by reason().
            EXPECT_STREQ(e.what(), "Could not open file for reading.");
            EXPECT_EQ(e.reason(), reason) << path;
        }
        EXPECT_EQ(IndexState(target.index).differenceFrom(before), "");
        if (path.rfind(dir.path(), 0) != 0) continue;  // the system's own devices are never written to

        // Mode and inode are noted before the save. A rename over the path would bring a new inode
        // even if the name stayed, so equal values show that the special file is still there.
        struct stat st;
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        try {
            saveIndex(small.index, path);
            ADD_FAILURE() << "saved " << path;
        } catch (const nnds::FileOpenError& e) {
            EXPECT_STREQ(e.what(), "Could not open file for writing.");
            EXPECT_EQ(e.reason(), reason) << path;
        }
        struct stat after;
        ASSERT_EQ(::stat(path.c_str(), &after), 0);
        EXPECT_EQ(after.st_mode, st.st_mode);
        EXPECT_EQ(after.st_ino, st.st_ino);
    }
    // No temporary file was left behind.
    for (const std::string& name : dir.entries()) EXPECT_TRUE(name == "fifo" || name == "null" || name == "fifo-link");
}

// The writer prints distances down to the smallest subnormals; reading them
// back must not fail, while a value past the double range still does.
TEST(IndexFile, TinyRangesReadBack) {
    // 1e-310 is below the smallest normal double, about 2.2e-308, but still a subnormal. 1e-400 is
    // below those too and becomes 0, while 1e999 is past the largest double, about 1.8e308.
    const std::string tiny = "1e-310", zero = "1e-400", huge = "1e999";
    EXPECT_EQ(nnds::file_text::parseDouble(tiny.data(), tiny.data() + tiny.size()), 1e-310);
    EXPECT_EQ(nnds::file_text::parseDouble(zero.data(), zero.data() + zero.size()), 0.0);
    EXPECT_THROW(nnds::file_text::parseDouble(huge.data(), huge.data() + huge.size()), std::out_of_range);
}

// Ctrl-C reaches a load through the loading index's own check, while the
// file is read and while it is laid out, and leaves the index as it was.
struct LoadInterrupted {};
// Counts down to the check that throws. After that the counter goes negative, so one setting
// causes at most one interruption.
int checksBeforeLoadInterrupt = 0;
int loadChecks = 0;
void countLoadCheck() { ++loadChecks; }
void interruptLoadWhenDue() {
    if (--checksBeforeLoadInterrupt == 0) throw LoadInterrupted{};
}

TEST(IndexFile, AnInterruptedLoadLeavesTheIndexAsItWas) {
    ScratchDir dir;
    const std::string path = dir.file("large.idx");
    {
        CountingMetric metric;
        Index large;
        large.setDistanceFunction(metric.bind());
        std::mt19937 rng(12);
        std::vector<PointPtr> batch;
        // Enough that what a failed load made is dropped on a thread of its own.
        for (int i = 0; i < 70000; ++i) batch.push_back(randomPoint(rng, 3, 1000));
        large.add(batch);
        saveIndex(large, path);
    }
    // 70,000 points read and as many laid out: 17 checks, then 34.
    Occupied target;
    const IndexState before(target.index);
    {
        // A complete load with a counting hook gives the total number of checks, used below to
        // interrupt at the very last one.
        Occupied counted;
        counted.index.checkInterrupt = countLoadCheck;
        loadIndex(counted.index, path);
    }
    ASSERT_GE(loadChecks, 51);
    // These stop the load at its first check, at the last one while reading, at the first while
    // laying out, and at the final check of all.
    for (int due : {1, 17, 18, loadChecks}) {
        target.index.checkInterrupt = interruptLoadWhenDue;
        checksBeforeLoadInterrupt = due;
        EXPECT_THROW(loadIndex(target.index, path), LoadInterrupted) << due;
        EXPECT_EQ(IndexState(target.index).differenceFrom(before), "") << due;
    }
    target.index.checkInterrupt = [] {};
    // The same target, interrupted four times, must now load the file completely.
    loadIndex(target.index, path);
    EXPECT_EQ(target.index.size(), 70000u);
    EXPECT_EQ(safetyProblems(target.index), "");
}
