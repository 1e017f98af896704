#include <gtest/gtest.h>

#include <random>
#include <unordered_map>
#include <vector>

#include "index/point.hpp"
#include "index/point_table.hpp"

namespace {

std::vector<double> coordinates(const Point& p) { return {p.begin(), p.end()}; }

}  // namespace

// A point made with n coordinates keeps them inline; growing moves them to a
// heap buffer and growing further reallocates it. Every step must keep the
// values, and clear must leave a point that grows again from empty.
TEST(Point, GrowsAndShrinksFromEveryStartingSize) {
    for (std::size_t start : {0u, 1u, 3u, 8u}) {
        std::vector<double> want;
        for (std::size_t i = 0; i < start; ++i) want.push_back(0.5 + static_cast<double>(i));
        PointPtr p = makePoint(want.data(), want.data() + want.size());
        ASSERT_EQ(coordinates(*p), want) << "start " << start;
        for (int round = 0; round < 2; ++round) {
            for (int i = 0; i < 40; ++i) {
                p->push_back(i * 1.25);
                want.push_back(i * 1.25);
                ASSERT_EQ(coordinates(*p), want) << "start " << start << " round " << round << " step " << i;
            }
            p->clear();
            want.clear();
            EXPECT_TRUE(p->empty());
        }
    }
}

TEST(Point, HandlesCountReferencesAndKeepIdentity) {
    const double xs[] = {1, 2};
    PointPtr a = makePoint(xs, xs + 2);
    PointPtr b = makePoint(xs, xs + 2);
    EXPECT_NE(a, b);
    EXPECT_EQ(*a, *b);
    PointPtr c = a;
    PointPtr moved = std::move(c);
    EXPECT_EQ(c, nullptr);
    EXPECT_EQ(moved, a);
    // A handle rebuilt from the bare point (as the Python binding does) shares it.
    PointPtr again(a.get());
    a.reset();
    moved.reset();
    again->push_back(3);
    EXPECT_EQ(coordinates(*again), (std::vector<double>{1, 2, 3}));
}

// The table against a plain model of its pairing, through random binds and
// erasures dense enough that deletions shift long probe runs, null included.
TEST(PointTable, MatchesAModelOfThePairing) {
    std::mt19937 rng(7);
    std::vector<PointPtr> points{PointPtr()};
    for (int i = 0; i < 300; ++i) points.push_back(makePoint(std::size_t{1}));
    nnds::PointTable<PointPtr> table;
    std::unordered_map<Point*, unsigned> numberOf;
    std::unordered_map<unsigned, Point*> pointOf;
    auto drop = [&](Point* p) {
        auto it = numberOf.find(p);
        if (it == numberOf.end()) return;
        pointOf.erase(it->second);
        numberOf.erase(it);
    };
    for (int step = 0; step < 20000; ++step) {
        const PointPtr& p = points[rng() % points.size()];
        if (rng() % 3 == 0) {
            EXPECT_EQ(table.erase(p), numberOf.count(p.get()) == 1);
            drop(p.get());
        } else {
            const unsigned n = rng() % 400 + (rng() % 50 == 0 ? 4000000000u : 0u);
            table.assign(p, n);
            drop(p.get());
            if (pointOf.count(n)) drop(pointOf[n]);
            numberOf[p.get()] = n;
            pointOf[n] = p.get();
        }
        ASSERT_EQ(table.size(), numberOf.size());
        if (step % 97 != 0) continue;
        for (const PointPtr& q : points) {
            const auto it = numberOf.find(q.get());
            const unsigned* n = table.find(q);
            ASSERT_EQ(n != nullptr, it != numberOf.end());
            if (n != nullptr) {
                ASSERT_EQ(*n, it->second);
            }
        }
        for (unsigned n = 0; n < 400; ++n) {
            const auto it = pointOf.find(n);
            ASSERT_EQ(table.pointOf(n).get(), it == pointOf.end() ? nullptr : it->second);
            ASSERT_EQ(table.holdsNumber(n), it != pointOf.end());
        }
        std::size_t seen = 0;
        for (const auto& [q, n] : table) {
            ASSERT_EQ(numberOf.at(q.get()), n);
            ++seen;
        }
        ASSERT_EQ(seen, numberOf.size());
    }
    nnds::PointTable<PointPtr> copy;
    for (const auto& [q, n] : table) copy.assign(q, n);
    EXPECT_TRUE(copy == table);
    copy.erase(table.begin()->first);
    EXPECT_TRUE(copy != table);
    EXPECT_THROW(copy.numberOf(table.begin()->first), std::out_of_range);
}
