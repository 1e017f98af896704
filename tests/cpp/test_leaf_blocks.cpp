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

#include "index_file_test_support.hpp"
#include "index/leaf_words.hpp"
#include "persistence/binary_snapshot.hpp"
#include "persistence/index_snapshot.hpp"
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

namespace {

using nnds::metrics::Levenshtein;

std::shared_ptr<CallCounter> noCounter() { return nullptr; }

DistanceFunction levenshteinBlock() { return metricCase<Levenshtein>("levenshtein", 9, true).block(noCounter()); }

// Words over a few letters, so that leaves share letters and ties abound.
PointPtr randomWord(std::mt19937& rng, std::size_t longest) {
    const std::size_t n = rng() % (longest + 1);
    std::vector<double> letters(n);
    for (double& x : letters) x = static_cast<double>('a' + rng() % 6);
    return makePoint(letters.data(), letters.data() + letters.size());
}

// Every leaf holding points keeps its words prepared under Levenshtein, in
// step with its points: the table measures each of them as the pair kernel
// does.
void expectLeafWordsInStep(const Index& index, std::mt19937& rng, const std::string& where) {
    const Levenshtein kernel;
    const PointPtr q = randomWord(rng, 12);
    std::size_t leaves = 0;
    index.forEachNode([&](const Index::Node& node) {
        if (node.points.empty()) return;
        ++leaves;
        ASSERT_NE(node.words, nullptr) << where;
        ASSERT_EQ(node.words->size(), node.points.size()) << where;
        std::vector<const double*> rows;
        std::vector<std::size_t> lengths;
        for (const PointPtr& p : node.points) {
            rows.push_back(p->data());
            lengths.push_back(p->size());
        }
        const nnds::metrics::ListedRows listed{rows.data(), lengths.data(), rows.size()};
        const nnds::metrics::BoundQuery<Levenshtein> bound(kernel, q->data(), q->size());
        std::vector<double> out(rows.size(), -1.0);
        bound.measure(listed, node.words->prepared(), nnds::metrics::kBeyond, out.data());
        for (std::size_t j = 0; j < rows.size(); ++j)
            ASSERT_EQ(out[j], kernel(q->data(), q->size(), rows[j], lengths[j])) << where << " row " << j;
    });
    EXPECT_GT(leaves + (index.size() == 0 ? 1 : 0), 0u) << where;
}

// Builds, adds one by one, removes (both modes), rebuilds, saves and loads,
// restores copies: after each change every leaf's words are in step, and
// both ways of searching agree. A metric other than Levenshtein drops them.
TEST(LeafWords, FollowEveryChangeOfTheLeaves) {
    for (bool incremental : {false, true}) {
        for (unsigned L : {0u, 2u}) {
            std::mt19937 rng(incremental * 10 + L);
            Index index(4, 2, 6, 12, 40, false, incremental, L);
            index.setDistanceFunction(levenshteinBlock());
            std::vector<PointPtr> points;
            for (int i = 0; i < 150; ++i) points.push_back(randomWord(rng, i % 10 == 0 ? 70 : 10));
            const std::string mode = std::string(incremental ? "incremental" : "lazy") + " L " + std::to_string(L);
            index.add(points);
            expectLeafWordsInStep(index, rng, mode + " bulk build");
            for (int i = 0; i < 120; ++i) {
                const PointPtr p = randomWord(rng, 12);
                index.add(p);
                points.push_back(p);
                if (i % 3 == 0) {
                    const std::size_t at = rng() % points.size();
                    ASSERT_TRUE(index.remove(points[at]));
                    points.erase(points.begin() + static_cast<std::ptrdiff_t>(at));
                }
                if (i % 20 == 0) expectLeafWordsInStep(index, rng, mode + " step " + std::to_string(i));
            }
            index.rebuild();
            expectLeafWordsInStep(index, rng, mode + " rebuild");
            TwoWays ways(metricCase<Levenshtein>("levenshtein", 9, true));
            for (int i = 0; i < 10; ++i) expectSameSearch(index, ways, randomWord(rng, 12), 5, 2.0, mode);

            const ScratchDir dir;
            nnds::saveIndex(index, dir.file("words.idx"));
            Index loaded(4, 2, 6, 12, 40, false, incremental, L);
            loaded.setDistanceFunction(levenshteinBlock());
            nnds::loadIndex(loaded, dir.file("words.idx"));
            expectLeafWordsInStep(loaded, rng, mode + " load");
            for (bool binary : {false, true}) {
                Index copy;
                copy.setDistanceFunction(levenshteinBlock());
                if (binary) {
                    const nnds::BinarySnapshot snapshot = nnds::takeBinarySnapshot(index);
                    nnds::restoreBinarySnapshot(copy, nnds::BinarySnapshotView(snapshot));
                } else {
                    nnds::restoreSnapshot(copy, nnds::takeSnapshot(index));
                }
                expectLeafWordsInStep(copy, rng, mode + (binary ? " binary copy" : " text copy"));
                TwoWays twins(metricCase<Levenshtein>("levenshtein", 9, true));
                for (int i = 0; i < 10; ++i) expectSameSearch(copy, twins, randomWord(rng, 12), 5, 2.0, mode + " copy");
            }
            index.setDistanceFunction(metricCase<Levenshtein>("levenshtein", 9, true).pair(noCounter()));
            index.forEachNode([&](const Index::Node& node) { EXPECT_EQ(node.words, nullptr) << mode; });
        }
    }
}

// A stored word changed through a handle of its own (push_back, clear, as
// a Vector changes it) is measured by its new letters, by the searches that
// read prepared words as by the pair calls: also when the change keeps its
// length and its buffer (a word made by push_back, cleared and refilled).
TEST(LeafWords, AStoredWordChangedThroughItsHandleIsMeasuredByItsNewLetters) {
    for (bool madeByPushBack : {false, true}) {
        for (unsigned L : {0u, 3u}) {
            std::mt19937 rng(31 + L);
            Index index(4, 2, 6, 30, 500, false, false, L);
            index.setDistanceFunction(levenshteinBlock());
            std::vector<PointPtr> points;
            for (int i = 0; i < 400; ++i) {
                PointPtr w = randomWord(rng, 8);
                if (madeByPushBack) {
                    PointPtr built = makePoint(std::size_t{0});
                    for (double x : *w) built->push_back(x);
                    w = built;
                }
                points.push_back(w);
            }
            index.add(points);
            TwoWays ways(metricCase<Levenshtein>("levenshtein", 9, true));
            const auto changeInto = [&](const PointPtr& stored, const std::vector<double>& letters) {
                stored->clear();
                for (double x : letters) stored->push_back(x);
            };
            for (int round = 0; round < 6; ++round) {
                const std::string where = std::string(madeByPushBack ? "pushed" : "made") + " L " +
                                          std::to_string(L) + " round " + std::to_string(round);
                const PointPtr& stored = points[rng() % points.size()];
                // Letters no other word holds, of the stored word's own length
                // on even rounds.
                const std::size_t length = round % 2 == 0 && stored->size() > 0 ? stored->size() : 3 + round;
                std::vector<double> letters(length);
                for (std::size_t j = 0; j < length; ++j) letters[j] = 1000.0 + round * 10 + static_cast<double>(j);
                changeInto(stored, letters);
                const PointPtr probe = makePoint(letters.data(), letters.data() + letters.size());
                // The tree's bounds know the old letters, so only a search
                // that measures every entry is sure to reach the word.
                std::vector<PointPtr> out;
                std::vector<double> d;
                for (Searcher* searcher : {&ways.block, &ways.pair}) {
                    index.nearestK(probe, index.size(), out, d, *searcher);
                    ASSERT_EQ(out.size(), index.size()) << where;
                    EXPECT_EQ(out[0], stored) << where;
                    EXPECT_EQ(d[0], 0.0) << where;
                }
                expectSameSearch(index, ways, probe, index.size(), 0.0, where + " all");
                for (int i = 0; i < 5; ++i) {
                    expectSameSearch(index, ways, randomWord(rng, 8), 4, 1.0, where);
                    expectSameSearch(index, ways, probe, 3, 2.0, where + " probe");
                }
            }
        }
    }
}

// The leaf filter's k-nearest search measures survivors in blocks and
// replays the pair loop's tests at the shrinking reach: over many seeds,
// leaf sizes about the group's and k from 1 to past a leaf, the calls,
// answers and distance bits are the pair loop's, with the lane kernels,
// with words coded per query and with prepared words.
TEST(BlockAgainstPair, FilteredKNearestOverManySeeds) {
    struct Case {
        MetricCase metric;
        bool indexPrepares;
    };
    const std::vector<Case> cases = {{metricCase<nnds::metrics::Euclidean>("euclidean", 4), false},
                                     {metricCase<nnds::metrics::Manhattan>("manhattan", 3), false},
                                     {metricCase<Levenshtein>("levenshtein", 9, true), true},
                                     {metricCase<Levenshtein>("levenshtein", 9, true), false}};
    for (const Case& c : cases) {
        for (std::uint32_t seed = 1; seed <= 40; ++seed) {
            std::mt19937 rng(seed);
            const unsigned L = 1 + seed % 4;
            const unsigned leaf = std::vector<unsigned>{10, 16, 17, 50, 120}[seed % 5];
            Index index(4, 2, 6, leaf, 100000, false, seed % 2 == 0, L);
            index.setSeed(seed);
            index.setDistanceFunction(c.indexPrepares ? c.metric.block(nullptr) : c.metric.pair(nullptr));
            std::vector<PointPtr> points;
            const int grid = seed % 3 == 0 ? 4 : 60;
            for (int i = 0; i < 500; ++i) points.push_back(randomPoint(rng, c.metric, grid));
            index.add(points);
            for (int i = 0; i < 30; ++i) ASSERT_TRUE(index.remove(points[static_cast<std::size_t>(i * 7)]));
            TwoWays ways(c.metric);
            const std::string where = c.metric.name + (c.indexPrepares ? " prepared" : "") + " seed " +
                                      std::to_string(seed);
            for (int i = 0; i < 12; ++i) {
                const PointPtr q = i % 3 == 0 ? points[rng() % points.size()] : randomPoint(rng, c.metric, grid);
                for (std::size_t k : {1, 3, 10, 40, 130}) expectSameSearch(index, ways, q, k, 1.0, where);
            }
        }
    }
}

}  // namespace
