/*
 * Compares the index's nearest, k-nearest and radius answers with ones worked out without it.
 * Random scripts keep lists of live and removed handles beside the index and measure the live ones
 * by brute force at each query step. Hand-built cases then settle rules that random data may miss:
 * ties, equal or repeated handles, empty input and the number of metric calls. Last, SearchModel
 * walks the index's own tree and predicts the sequence of metric calls; it advances a copy of the
 * offset and has to run before the query, which moves the index's own.
 */
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <limits>
#include <map>
#include <queue>
#include <random>
#include <set>
#include <tuple>

#include "gnat_test_support.hpp"

namespace {

// The values go to Index's constructor in this order, `leaf` being the points a leaf may hold and
// `cache` the removals that may stay pending; kScriptParams fills them by position.
struct Params {
    unsigned degree, minDegree, maxDegree, leaf, cache;
    bool rebalancing;
};

// Runs a random script of single adds, bulk adds, removals (live, already
// removed and foreign handles), metric changes and queries, comparing every
// answer with brute force over the points that should be live.
void runRandomScript(const Params& prm, unsigned seed, int steps) {
    std::mt19937 rng(seed);
    CountingMetric metric;
    Index index(prm.degree, prm.minDegree, prm.maxDegree, prm.leaf, prm.cache, prm.rebalancing);
    index.setSeed(seed);
    index.setDistanceFunction(metric.bind());
    // Both settings follow from the seed: seed 1 gives 2 dimensions and a grid argument of 19,
    // seed 5 gives 3 and 10.
    const int dim = 1 + seed % 3;
    const int grid = 10 + 9 * (seed % 5);

    std::vector<PointPtr> live;
    std::vector<PointPtr> gone;
    std::map<const void*, unsigned> numbers;
    std::uniform_int_distribution<int> pick(0, 99);
    auto remember = [&](const PointPtr& p) { numbers[p.get()] = index.pointNumbers.numberOf(p); };

    for (int step = 0; step < steps; ++step) {
        // Out of 100 draws, 35 add one point, 5 add a batch, 18 remove a live point, 3 retry a
        // removed one, 2 try foreign handles, 1 rebinds the metric, 18 ask for k neighbours and 18
        // for a radius. When `live` is empty, a draw of 40 to 57 falls through to the retry
        // branch, or to the foreign one if `gone` is empty too.
        const int op = pick(rng);
        if (op < 35) {
            auto p = randomPoint(rng, dim, grid);
            index.add(p);
            live.push_back(p);
            remember(p);
        } else if (op < 40) {
            std::vector<PointPtr> batch;
            const int n = pick(rng) % 40;
            for (int i = 0; i < n; ++i) batch.push_back(randomPoint(rng, dim, grid));
            // A bulk add numbers its points in batch order from the next free index, so entry i
            // must get `before` + i. The batch may be empty, since n can be 0.
            const auto before = index.nextDataIndex;
            index.add(batch);
            for (std::size_t i = 0; i < batch.size(); ++i) {
                EXPECT_EQ(index.pointNumbers.numberOf(batch[i]), before + i);
                live.push_back(batch[i]);
                remember(batch[i]);
            }
        } else if (op < 58 && !live.empty()) {
            const std::size_t i = rng() % live.size();
            ASSERT_TRUE(index.remove(live[i]));
            // The handle is saved before the erase, which moves another point into position i.
            gone.push_back(live[i]);
            live.erase(live.begin() + i);
        } else if (op < 61 && !gone.empty()) {
            EXPECT_FALSE(index.remove(gone[rng() % gone.size()]));
        } else if (op < 63) {
            EXPECT_FALSE(index.remove(randomPoint(rng, dim, grid)));  // equal coordinates are not enough
            EXPECT_FALSE(index.remove(PointPtr()));
        } else if (op < 64) {
            // It is the same metric bound again, so the brute-force distances still apply to
            // whatever the index does on the change.
            index.setDistanceFunction(metric.bind());
        } else if (op < 82) {
            auto q = pick(rng) < 20 && !live.empty() ? live[rng() % live.size()] : randomPoint(rng, dim, grid);
            // k runs from 0 to 11, so a query may ask for nothing or for more points than are
            // live; `want` is cut to the smaller count.
            const std::size_t k = pick(rng) % 12;
            std::vector<PointPtr> out;
            index.nearestK(q, k, out);
            auto want = sortedDistances(q, live);
            want.resize(std::min<std::size_t>(k, want.size()));
            // Distances are compared rather than handles, because points tied at the last place
            // may be chosen either way.
            ASSERT_EQ(distancesInOrder(q, out), want) << "seed " << seed << " step " << step;
            std::set<const void*> seen;
            for (const auto& p : out) {
                EXPECT_TRUE(seen.insert(p.get()).second);
                EXPECT_EQ(index.pointNumbers.numberOf(p), numbers.at(p.get()));
            }
            std::vector<double> distances;
            index.nearestK(q, k, out, distances);
            EXPECT_EQ(distances, want) << "seed " << seed << " step " << step;
            EXPECT_EQ(distancesInOrder(q, out), distances);
            if (k >= 1 && !live.empty()) {
                PointPtr best = index.nearest(q);
                EXPECT_EQ(CountingMetric::euclidean(*q, *best), want[0]);
            }
        } else {
            auto q = randomPoint(rng, dim, grid);
            // Radii run from 0.0 to 3.9 in steps of 0.1, and a point at exactly r belongs to the
            // answer.
            const double r = (pick(rng) % 40) / 10.0;
            std::vector<PointPtr> out;
            index.nearestR(q, r, out);
            std::vector<PointPtr> want;
            for (const auto& p : live)
                if (CountingMetric::euclidean(*q, *p) <= r) want.push_back(p);
            ASSERT_EQ(out.size(), want.size()) << "seed " << seed << " step " << step;
            EXPECT_EQ(distancesInOrder(q, out), sortedDistances(q, want));
            // A radius leaves no choice between ties, so the handles themselves must match, not
            // just their distances.
            std::set<const void*> a, b;
            for (const auto& p : out) a.insert(p.get());
            for (const auto& p : want) b.insert(p.get());
            EXPECT_EQ(a, b);
            std::vector<double> distances;
            index.nearestR(q, r, out, distances);
            EXPECT_EQ(distances, sortedDistances(q, want)) << "seed " << seed << " step " << step;
            EXPECT_EQ(distancesInOrder(q, out), distances);
        }
        ASSERT_EQ(index.size(), live.size());
        if (step % 100 == 0) {
            ASSERT_EQ(checkTree(index), "") << "seed " << seed << " step " << step;
        }
    }
    std::vector<PointPtr> listed;
    index.list(listed);
    std::set<const void*> a, b;
    for (const auto& p : listed) a.insert(p.get());
    for (const auto& p : live) b.insert(p.get());
    EXPECT_EQ(a, b);
    EXPECT_EQ(checkTree(index), "");
}

const Params kScriptParams[] = {
    {8, 4, 12, 50, 500, false},  // the defaults
    {2, 1, 3, 2, 3, true},       // tiny leaves: many splits and growth rebuilds
    {3, 2, 5, 4, 0, false},      // every removal rebuilds
    {4, 0, 6, 3, 1000, true},    // minDegree 0: child degrees fall back to 1
    {10, 10, 10, 2, 50, false},  // leaves outgrow their reserved room with marks pending
    {5, 1, 40, 8, 7, true},
};

// One test per (parameters, seed), so that CTest can spread them.
class RandomScripts : public ::testing::TestWithParam<std::tuple<std::size_t, unsigned>> {};

TEST_P(RandomScripts, AnswersEqualBruteForce) {
    const auto [params, seed] = GetParam();
    runRandomScript(kScriptParams[params], seed, 500);
}

// Range leaves out its end, so the seeds are 1 to 8; with six parameter sets that makes 48 tests,
// and a new row in kScriptParams adds eight more.
INSTANTIATE_TEST_SUITE_P(ParamsAndSeeds, RandomScripts,
                         ::testing::Combine(::testing::Range<std::size_t>(0, std::size(kScriptParams)),
                                            ::testing::Range(1u, 9u)));

}  // namespace

