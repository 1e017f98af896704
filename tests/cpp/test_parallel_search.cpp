// Searches run side by side on one index, each thread with its own Searcher:
// the answers are those of the index's own searches from the same start, and
// the index is not written. Also built under ThreadSanitizer
// (scripts/test_tsan.sh).

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <random>
#include <stdexcept>
#include <tuple>
#include <vector>

#include "gnat_test_support.hpp"
#include "index/parallel_rows.hpp"
#include "metrics/compiled_metric.hpp"
#include "metrics/euclidean.hpp"
#include "metrics/levenshtein.hpp"

namespace {

double euclidean(const PointPtr& a, const PointPtr& b) { return CountingMetric::euclidean(*a, *b); }

// The pair calls of a plain function, or a ready-made metric's leaf blocks.
DistanceFunction metricFor(bool blocks) {
    if (!blocks) return euclidean;
    return nnds::metrics::CompiledDistance<nnds::metrics::Euclidean>(nnds::metrics::Euclidean{});
}

// One slot per row in each of the three vectors. A row belongs to a single chunk and so to a
// single thread, which lets the workers fill their slots without a lock.
struct Batch {
    std::vector<PointPtr> queries;
    std::vector<std::vector<double>> distances;
    // Raw pointers, so that two searches are compared by which stored points they returned and not
    // by equal coordinates.
    std::vector<std::vector<const Point*>> found;
};

Batch randomBatch(std::mt19937& rng, std::size_t rows) {
    Batch b;
    for (std::size_t i = 0; i < rows; ++i) b.queries.push_back(randomPoint(rng, 3, 6));
    // Sized before any thread starts: the workers then write to separate elements and the outer
    // vectors never reallocate under them.
    b.distances.resize(rows);
    b.found.resize(rows);
    return b;
}

// Row i from start base + i, on `threads` threads; returns the expansions.
std::size_t searchOnThreads(const Index& index, Batch& b, std::size_t k, bool radius, std::size_t threads,
                            std::size_t base, const DistanceFunction& metric) {
    // Shared by the workers, which draw ranges of rows from it until take returns false. Which
    // thread gets which row is left to chance.
    nnds::RowChunks chunks(b.queries.size(), nnds::chunkFor(b.queries.size(), threads));
    std::vector<std::size_t> expansions(threads, 0);
    std::atomic<bool> stop{false};
    // One Searcher per thread, so the position a search moves on is never shared.
    std::vector<Index::Searcher> searchers(threads, Index::Searcher{metric, 0});
    nnds::runOnThreads(
        threads,
        [&](std::size_t t) {
            std::vector<PointPtr> out;
            std::vector<double> d;
            std::size_t first, last;
            while (chunks.take(first, last)) {
                for (std::size_t row = first; row < last; ++row) {
                    Index::Searcher& s = searchers[t];
                    // Set anew for every row, so the answer depends on the row and not on the
                    // thread that took it or on what that thread searched before.
                    s.start = base + row;
                    if (radius) index.nearestR(b.queries[row], 1.5, out, d, s);
                    else index.nearestK(b.queries[row], k, out, d, s);
                    // The search moves s.start forward as it expands nodes, so the difference from
                    // where it began is this row's count. It goes to the thread's own slot.
                    expansions[t] += s.start - (base + row);
                    b.distances[row] = d;
                    // Appends, so the batch must come in with empty `found` rows.
                    for (const PointPtr& p : out) b.found[row].push_back(p.get());
                }
            }
        },
        [] {}, std::chrono::milliseconds(1), stop);
    // The per-thread counts are summed here, after runOnThreads has returned and the workers are
    // done writing them.
    std::size_t total = 0;
    for (std::size_t n : expansions) total += n;
    return total;
}

}  // namespace

// The first flag is the index's incremental removal mode, the second picks leaf blocks over pair
// calls.
class ParallelSearch : public ::testing::TestWithParam<std::tuple<bool, bool>> {};

