// Points made in arenas, and the leaf-order layout that moves the points only
// the index holds: nothing observable may change but where the blocks lie.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <thread>
#include <vector>

#include "gnat_test_support.hpp"
#include "index/leaf_order.hpp"
#include "persistence/index_snapshot.hpp"

namespace {

using Rows = std::vector<std::vector<double>>;

// Distances between such points do not tie, so two indexes over them agree
// on every answer (ties go by slot address, which differs between indexes).
Rows randomRows(std::mt19937& rng, std::size_t n, std::size_t dim) {
    std::uniform_real_distribution<double> coord(0.0, 6.0);
    Rows rows(n, std::vector<double>(dim));
    for (auto& row : rows)
        for (double& x : row) x = coord(rng);
    return rows;
}

std::vector<PointPtr> inArenas(const Rows& rows) {
    PointBatch made(rows.size());
    std::vector<PointPtr> out;
    for (const auto& row : rows) out.push_back(made.make(row.data(), row.data() + row.size()));
    return out;
}

std::vector<PointPtr> ownBlocks(const Rows& rows) {
    std::vector<PointPtr> out;
    for (const auto& row : rows) out.push_back(makePoint(row.data(), row.data() + row.size()));
    return out;
}

std::vector<double> coordinates(const PointPtr& p) { return {p->begin(), p->end()}; }

// Neighbouring slots in leaf order whose blocks do not follow one another.
// Laid out, only arena ends (and points that stayed) break the run.
std::size_t breaksInLeafOrder(Index& index, std::size_t dim) {
    const std::size_t bytes = 8 * (1 + std::max<std::size_t>(dim, 1));
    std::size_t breaks = 0;
    const char* last = nullptr;
    nnds::forEachSlotInLeafOrder(index, [&](PointPtr& slot) {
        const char* at = reinterpret_cast<const char*>(slot.get());
        if (last != nullptr && at != last + bytes) ++breaks;
        last = at;
    });
    return breaks;
}

// Two indexes over equal points, the same seed, and the same metric calls.
struct Twins {
    CountingMetric laidMetric, plainMetric;
    Index laid{4, 2, 6, 10, 500, false, false, 2};
    Index plain{4, 2, 6, 10, 500, false, false, 2};
    Twins() {
        laid.setSeed(3);
        plain.setSeed(3);
        laid.setDistanceFunction(laidMetric.bind());
        plain.setDistanceFunction(plainMetric.bind());
    }
    // The same queries on both: equal answers by number, equal distances,
    // equal calls.
    void expectSameAnswers(const Rows& queries) {
        for (const auto& row : queries) {
            const PointPtr q = makePoint(row.data(), row.data() + row.size());
            for (int kind = 0; kind < 2; ++kind) {
                std::vector<PointPtr> a, b;
                std::vector<double> da, db;
                if (kind == 0) {
                    laid.nearestK(q, 7, a, da);
                    plain.nearestK(q, 7, b, db);
                } else {
                    laid.nearestR(q, 1.5, a, da);
                    plain.nearestR(q, 1.5, b, db);
                }
                ASSERT_EQ(da, db);
                ASSERT_EQ(a.size(), b.size());
                for (std::size_t i = 0; i < a.size(); ++i)
                    ASSERT_EQ(laid.pointNumbers.numberOf(a[i]), plain.pointNumbers.numberOf(b[i]));
            }
            ASSERT_EQ(laidMetric.calls, plainMetric.calls);
        }
    }
};

}  // namespace