TEST(Search, EmptyIndexAndZeroK) {
    CountingMetric metric;
    Index index;
    index.setDistanceFunction(metric.bind());
    // The vector starts with a point in it, so finding it empty shows that a query without answers
    // clears its output.
    std::vector<PointPtr> out{makePoint({1})};
    EXPECT_EQ(index.nearest(makePoint({1})), nullptr);
    index.nearestK(makePoint({1}), 3, out);
    EXPECT_TRUE(out.empty());
    index.nearestR(makePoint({1}), 10, out);
    EXPECT_TRUE(out.empty());
    EXPECT_FALSE(index.remove(makePoint({1})));
    for (int i = 0; i < 100; ++i) index.add(makePoint({double(i)}));
    // Asking for 0 neighbours or removing an empty handle must cost no metric call. The offset is
    // still 0 at the end, so neither the adds nor these calls may advance the rotating start.
    const auto calls = metric.calls;
    index.nearestK(makePoint({1}), 0, out);
    EXPECT_FALSE(index.remove(PointPtr()));
    EXPECT_EQ(metric.calls, calls);
    EXPECT_EQ(index.offset, 0u);
}

TEST(Search, OnePointIndexCostsOneCall) {
    CountingMetric metric;
    Index index;
    index.setDistanceFunction(metric.bind());
    auto p = makePoint({3, 4});
    index.add(p);
    std::vector<PointPtr> out;
    // The point lies at distance 5: a radius of 4.9 misses it and 5 takes it. Two calls in total
    // means one for each query and none for the add.
    index.nearestR(makePoint({0, 0}), 4.9, out);
    EXPECT_TRUE(out.empty());
    index.nearestR(makePoint({0, 0}), 5, out);
    EXPECT_EQ(out, std::vector<PointPtr>{p});
    EXPECT_EQ(metric.calls, 2u);
}