TEST_P(ParallelSearch, RowsAnswerAsTheIndexFromTheSameStart) {
    const bool incremental = std::get<0>(GetParam());
    const DistanceFunction metric = metricFor(std::get<1>(GetParam()));
    std::mt19937 rng(11);
    Index index(4, 2, 6, 5, 50, false, incremental);
    index.setDistanceFunction(metric);
    std::vector<PointPtr> points;
    for (int i = 0; i < 600; ++i) points.push_back(randomPoint(rng, 3, 6));
    index.add(points);
    // Takes out every seventh point, 86 of the 600, so the searches run over a tree that has seen
    // removals in either mode.
    for (int i = 0; i < 600; i += 7) ASSERT_TRUE(index.remove(points[i]));

    for (bool radius : {false, true}) {
        Batch parallel = randomBatch(rng, 97);
        // Copied while the result rows are still empty; both batches hold the same query points.
        Batch serial = parallel;
        const std::size_t base = index.offset;
        const std::size_t expanded = searchOnThreads(index, parallel, 5, radius, 4, base, metric);
        EXPECT_EQ(index.offset, base);  // not written by the workers

        std::size_t serialExpanded = 0;
        for (std::size_t row = 0; row < serial.queries.size(); ++row) {
            // The index's own search starts at index.offset and moves it on. Setting it to base +
            // row gives row 3, for instance, the same start of base + 3 that its worker used.
            index.offset = base + row;
            std::vector<PointPtr> out;
            std::vector<double> d;
            if (radius) index.nearestR(serial.queries[row], 1.5, out, d);
            else index.nearestK(serial.queries[row], 5, out, d);
            serialExpanded += index.offset - (base + row);
            // Distances are compared exactly and in order, with no tolerance, since both searches
            // should take the same path through the tree.
            EXPECT_EQ(d, parallel.distances[row]);
            std::vector<const Point*> ids;
            for (const PointPtr& p : out) ids.push_back(p.get());
            EXPECT_EQ(ids, parallel.found[row]);
        }
        // Equal totals show that the searches did the same amount of work, beyond giving the same
        // answers.
        EXPECT_EQ(serialExpanded, expanded);
        // Puts the offset back, so the radius pass begins from the same base as the nearest-k
        // pass.
        index.offset = base;
    }
}

// Two Bool generators combined give four runs, one for each pairing of removal mode and metric
// kind.
INSTANTIATE_TEST_SUITE_P(RemovalModesAndMetrics, ParallelSearch, ::testing::Combine(::testing::Bool(), ::testing::Bool()));

// Leaves' prepared words under Levenshtein, read by threads side by side,
// also once a stored word has changed through a handle of its own (each
// search then checks the rows of the tables, and records the tables it
// found current, at once on several threads).
TEST(ParallelSearch, PreparedWordsAfterAStoredWordChanged) {
    const DistanceFunction metric = nnds::metrics::CompiledDistance<nnds::metrics::Levenshtein>(nnds::metrics::Levenshtein{});
    std::mt19937 rng(12);
    Index index(4, 2, 6, 8, 50, false, false, 2);
    index.setDistanceFunction(metric);
    std::vector<PointPtr> points;
    // Word lengths cycle through 1 to 6, so the leaves hold words of mixed length.
    for (int i = 0; i < 600; ++i) points.push_back(randomPoint(rng, 1 + i % 6, 6));
    index.add(points);
    // Changes the word in place after the index has taken it in, through the handle the test kept:
    // points[5] grows from 6 values to 7 without any call on the index.
    points[5]->push_back(9.0);
    for (bool radius : {false, true}) {
        Batch parallel = randomBatch(rng, 97);
        const std::size_t base = index.offset;
        // The threads search before the serial loop does, so in the first pass they are the first
        // to meet the changed word, several at once.
        searchOnThreads(index, parallel, 5, radius, 4, base, metric);
        for (std::size_t row = 0; row < parallel.queries.size(); ++row) {
            index.offset = base + row;
            std::vector<PointPtr> out;
            std::vector<double> d;
            // Edit distances are whole numbers, so a radius of 1.5 takes in words at distance 0 or
            // 1.
            if (radius) index.nearestR(parallel.queries[row], 1.5, out, d);
            else index.nearestK(parallel.queries[row], 5, out, d);
            EXPECT_EQ(d, parallel.distances[row]);
            std::vector<const Point*> ids;
            for (const PointPtr& p : out) ids.push_back(p.get());
            EXPECT_EQ(ids, parallel.found[row]);
        }
        index.offset = base;
    }
}

TEST(RunOnThreads, FirstFailureStopsTheOthersAndIsRethrown) {
    std::atomic<bool> stop{false};
    std::atomic<int> gaveUp{0};
    EXPECT_THROW(nnds::runOnThreads(
                     3,
                     [&](std::size_t t) {
                         // Threads 0 and 2 spin until `stop` is set, so the call can return only
                         // if this failure raises the flag for them.
                         if (t == 1) throw std::invalid_argument("row failed");
                         while (!stop.load()) std::this_thread::yield();
                         ++gaveUp;
                     },
                     [] {}, std::chrono::milliseconds(1), stop),
                 std::invalid_argument);
    // Both spinning threads must have finished by the time the exception reaches the caller, which
    // a rethrow before joining them wouldn't ensure.
    EXPECT_EQ(gaveUp.load(), 2);
}

TEST(RunOnThreads, TickFailureStopsTheBatch) {
    std::atomic<bool> stop{false};
    int ticks = 0;
    // The workers have no end of their own. The third tick throws, and that has to raise `stop`
    // before the call can come back.
    EXPECT_THROW(nnds::runOnThreads(
                     2, [&](std::size_t) { while (!stop.load()) std::this_thread::yield(); },
                     [&] {
                         if (++ticks == 3) throw std::runtime_error("interrupted");
                     },
                     std::chrono::milliseconds(1), stop),
                 std::runtime_error);
    // No tick may follow the one that failed.
    EXPECT_EQ(ticks, 3);
}

