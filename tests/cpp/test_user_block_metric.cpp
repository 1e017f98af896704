// A user's compiled metric with a block form (bind, measure, release beside
// its pair function): what reaches the user's functions for rows given by
// pointer (in place at one stride, or copied side by side, in runs of one
// length), when bind declines, and that a search measuring leaves with it
// makes the calls and gives the answers of the pair function alone.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "gnat_test_support.hpp"
#include "metrics/compiled_metric.hpp"
#include "metrics/user_block_metric.hpp"

namespace {

using nnds::metrics::BoundQuery;
using nnds::metrics::CallCounter;
using nnds::metrics::CompiledDistance;
using nnds::metrics::ListedRows;
using nnds::metrics::StridedRows;
using nnds::metrics::UserBlockForm;
using nnds::metrics::UserFunction;
using nnds::metrics::WithBlockForm;
using Kernel = WithBlockForm<UserFunction>;

double euclidean(const double* a, std::intptr_t lenA, const double* b, std::intptr_t, void*) {
    double total = 0.0;
    for (std::intptr_t i = 0; i < lenA; ++i) total += (a[i] - b[i]) * (a[i] - b[i]);
    return std::sqrt(total);
}

// What the user's functions were given, call by call.
struct Seen {
    int binds = 0, releases = 0, measures = 0;
    void* released = nullptr;
    std::vector<std::intptr_t> lengths, counts, strides;
    std::vector<const double*> rows;
    std::vector<double> cutoffs;
    bool decline = false;
    bool leaveUnwritten = false;
};
Seen seen;
int token;  // what bind hands over

void* recordingBind(const double*, std::intptr_t, void* userData) {
    ++seen.binds;
    EXPECT_EQ(userData, &seen);
    return seen.decline ? nullptr : &token;
}

void recordingRelease(void* bound) {
    ++seen.releases;
    seen.released = bound;
}

// Euclidean rows, +inf for a row past the cutoff (its sum of squares past
// the cutoff's, with a margin for rounding).
void euclideanRows(void* bound, const double* query, std::intptr_t lenQuery, const double* rows,
                   std::intptr_t lenRows, std::intptr_t count, std::intptr_t stride, double cutoff, double* out) {
    ++seen.measures;
    EXPECT_TRUE(bound == &token || bound == &seen);
    (void)lenQuery;
    EXPECT_TRUE(cutoff >= 0.0) << cutoff;
    seen.lengths.push_back(lenRows);
    seen.counts.push_back(count);
    seen.strides.push_back(stride);
    seen.rows.push_back(rows);
    seen.cutoffs.push_back(cutoff);
    if (seen.leaveUnwritten) return;
    const double stop = cutoff * cutoff * (1 + 1e-12);
    for (std::intptr_t r = 0; r < count; ++r) {
        const double* row = rows + r * stride;
        double total = 0.0;
        for (std::intptr_t i = 0; i < lenRows; ++i) total += (query[i] - row[i]) * (query[i] - row[i]);
        out[r] = total > stop ? std::numeric_limits<double>::infinity() : std::sqrt(total);
    }
}

Kernel userKernel(bool withBind) {
    UserBlockForm block{withBind ? recordingBind : nullptr, euclideanRows, withBind ? recordingRelease : nullptr,
                        &seen};
    return Kernel{UserFunction{euclidean, nullptr}, block};
}

bool sameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

class UserBlockRows : public ::testing::Test {
protected:
    void SetUp() override { seen = Seen{}; }
};

// Rows in one array at a stride of 5 (3 values and 2 between): in place.
// The same rows scattered: copied side by side. Rows of lengths 2, 2, 3, 2:
// three runs. Each row reads what the pair function gives.
TEST_F(UserBlockRows, ListedRowsReachMeasureInPlaceCopiedOrInRuns) {
    const Kernel kernel = userKernel(true);
    std::vector<double> block(5 * 6);
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<double>(i % 7) * 0.5;
    const double query[3] = {1.0, 0.5, 2.0};
    struct Case {
        std::vector<std::size_t> offsets, lengths;
        std::vector<std::intptr_t> counts, strides;
        bool inPlace;
    };
    const Case cases[] = {
        {{0, 5, 10, 15, 20}, {3, 3, 3, 3, 3}, {5}, {5}, true},
        {{0, 10, 5, 15}, {3, 3, 3, 3}, {4}, {3}, false},
        {{0, 5}, {3, 3}, {2}, {5}, true},
        {{0, 20}, {3, 3}, {2}, {3}, false},  // too far apart for a leaf's stride
        {{7}, {3}, {1}, {3}, true},
        {{0, 5, 10, 15}, {2, 2, 3, 2}, {2, 1, 1}, {5, 3, 2}, true},
        {{0, 0, 3}, {0, 0, 2}, {2, 1}, {0, 2}, false},
    };
    for (const Case& c : cases) {
        seen = Seen{};
        std::vector<const double*> rows;
        for (std::size_t o : c.offsets) rows.push_back(block.data() + o);
        std::vector<double> out(rows.size(), -1.0);
        {
            const BoundQuery<Kernel> bound(kernel, query, 3);
            ASSERT_TRUE(bound.ready());
            bound.measure(ListedRows{rows.data(), c.lengths.data(), rows.size()},
                          std::numeric_limits<double>::infinity(), out.data());
        }
        EXPECT_EQ(seen.binds, 1);
        EXPECT_EQ(seen.releases, 1);
        EXPECT_EQ(seen.released, &token);
        EXPECT_EQ(seen.counts, c.counts);
        EXPECT_EQ(seen.strides, c.strides);
        if (c.inPlace) {
            EXPECT_EQ(seen.rows[0], rows[0]);
        } else {
            EXPECT_NE(seen.rows[0], rows[0]);
        }
        for (std::size_t r = 0; r < rows.size(); ++r) {
            const double pair = euclidean(query, static_cast<std::intptr_t>(c.lengths[r]), rows[r], 0, nullptr);
            EXPECT_TRUE(sameBits(out[r], pair)) << r << ": " << out[r] << " against " << pair;
        }
    }
}

// A cutoff that stops nothing (NaN, below 0, +inf) reaches measure as +inf;
// strided rows are handed over as they are; without bind, measure gets the
// user data; a row measure leaves unwritten reads NaN.
TEST_F(UserBlockRows, CutoffsStridedRowsUserDataAndUnwrittenRows) {
    const Kernel kernel = userKernel(false);
    const std::vector<double> block = {0, 0, 9, 3, 4, 9, 6, 8, 9};
    const double query[2] = {0.0, 0.0};
    const BoundQuery<Kernel> bound(kernel, query, 2);
    std::vector<double> out(3);
    const double inf = std::numeric_limits<double>::infinity();
    for (double cutoff : {std::nan(""), -1.0, inf, 5.0}) {
        bound.measure(StridedRows{block.data(), 2, 3, 3}, cutoff, out.data());
        EXPECT_EQ(seen.cutoffs.back(), cutoff == 5.0 ? 5.0 : inf);
        EXPECT_EQ(seen.strides.back(), 3);
        EXPECT_EQ(seen.rows.back(), block.data());
        EXPECT_EQ(out[0], 0.0);
        EXPECT_EQ(out[1], 5.0);
        EXPECT_EQ(out[2], cutoff == 5.0 ? inf : 10.0);
    }
    EXPECT_EQ(seen.binds, 0);
    seen.leaveUnwritten = true;
    bound.measure(StridedRows{block.data(), 2, 3, 3}, inf, out.data());
    for (double d : out) EXPECT_TRUE(std::isnan(d));
    const int measures = seen.measures;
    bound.measure(StridedRows{block.data(), 2, 0, 3}, inf, out.data());
    EXPECT_EQ(seen.measures, measures) << "an empty block is not handed over";
}

// Index searches measuring leaves with the block form against the pair
// function alone, on one tree: the same answers in the same order, at the
// same distances, for the same calls; an interrupt stops both at the same
// call; a declining bind leaves the pair calls to measure (nothing released).
int interruptsLeft = 0;
struct Interrupted : std::runtime_error {
    Interrupted() : std::runtime_error("interrupted") {}
};
void interruptWhenDue() {
    if (interruptsLeft != 0 && --interruptsLeft == 0) throw Interrupted();
}

struct PairOnly {
    double operator()(const double* a, std::size_t lenA, const double* b, std::size_t lenB) const {
        return euclidean(a, static_cast<std::intptr_t>(lenA), b, static_cast<std::intptr_t>(lenB), nullptr);
    }
};

TEST_F(UserBlockRows, SearchesMeasureLeavesWithTheBlockFormAsThePairCallsWould) {
    for (unsigned L : {0u, 3u}) {
        for (bool decline : {false, true}) {
            std::mt19937 rng(5 + L);
            Index index(4, 2, 6, 40, 100000, false, false, L);
            index.setDistanceFunction(DistanceFunction(CompiledDistance<PairOnly>(PairOnly{})));
            std::vector<PointPtr> points;
            for (int i = 0; i < 600; ++i) points.push_back(randomPoint(rng, 4, i % 2 == 0 ? 3 : 50));
            index.add(points);
            const auto blockCalls = std::make_shared<CallCounter>(), pairCalls = std::make_shared<CallCounter>();
            Index::Searcher block{DistanceFunction(
                CompiledDistance<Kernel>(userKernel(true), interruptWhenDue, nullptr, blockCalls))};
            Index::Searcher pair{
                DistanceFunction(CompiledDistance<PairOnly>(PairOnly{}, interruptWhenDue, nullptr, pairCalls))};
            seen = Seen{};
            seen.decline = decline;
            const std::string where = "L " + std::to_string(L) + (decline ? " declined" : "");
            for (int q = 0; q < 30; ++q) {
                const PointPtr query = q % 3 == 0 ? points[rng() % points.size()] : randomPoint(rng, 4, 50);
                for (int kind = 0; kind < 2; ++kind) {
                    std::vector<PointPtr> outB, outP;
                    std::vector<double> dB, dP;
                    if (kind == 0) {
                        index.nearestK(query, 7, outB, dB, block);
                        index.nearestK(query, 7, outP, dP, pair);
                    } else {
                        index.nearestR(query, 12.0, outB, dB, block);
                        index.nearestR(query, 12.0, outP, dP, pair);
                    }
                    ASSERT_EQ(blockCalls->total(), pairCalls->total()) << where;
                    ASSERT_EQ(outB, outP) << where;
                    for (std::size_t i = 0; i < dB.size(); ++i) EXPECT_TRUE(sameBits(dB[i], dP[i])) << where;
                }
            }
            EXPECT_GT(seen.binds, 0) << where;
            EXPECT_EQ(seen.releases, decline ? 0 : seen.binds) << where;
            // (Under the leaf filter, leaves are measured point by point.)
            if (L == 0) {
                EXPECT_EQ(seen.measures > 0, !decline) << where;
            }
            if (decline) {
                EXPECT_EQ(seen.measures, 0) << where;
            }
            for (int due : {1, 3, 8}) {
                std::vector<PointPtr> out;
                std::vector<double> d;
                auto run = [&](Index::Searcher& searcher) {
                    interruptsLeft = due;
                    int finished = 0;
                    try {
                        for (int q = 0; q < 40; ++q, ++finished)
                            index.nearestR(points[static_cast<std::size_t>(q)], 30.0, out, d, searcher);
                    } catch (const Interrupted&) {
                    }
                    interruptsLeft = 0;
                    return finished;
                };
                EXPECT_EQ(run(block), run(pair)) << where << " due " << due;
                EXPECT_EQ(blockCalls->total(), pairCalls->total()) << where << " due " << due;
            }
        }
    }
}

}  // namespace