TEST(Search, RemovedPointsAreNeverMeasured) {
    CountingMetric metric;
    std::vector<PointPtr> pts;
    for (int i = 0; i < 10; ++i) pts.push_back(makePoint({double(i)}));
    bool watching = false;
    Index index;
    // The second argument is the stored point. The flag stays off while the index is built and the
    // removal is made, when measuring pts[5] is allowed.
    index.setDistanceFunction([&](const PointPtr& a, const PointPtr& b) {
        EXPECT_FALSE(watching && b == pts[5]);
        return metric(a, b);
    });
    index.add(pts);
    ASSERT_TRUE(index.remove(pts[5]));  // a leaf entry: only marked
    ASSERT_EQ(index.removed.size(), 1u);
    watching = true;
    std::vector<PointPtr> out;
    index.nearestK(makePoint({5}), 10, out);
    EXPECT_EQ(out.size(), 9u);
    index.nearestR(makePoint({5}), 100, out);
    EXPECT_EQ(out.size(), 9u);
    index.list(out);
    EXPECT_EQ(out.size(), 9u);
}

// With k = 1 a stored handle finds its own entry even when another entry
// lies at distance 0 in front of it.
TEST(Search, SameObjectWinsAmongZeroDistances) {
    CountingMetric metric;
    Index index;
    index.setDistanceFunction(metric.bind());
    auto a = makePoint({1, 1});
    auto b = makePoint({1, 1});
    // Both points lie at distance 0 from either query. `a` is stored first, so nearest(b) returns
    // `b` only if the query's own handle may displace an equal distance; nearest(a) shows that `b`
    // gets no such right.
    index.add(a);
    index.add(b);
    EXPECT_EQ(index.nearest(b), b);
    EXPECT_EQ(index.nearest(a), a);
    EXPECT_TRUE(index.remove(b));
    EXPECT_FALSE(index.remove(b));
    EXPECT_EQ(index.size(), 1u);
    EXPECT_EQ(index.nearest(makePoint({1, 1})), a);
}

TEST(Search, SameObjectStoredTwiceRemovesTwice) {
    CountingMetric metric;
    Index index;
    index.setDistanceFunction(metric.bind());
    auto a = makePoint({2});
    index.add(makePoint({0}));
    index.add(a);
    index.add(a);
    EXPECT_TRUE(index.remove(a));
    EXPECT_TRUE(index.remove(a));
    EXPECT_FALSE(index.remove(a));
    EXPECT_EQ(index.size(), 1u);
}