TEST(RunOnThreads, TheCallerWorksBesideTheThreadsAndItsFailureStopsThem) {
    std::atomic<bool> stop{false};
    std::atomic<int> done{0};
    const std::thread::id caller = std::this_thread::get_id();
    nnds::runOnThreadsAndCaller(
        2, [&](std::size_t) { EXPECT_NE(std::this_thread::get_id(), caller); ++done; },
        [&] { EXPECT_EQ(std::this_thread::get_id(), caller); ++done; }, [] {}, std::chrono::milliseconds(1), stop);
    // Two threads and the caller's own task, one count from each.
    EXPECT_EQ(done.load(), 3);

    std::atomic<int> gaveUp{0};
    // Now the caller's task throws while both workers wait on `stop`, so its failure has to
    // release them and then be rethrown.
    EXPECT_THROW(nnds::runOnThreadsAndCaller(
                     2,
                     [&](std::size_t) {
                         while (!stop.load()) std::this_thread::yield();
                         ++gaveUp;
                     },
                     [] { throw std::invalid_argument("row failed on the caller"); }, [] {},
                     std::chrono::milliseconds(1), stop),
                 std::invalid_argument);
    EXPECT_EQ(gaveUp.load(), 2);
}

// A clock that advances by the cost of each row run, so that the rule is
// tested without timing anything.
struct RowClock {
    std::vector<long> costs;  // nanoseconds per row
    std::size_t ran = 0;
    long elapsed = 0;
    // Time stands still except in run, so reading the clock any number of times changes nothing.
    std::chrono::steady_clock::time_point now() const {
        return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(elapsed));
    }
    void run(std::size_t row) {
        EXPECT_EQ(row, ran);  // in order, from the first
        // Charges the row's cost and counts the row in one step; `ran` is also the index of the
        // next row expected.
        elapsed += costs[ran++];
    }
};

struct LeadingRowsCase {
    std::vector<long> costs;
    long budget;
    // Rows that should run before the rest of the batch is left for other threads, counting the
    // row that tipped the projection.
    std::size_t ranInline;
};

class LeadingRows : public ::testing::TestWithParam<LeadingRowsCase> {};

TEST_P(LeadingRows, RunWhileTheProjectedBatchFitsTheBudget) {
    const LeadingRowsCase& c = GetParam();
    RowClock clock{c.costs};
    // Both lambdas work on the same clock, so the time read after a row includes that row's cost.
    const std::size_t ran = nnds::runLeadingRows(
        c.costs.size(), std::chrono::nanoseconds(c.budget), [&](std::size_t row) { clock.run(row); },
        [&] { return clock.now(); });
    EXPECT_EQ(ran, c.ranInline);
    // The count returned has to match the rows really run, not just the expected number.
    EXPECT_EQ(clock.ran, c.ranInline);
}

// The projection is the mean cost so far times the number of rows. For {5, 5, 40, 5, 5, 5} it is
// 30 after one row and after two, then 50 / 3 * 6 = 100 after the third, over the budget of 80, so
// three rows run. In the last case it stays at 5 through four rows, and the costly fifth is
// started before its cost is known.
INSTANTIATE_TEST_SUITE_P(
    Batches, LeadingRows,
    ::testing::Values(LeadingRowsCase{{}, 100, 0},                      // nothing to run
                      LeadingRowsCase{{10, 10, 10, 10}, 40, 4},         // exactly the budget: all inline
                      LeadingRowsCase{{10, 10, 10, 10}, 39, 1},         // just over it: only the first row
                      LeadingRowsCase{{1000, 1, 1, 1}, 10, 1},          // the first row always runs
                      LeadingRowsCase{{5, 5, 40, 5, 5, 5}, 80, 3},      // a slow row tips the projection
                      LeadingRowsCase{{1, 1, 1, 1, 30}, 20, 5}));  // once on the last row, it is run

TEST(RowChunks, FromARowOnHandOutTheRestInOrder) {
    // Ten rows in chunks of 3 starting from row 2 leave 8 rows, hence three chunks, the last
    // holding just rows 8 and 9.
    nnds::RowChunks chunks(10, 3, 2);
    EXPECT_EQ(chunks.count(), 3u);
    std::vector<std::pair<std::size_t, std::size_t>> taken;
    std::size_t first, last;
    while (chunks.take(first, last)) {
        // Chunks are numbered from the starting row, so row 2 is in chunk 0, row 5 in chunk 1 and
        // row 8 in chunk 2.
        EXPECT_EQ(chunks.indexOf(first), taken.size());
        taken.emplace_back(first, last);
    }
    const std::vector<std::pair<std::size_t, std::size_t>> expected{{2, 5}, {5, 8}, {8, 10}};
    EXPECT_EQ(taken, expected);
    // Starting at the row count leaves nothing to hand out, and the first take already fails.
    nnds::RowChunks none(4, 2, 4);
    EXPECT_EQ(none.count(), 0u);
    EXPECT_FALSE(none.take(first, last));
}