// Arena points grow, shrink, and are let go in any order from several threads;
// long points and small batches get blocks of their own. The sanitizers see
// any block freed early or never.
TEST(PointBatch, PointsBehaveAsOwnBlocksAndFreeTheirArenasFromAnyThread) {
    std::mt19937 rng(5);
    for (std::size_t rows : {1u, 63u, 64u, 3000u}) {
        PointBatch made(rows);
        std::vector<PointPtr> points;
        std::vector<std::vector<double>> want;
        for (std::size_t i = 0; i < rows; ++i) {
            const std::size_t n = i % 97 == 5 ? 700 : i % 5;
            std::vector<double> row(n);
            for (double& x : row) x = static_cast<double>(rng() % 100);
            points.push_back(made.make(row.data(), row.data() + n));
            want.push_back(row);
        }
        for (std::size_t i = 0; i < rows; i += 7) {
            points[i]->push_back(1.5);
            want[i].push_back(1.5);
        }
        for (std::size_t i = 3; i < rows; i += 11) {
            points[i]->clear();
            want[i].clear();
        }
        for (std::size_t i = 0; i < rows; ++i) ASSERT_EQ(coordinates(points[i]), want[i]) << rows << " " << i;
        std::shuffle(points.begin(), points.end(), rng);
        std::vector<std::thread> threads;
        for (std::size_t t = 0; t < 4; ++t)
            threads.emplace_back([&points, t] {
                for (std::size_t i = t; i < points.size(); i += 4) points[i].reset();
            });
        for (auto& thread : threads) thread.join();
    }
}

// A bulk build laid out against its twin left as made: same tree, answers,
// calls, numbers, through queries, removals and further adds. The handles
// still name their points, and the leaves are runs of adjacent blocks.
TEST(LeafOrder, ABulkBuildLaidOutBehavesAsItsTwin) {
    for (std::size_t dim : {1u, 3u, 8u}) {
        std::mt19937 rng(static_cast<unsigned>(dim) + 1);
        const Rows rows = randomRows(rng, 1500, dim);
        Twins twins;
        std::vector<PointPtr> handles = inArenas(rows);
        twins.laid.add(handles);
        twins.plain.add(ownBlocks(rows));
        const std::size_t before = breaksInLeafOrder(twins.laid, dim);
        nnds::layOutInLeafOrder(twins.laid, &handles);
        const std::size_t after = breaksInLeafOrder(twins.laid, dim);
        // One break an arena at most (a 16 KiB arena holds 227 points at d = 8).
        EXPECT_LE(after, rows.size() * 8 * (dim + 1) / 16000 + 1) << "dim " << dim << ", before " << before;
        EXPECT_EQ(dumpTree(twins.laid), dumpTree(twins.plain)) << "dim " << dim;
        EXPECT_EQ(checkTree(twins.laid), "");
        for (std::size_t i = 0; i < handles.size(); ++i) {
            ASSERT_EQ(twins.laid.pointNumbers.numberOf(handles[i]), i);
            ASSERT_EQ(coordinates(handles[i]), rows[i]);
        }
        twins.expectSameAnswers(randomRows(rng, 40, dim));
        for (std::size_t i = 0; i < handles.size(); i += 13) {
            ASSERT_TRUE(twins.laid.remove(handles[i]));
            ASSERT_TRUE(twins.plain.remove(twins.plain.pointNumbers.pointOf(static_cast<unsigned>(i))));
        }
        for (const auto& row : randomRows(rng, 300, dim)) {
            twins.laid.add(makePoint(row.data(), row.data() + row.size()));
            twins.plain.add(makePoint(row.data(), row.data() + row.size()));
        }
        twins.expectSameAnswers(randomRows(rng, 40, dim));
        EXPECT_EQ(dumpTree(twins.laid), dumpTree(twins.plain)) << "dim " << dim;
    }
}

// An interrupt while the layout looks the points over (at its first, a
// middle or its last check) leaves every point in its block, the handles
// naming them; the next layout then moves them.
struct LayoutInterrupted {};
int checksBeforeInterrupt = 0;
void interruptWhenDue() {
    if (--checksBeforeInterrupt == 0) throw LayoutInterrupted{};
}

