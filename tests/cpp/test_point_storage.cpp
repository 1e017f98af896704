#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <random>
#include <unordered_map>
#include <vector>

#include "index/entry_locator.hpp"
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
// erasures dense enough that deletions shift long probe runs, null included:
// numbers within one page, and numbers spread over many pages, most of them
// sparse enough to go to the map and come back to pages made again.
class PointTableModel : public ::testing::TestWithParam<unsigned> {};

TEST_P(PointTableModel, MatchesAModelOfThePairing) {
    const unsigned range = GetParam();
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
            const unsigned n = rng() % range + (rng() % 50 == 0 ? 4000000000u : 0u);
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
        for (unsigned n = 0; n < range; ++n) {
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

INSTANTIATE_TEST_SUITE_P(NumberRanges, PointTableModel, ::testing::Values(400u, 30000u));

// A sliding window: numbers grow without bound, the oldest leave, one in 700
// stays for good, and the last number there is comes and goes. The room kept
// follows the live numbers (a page for the window's ends, the map for the
// stragglers), and the pairing holds throughout, also in a table restored
// from it all at once in another order.
TEST(PointTable, SlidingWindowKeepsRoomForTheLiveNumbersOnly) {
    nnds::PointTable<PointPtr> table;
    std::deque<std::pair<PointPtr, unsigned>> window;
    std::vector<std::pair<PointPtr, unsigned>> kept;
    const auto agrees = [&](const nnds::PointTable<PointPtr>& t) {
        ASSERT_EQ(t.size(), window.size() + kept.size());
        for (const auto& [p, n] : kept) ASSERT_TRUE(t.pointOf(n) == p && t.numberOf(p) == n);
        for (const auto& [p, n] : window) ASSERT_TRUE(t.pointOf(n) == p && t.numberOf(p) == n);
    };
    const unsigned last = 0xFFFFFFFFu;
    PointPtr atLast = makePoint(std::size_t{1});
    for (unsigned n = 0; n < 200000; ++n) {
        PointPtr p = makePoint(std::size_t{1});
        table.assign(p, n);
        window.emplace_back(p, n);
        if (window.size() > 3000) {
            auto [old, number] = window.front();
            window.pop_front();
            if (number % 700 == 0) kept.emplace_back(old, number);
            else ASSERT_TRUE(table.erase(old));
        }
        if (n % 5000 == 0) {
            if (table.holdsNumber(last)) {
                ASSERT_TRUE(table.erase(atLast));
            } else {
                table.assign(atLast, last);
                ASSERT_EQ(table.numberOf(atLast), last);
                ASSERT_TRUE(table.erase(atLast));
            }
            agrees(table);
            // The pages the window spans, and a few pairs' room a number for
            // the map and the point table.
            EXPECT_LE(table.capacity(), 4 * nnds::PointTable<PointPtr>::kPagePairs + 4 * table.size())
                << "at " << n;
        }
    }
    std::vector<std::pair<PointPtr, unsigned>> all(kept);
    all.insert(all.end(), window.begin(), window.end());
    std::shuffle(all.begin(), all.end(), std::mt19937(2));
    nnds::PointTable<PointPtr> restored;
    restored.assignDistinct(
        all.size(), [&](std::size_t i) -> const PointPtr& { return all[i].first; },
        [&](std::size_t i) { return all[i].second; });
    agrees(restored);
    EXPECT_TRUE(restored == table);
    EXPECT_LE(restored.capacity(), table.capacity() + nnds::PointTable<PointPtr>::kPagePairs);
}

// Filled to thousands of points and emptied to a few, three times over: the
// room must follow the points down, and every pairing survive each shrink.
TEST(PointTable, GivesBackRoomWhenMostlyEmptyAndKeepsThePairing) {
    std::vector<PointPtr> points;
    for (int i = 0; i < 3000; ++i) points.push_back(makePoint(std::size_t{1}));
    nnds::PointTable<PointPtr> table;
    std::mt19937 rng(3);
    unsigned next = 0;
    std::unordered_map<Point*, unsigned> numberOf;
    const auto agrees = [&] {
        ASSERT_EQ(table.size(), numberOf.size());
        for (const PointPtr& q : points) {
            const auto it = numberOf.find(q.get());
            const unsigned* n = table.find(q);
            ASSERT_EQ(n != nullptr, it != numberOf.end());
            if (n == nullptr) continue;
            ASSERT_EQ(*n, it->second);
            ASSERT_EQ(table.pointOf(*n), q);
        }
    };
    for (int round = 0; round < 3; ++round) {
        for (const PointPtr& p : points) {
            table.assign(p, next);
            numberOf[p.get()] = next++;
        }
        const std::size_t full = table.capacity();
        std::vector<PointPtr> order(points);
        std::shuffle(order.begin(), order.end(), rng);
        for (std::size_t i = 0; i + 5 < order.size(); ++i) {
            ASSERT_TRUE(table.erase(order[i]));
            numberOf.erase(order[i].get());
            if (i % 251 == 0) agrees();
        }
        agrees();
        // The page new numbers go to stays while it holds any.
        EXPECT_LE(table.capacity(), full / 64 + nnds::PointTable<PointPtr>::kPagePairs) << "round " << round;
    }
}

namespace {

// A key whose hash sends every key to one of three homes, so that equal and
// unequal keys share long probe runs. Under the locator's Fibonacci hashing
// the homes are, at every table size, the last slot (the run wraps round the
// end of the array), the first slot (the wrapped run meets it) and the middle.
struct Crowded {
    int k = 0;
    bool operator==(const Crowded& o) const { return k == o.k; }
};

}  // namespace

template <>
struct std::hash<Crowded> {
    std::size_t operator()(const Crowded& c) const noexcept {
        static constexpr std::uint64_t kHomes[] = {0x0e217c1e66c88cc3ull, 0, 0x8000000000000000ull};
        return static_cast<std::size_t>(kHomes[c.k % 3]);
    }
};

// The locator against a model keeping each key's holders newest first,
// through insertions (repeated keys included), removals of the first holder
// and moves of one holder, in a table that grows under them.
TEST(EntryLocator, KeepsEachKeysHoldersNewestFirst) {
    std::mt19937 rng(11);
    int holders[64];
    std::unordered_map<int, std::vector<int*>> model;  // newest first
    nnds::EntryLocator<Crowded, int*> locator;
    std::size_t count = 0;
    for (int step = 0; step < 6000; ++step) {
        const int k = static_cast<int>(rng() % 40);
        std::vector<int*>& held = model[k];
        const unsigned o = rng() % 10;
        if (o < 5) {
            int* h = &holders[rng() % 64];
            locator.insert(Crowded{k}, h);
            held.insert(held.begin(), h);
            ++count;
        } else if (o < 8) {
            int* taken = locator.takeFirst(Crowded{k});
            ASSERT_EQ(taken, held.empty() ? nullptr : held.front()) << "step " << step;
            if (!held.empty()) {
                held.erase(held.begin());
                --count;
            }
        } else {
            int* from = &holders[rng() % 64];
            int* to = &holders[rng() % 64];
            const auto it = std::find(held.begin(), held.end(), from);
            ASSERT_EQ(locator.replace(Crowded{k}, from, to), it != held.end());
            if (it != held.end()) *it = to;
        }
        ASSERT_EQ(locator.size(), count);
        if (step % 53 != 0) continue;
        for (auto& [key, list] : model) {
            ASSERT_EQ(locator.contains(Crowded{key}), !list.empty());
            ASSERT_EQ(locator.first(Crowded{key}), list.empty() ? nullptr : list.front());
        }
    }
    // Draining shows every holder of every key in order.
    for (auto& [key, list] : model) {
        for (int* h : list) ASSERT_EQ(locator.takeFirst(Crowded{key}), h);
        ASSERT_FALSE(locator.contains(Crowded{key}));
    }
    EXPECT_TRUE(locator.empty());
    locator.clear();
    EXPECT_EQ(locator.capacity(), 0u);
    EXPECT_EQ(locator.takeFirst(Crowded{1}), nullptr);
}