// Answers carry the number their slot holds; a handle stored again takes a
// new number for all of its slots, as the table pairs them, so every answer
// naming it gives the latest, before and after the rebuild that renumbers
// the slots themselves.
TEST(Search, AnswersNameAHandleStoredAgainByItsLatestNumber) {
    // One by one, the batch takes 0 to 8, `a` takes 9, the point at 5 takes 10 and `a` again 11,
    // so 9 must be free afterwards. In bulk, `a` stands at positions 4 and 10 of eleven, so 4 must
    // be free.
    struct Case {
        const char* name;
        bool incremental;
        bool bulk;
    };
    for (const Case& c : {Case{"one by one", false, false}, Case{"one by one, incremental", true, false},
                          Case{"a batch naming it twice", false, true}}) {
        SCOPED_TRACE(c.name);
        CountingMetric metric;
        Index index(2, 1, 3, 3, 500, false, c.incremental);
        index.setDistanceFunction(metric.bind());
        auto a = makePoint({2});
        std::vector<PointPtr> batch;
        for (int i = 0; i < 9; ++i) batch.push_back(makePoint({double(i * 3)}));
        if (c.bulk) {
            batch.insert(batch.begin() + 4, a);
            batch.push_back(a);
            index.add(batch);
        } else {
            index.add(batch);
            index.add(a);
            index.add(makePoint({5}));
            index.add(a);
        }
        const unsigned int latest = index.pointNumbers.numberOf(a);
        EXPECT_FALSE(index.pointNumbers.holdsNumber(c.bulk ? 4u : 9u));
        const auto expectAnswersNamedByTheTable = [&] {
            ASSERT_EQ(checkTree(index), "");
            std::vector<PointPtr> out;
            std::vector<std::uint32_t> numbers;
            // Asking for as many neighbours as there are entries names each slot. `a` lies at
            // distance 0 in two slots and the next point, 3, at distance 1, so the first two
            // numbers belong to `a`.
            index.nearestK(makePoint({2}), index.size(), Index::Answers{out, nullptr, &numbers});
            ASSERT_EQ(out.size(), index.size());
            for (std::size_t i = 0; i < out.size(); ++i) EXPECT_EQ(numbers[i], index.pointNumbers.numberOf(out[i]));
            EXPECT_EQ(numbers[0], latest);
            EXPECT_EQ(numbers[1], latest);
            index.nearestR(makePoint({2}), 100, Index::Answers{out, nullptr, &numbers});
            for (std::size_t i = 0; i < out.size(); ++i) EXPECT_EQ(numbers[i], index.pointNumbers.numberOf(out[i]));
            std::uint32_t nearest = 0;
            EXPECT_EQ(index.nearest(makePoint({2}), &nearest), a);
            EXPECT_EQ(nearest, latest);
        };
        expectAnswersNamedByTheTable();
        index.rebuild();
        EXPECT_FALSE(index.slotNumbersStale());
        expectAnswersNamedByTheTable();
    }
}

TEST(Search, TiesKeepTheEntryAlreadyHeld) {
    CountingMetric metric;
    Index index;
    index.setDistanceFunction(metric.bind());
    std::vector<PointPtr> pts{makePoint({0}), makePoint({-1}), makePoint({1})};
    index.add(pts);
    // Root pivot 0, then -1 fills the heap; 1 ties with it and is rejected.
    std::vector<PointPtr> out;
    index.nearestK(makePoint({0}), 2, out);
    EXPECT_EQ(out, (std::vector<PointPtr>{pts[0], pts[1]}));
}