TEST(LeafOrder, AnInterruptedLayoutMovesNothing) {
    std::mt19937 rng(4);
    const Rows rows = randomRows(rng, 9000, 3);
    // 9,000 table pairs and as many tree slots: four checks in all.
    for (int due : {1, 2, 4}) {
        Twins twins;
        std::vector<PointPtr> handles = inArenas(rows);
        twins.laid.add(handles);
        std::vector<const Point*> blocks;
        for (const PointPtr& h : handles) blocks.push_back(h.get());
        const std::size_t before = breaksInLeafOrder(twins.laid, 3);
        twins.laid.checkInterrupt = interruptWhenDue;
        checksBeforeInterrupt = due;
        EXPECT_THROW(nnds::layOutInLeafOrder(twins.laid, &handles), LayoutInterrupted) << due;
        for (std::size_t i = 0; i < handles.size(); ++i) {
            ASSERT_EQ(handles[i].get(), blocks[i]) << due;
            ASSERT_EQ(twins.laid.pointNumbers.numberOf(handles[i]), i);
        }
        EXPECT_EQ(breaksInLeafOrder(twins.laid, 3), before);
        EXPECT_EQ(checkTree(twins.laid), "");
        twins.laid.checkInterrupt = [] {};
        nnds::layOutInLeafOrder(twins.laid, &handles);
        EXPECT_LT(breaksInLeafOrder(twins.laid, 3), before);
        for (std::size_t i = 0; i < handles.size(); ++i) ASSERT_EQ(coordinates(handles[i]), rows[i]);
    }
}

// Points someone else holds keep their blocks, and the others move around
// them; a batch holding one point twice (its pairs in the table are then not
// the batch's) is left as it was. Every holder still names its point.
TEST(LeafOrder, PointsHeldElsewhereStayWhereTheyAre) {
    for (bool twice : {false, true}) {
        std::mt19937 rng(9);
        Rows rows = randomRows(rng, 800, 4);
        if (twice) rows[11] = rows[10];
        Twins twins;
        std::vector<PointPtr> handles = inArenas(rows);
        std::vector<PointPtr> plainPoints = ownBlocks(rows);
        if (twice) {
            handles[11] = handles[10];
            plainPoints[11] = plainPoints[10];
        }
        const std::vector<PointPtr> kept{handles[0], handles[3], handles[400], handles[799]};
        std::vector<const Point*> where;
        for (const PointPtr& p : kept) where.push_back(p.get());
        twins.laid.add(handles);
        twins.plain.add(plainPoints);
        nnds::layOutInLeafOrder(twins.laid, &handles);
        for (std::size_t i = 0; i < kept.size(); ++i) EXPECT_EQ(kept[i].get(), where[i]);
        EXPECT_EQ(handles[3], kept[1]);
        if (!twice) {
            EXPECT_LE(breaksInLeafOrder(twins.laid, 4), 800 * 40 / 16000 + 1 + 2 * kept.size());
        }
        EXPECT_EQ(dumpTree(twins.laid), dumpTree(twins.plain));
        for (std::size_t i = 0; i < handles.size(); ++i) {
            if (twice && i == 10) continue;  // its number went to the second copy
            ASSERT_EQ(twins.laid.pointNumbers.numberOf(handles[i]), i);
            ASSERT_EQ(coordinates(handles[i]), rows[i]);
        }
        twins.expectSameAnswers(randomRows(rng, 30, 4));
    }
}

// A restored copy reads its points in the order of their numbers and lays
// them out before anyone sees them, the removed points its table still
// numbers out of the way: the copy keeps the tree, the removed marks, the
// answers and the calls of the original, whatever its mode.
TEST(LeafOrder, ARestoredCopyIsLaidOutAndAnswersAsTheOriginal) {
    for (bool incremental : {false, true}) {
        std::mt19937 rng(incremental ? 21 : 20);
        const Rows rows = randomRows(rng, 1200, 8);
        Twins twins;
        twins.plain.incrementalRemoval = incremental;
        std::vector<PointPtr> points = ownBlocks(rows);
        twins.plain.add(points);
        for (std::size_t i = 0; i < points.size(); i += 17) ASSERT_TRUE(twins.plain.remove(points[i]));
        points.clear();
        nnds::restoreSnapshot(twins.laid, nnds::takeSnapshot(twins.plain));
        twins.laidMetric.calls = twins.plainMetric.calls;
        EXPECT_EQ(dumpTree(twins.laid), dumpTree(twins.plain));
        EXPECT_EQ(twins.laid.removed.size(), twins.plain.removed.size());
        // Under incremental removal a restored point gets a block of its own,
        // which its removal gives back.
        if (!incremental) {
            EXPECT_LE(breaksInLeafOrder(twins.laid, 8), rows.size() * 72 / 16000 + 1);
        }
        twins.expectSameAnswers(randomRows(rng, 30, 8));
    }
}