// Computed distances can break the triangle inequality by a rounding error:
// here the pruning bounds put (2, -3), at exactly the radius from the origin,
// just out of reach along some paths. The rotating start takes a different
// path on each call, and every one must find it. (Found by a search over
// small integer data sets.)
TEST(Search, RadiusKeepsAPointOnTheBoundaryWhateverThePath) {
    Index index(2, 2, 4, 1, 500, false);
    index.setSeed(8688);
    index.setDistanceFunction([](const PointPtr& a, const PointPtr& b) { return CountingMetric::euclidean(*a, *b); });
    const std::vector<PointPtr> points{makePoint({0, -6}), makePoint({-4, 6}), makePoint({-1, -6}), makePoint({2, -3})};
    index.add(points);
    const PointPtr q = makePoint({0, 0});
    // The radius comes from the same function as the metric, so it equals the measured distance
    // bit for bit. The other points lie at 6 or more, which leaves points[3] as the sole answer.
    const double r = CountingMetric::euclidean(*q, *points[3]);
    for (int call = 0; call < 8; ++call) {
        std::vector<PointPtr> out;
        index.nearestR(q, r, out);
        EXPECT_EQ(out, std::vector<PointPtr>{points[3]}) << "call " << call;
    }
}

namespace {

// A plain model of the best-first search: the queue compares nodes by
// distance minus radiusMax read from the nodes themselves, each query
// advances its own copy of the offset, and every call is recorded by the
// stored point it measures. `k` = 0 runs the radius search.
struct SearchModel {
    // The tree is read through this reference while run() works, so the index must not change
    // between filling the model and running it.
    const Index& index;
    const PointPtr& q;
    std::size_t k;
    double radius;
    std::size_t offset;
    std::vector<const void*> calls;
    // A heap with the farthest held entry on top. Equal distances are ordered by slot address,
    // which affects neither the reach nor the calls made.
    std::priority_queue<std::pair<double, const PointPtr*>> best;

    using Queued = std::pair<const Node*, double>;
    // Puts the smallest distance minus radiusMax on top, the least distance a point of that node
    // can have. A node at 5 with radiusMax 3 (2) comes before one at 4 with radiusMax 1 (3).
    struct Later {
        bool operator()(const Queued& a, const Queued& b) const {
            return a.second - a.first->radiusMax > b.second - b.first->radiusMax;
        }
    };
    std::priority_queue<Queued, std::vector<Queued>, Later> nodes;

    double measure(const PointPtr& p) {
        calls.push_back(p.get());
        return CountingMetric::euclidean(*q, *p);
    }
    bool full() const { return k > 0 && best.size() == k; }
    // For k neighbours the reach is infinite until k entries are held, and from then on the
    // distance of the farthest one.
    double reach() const {
        if (k == 0) return radius;
        return full() ? best.top().first : std::numeric_limits<double>::infinity();
    }
    // With k entries held, a newcomer must be strictly nearer than the farthest, so ties are
    // rejected. The exception is the query's own handle at distance 0, which always gets in.
    void offer(const PointPtr* s, double d) {
        if (k == 0) {
            if (d <= radius) best.emplace(d, s);
        } else if (best.size() < k) {
            best.emplace(d, s);
        } else if (best.top().first > d || (d < DBL_EPSILON && s->get() == q.get())) {
            best.pop();
            best.emplace(d, s);
        }
    }
    // By the triangle inequality nothing in the node is within t if the pivot distance passes
    // radiusMax by more than t or falls short of radiusMin by more than t: with d 10, radiusMax 3
    // and t 5, 10 > 8 drops it. The k-nearest test adds t to the bound where rulesOut subtracts it
    // from d; the two can round differently, so they are not interchangeable.
    bool outOfReach(const Node& c, double d, double t) const {
        if (k == 0) return rulesOut(d, t, c.radiusMin, c.radiusMax);
        return d > c.radiusMax + t || d < c.radiusMin - t;
    }
    // The radius search allows four units in the last place of the
    // magnitudes involved for rounding; the k-nearest search none.
    bool rulesOut(double d, double t, double lo, double hi) const {
        // For d and t of about 3.6 the allowance is about 6.4e-15, enough to keep a point lying
        // exactly on the radius.
        const double e = k == 0 ? 4 * DBL_EPSILON * (std::fabs(d) + std::fabs(t)) : 0.0;
        return d - t > hi + e || d + t < lo - e;
    }

    void expand(const Node& node) {
        for (const auto& p : node.points)
            if (!index.isMarkedRemoved(&p)) offer(&p, measure(p));
        // A leaf returns before the offset moves; one step is taken for each expanded node that
        // has children.
        if (node.children.empty()) return;
        const std::size_t n = node.children.size();
        const std::size_t start = offset++;
        std::vector<long> order(n);
        // `order` is indexed by visiting position and holds a child's number, or -1 once it is
        // ruled out; `dist` is indexed by child number. With 4 children and an offset of 6 the
        // order is 2, 3, 0, 1.
        std::vector<double> dist(n, 0.0);
        for (std::size_t i = 0; i < n; ++i) order[i] = static_cast<long>((start + i) % n);
        for (std::size_t i = 0; i < n; ++i) {
            if (order[i] < 0) continue;
            const Node& c = *node.children[order[i]];
            // Pivots are measured and offered without looking for a removal mark, so the model
            // fits only trees whose pivots are all live.
            const double d = dist[order[i]] = measure(c.pivot);
            offer(&c.pivot, d);
            if (k > 0 && !full()) continue;
            const double t = reach();
            // The loop also covers children measured earlier, so a pivot that has cost a call can
            // still be kept off the queue by a later one.
            for (std::size_t j = 0; j < n; ++j)
                if (j != i && order[j] >= 0 && rulesOut(d, t, c.childRangeMin[order[j]], c.childRangeMax[order[j]]))
                    order[j] = -1;
        }
        const double t = reach();
        for (std::size_t i = 0; i < n; ++i) {
            if (order[i] < 0) continue;
            const Node& c = *node.children[order[i]];
            if ((k > 0 && !full()) || !outOfReach(c, dist[order[i]], t)) nodes.emplace(&c, dist[order[i]]);
        }
    }

    void run() {
        offer(&index.tree->pivot, measure(index.tree->pivot));
        expand(*index.tree);
        while (!nodes.empty()) {
            const double t = reach();
            // The entry is copied, since pop() destroys the element on top.
            const auto [node, d] = nodes.top();
            nodes.pop();
            // The reach may have shrunk since the node was queued, so it is tested again. This
            // skips one node rather than ending the loop: the queue is ordered by radiusMax, while
            // radiusMin can rule out a node ahead of others still in reach.
            if ((k == 0 || full()) && outOfReach(*node, d, t)) continue;
            expand(*node);
        }
    }
};

}  // namespace

// The index must visit nodes, and so call the metric, in exactly the model's
// order: best-first by distance minus radiusMax, with the rotating start.
TEST(Search, CallsFollowTheBestFirstOrder) {
    std::mt19937 rng(11);
    std::vector<const void*> calls;
    Index index(4, 2, 6, 3, 1000, false);
    index.setDistanceFunction([&](const PointPtr& a, const PointPtr& b) {
        calls.push_back(b.get());
        return CountingMetric::euclidean(*a, *b);
    });
    std::vector<PointPtr> points;
    for (int i = 0; i < 400; ++i) points.push_back(randomPoint(rng, 2, 12));
    index.add(points);
    // This removes 58 points, well under the cache size of 1000, so marks on leaf entries can stay
    // pending during the queries.
    for (int i = 0; i < 400; i += 7) index.remove(points[i]);

    const struct { std::size_t k; double radius; } cases[] = {{1, 0}, {5, 0}, {0, 1.5}, {0, 4.0}};
    for (const auto& c : cases)
        for (int n = 0; n < 30; ++n) {
            // Every third query is one of the original points, which may be a removed one.
            const PointPtr q = n % 3 == 0 ? points[rng() % points.size()] : randomPoint(rng, 2, 12);
            // The offset is copied here, before the real query advances it; the three empty braces
            // are the call list and the two queues.
            SearchModel model{index, q, c.k, c.radius, index.offset, {}, {}, {}};
            model.run();
            calls.clear();
            std::vector<PointPtr> out;
            if (c.k > 0) index.nearestK(q, c.k, out);
            else index.nearestR(q, c.radius, out);
            EXPECT_EQ(calls, model.calls) << "k " << c.k << " radius " << c.radius << " query " << n;
            EXPECT_EQ(index.offset, model.offset);
            EXPECT_EQ(out.size(), model.best.size());
        }
}
