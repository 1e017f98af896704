// The bit-parallel edit distance against the plain dynamic program it
// replaced, which stays here as the reference: fresh kernels for pairs that
// never repeat, and one kernel reused call after call for the pattern it
// keeps when a point comes again.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <cstddef>
#include <limits>
#include <random>
#include <thread>
#include <vector>

#include "levenshtein_test_support.hpp"
#include "metrics/levenshtein.hpp"

namespace {

using namespace levenshtein_test;

double distance(const Sequence& s, const Sequence& t) {
    return nnds::metrics::Levenshtein{}(s.data(), s.size(), t.data(), t.size());
}

const std::size_t kLengths[] = {0, 1, 2, 7, 16, 17, 31, 63, 64, 65, 100, 127, 128, 129, 191, 192, 193, 300};

TEST(Levenshtein, MatchesTheDynamicProgramOnRandomPairs) {
    std::mt19937_64 rng(20261216);
    for (const Alphabet& alphabet : kAlphabets) {
        for (std::size_t m : kLengths) {
            for (std::size_t n : kLengths) {
                const Sequence s = randomSequence(rng, m, alphabet.values);
                const Sequence t = randomSequence(rng, n, alphabet.values);
                ASSERT_EQ(distance(s, t), referenceDistance(s, t)) << alphabet.name << " " << m << " x " << n;
                ASSERT_EQ(distance(t, s), referenceDistance(s, t)) << alphabet.name << " " << n << " x " << m;
            }
            for (std::size_t edits : {1, 3, 20}) {
                const Sequence s = randomSequence(rng, m, alphabet.values);
                const Sequence t = edited(rng, s, alphabet.values, edits);
                ASSERT_EQ(distance(s, t), referenceDistance(s, t)) << alphabet.name << " " << m << " edits " << edits;
            }
        }
    }
}

TEST(Levenshtein, ComparesValuesAsDoublesDo) {
    const double nan = kNaN;
    EXPECT_EQ(distance({0.0}, {-0.0}), 0.0);
    EXPECT_EQ(distance({nan}, {nan}), 1.0);               // NaN matches nothing, itself included
    EXPECT_EQ(distance({nan, 1, nan}, {nan, 1, nan}), 2.0);
    EXPECT_EQ(distance({1, 2, 3}, {1, 2, 3}), 0.0);
    EXPECT_EQ(distance({}, {1, 2, 3}), 3.0);
    EXPECT_EQ(distance({1, 1, 1, 1}, {1}), 3.0);
    Sequence longNaN(130, nan);
    EXPECT_EQ(distance(longNaN, longNaN), 130.0);
    Sequence zeros(130, 0.0), negativeZeros(130, -0.0);
    EXPECT_EQ(distance(zeros, negativeZeros), 0.0);
}

// One kernel measuring each query against many points, as a search does:
// the query first then second (or second then first), then alternately; each query's points
// random (of any alphabet: values the kept pattern's tables never saw) or a
// few edits away from it (common prefixes and suffixes). Queries past 64
// values are never kept, while their points may be.
TEST(Levenshtein, KeptPatternMatchesTheDynamicProgram) {
    std::mt19937_64 rng(11);
    const std::size_t queryLengths[] = {1, 2, 7, 16, 17, 40, 63, 64, 65, 130};
    nnds::metrics::Levenshtein kernel;
    for (const Alphabet& alphabet : kAlphabets) {
        for (std::size_t m : queryLengths) {
            const Sequence query = randomSequence(rng, m, alphabet.values);
            for (int i = 0; i < 60; ++i) {
                const Sequence point =
                    i % 3 == 0 ? randomSequence(rng, kLengths[rng() % std::size(kLengths)],
                                                kAlphabets[rng() % std::size(kAlphabets)].values)
                               : edited(rng, query, alphabet.values, 1 + rng() % 4);
                const bool queryFirst = i < 40 ? (i < 20) != (m % 2 == 1) : i % 2 == 0;
                const double got = queryFirst ? kernel(query.data(), query.size(), point.data(), point.size())
                                              : kernel(point.data(), point.size(), query.data(), query.size());
                ASSERT_EQ(got, referenceDistance(query, point))
                    << alphabet.name << " query of " << m << ", point " << i << " of " << point.size()
                    << (queryFirst ? ", query first" : ", query second");
            }
        }
    }
}

// A point freed and its block reused holds other values at the same
// address: the kept pattern is told apart by its values, bit for bit.
TEST(Levenshtein, NewValuesAtTheKeptAddressAreMeasuredAsThey) {
    const double nan = kNaN;
    const Sequence point = {1, 2, 3, 5, 0.0};
    const std::vector<Sequence> contents = {
        {1, 2, 3, 4, 0.0}, {1, 2, 7, 4, 0.0}, {1, 2, 3, 4, -0.0}, {nan, 2, 3, 5, 0.0}, {1, 2, 3, 5, 0.0},
        {233, 0x4E2D, 3, 5, 0.5}, {1, 2, 3, 5, nan}, {1, 2, 3, 4, 0.0}};
    for (bool queryFirst : {true, false}) {
        nnds::metrics::Levenshtein kernel;
        Sequence query(contents[0].size());
        for (const Sequence& values : contents) {
            std::copy(values.begin(), values.end(), query.begin());
            for (int call = 0; call < 3; ++call) {
                const double got = queryFirst ? kernel(query.data(), query.size(), point.data(), point.size())
                                              : kernel(point.data(), point.size(), query.data(), query.size());
                ASSERT_EQ(got, referenceDistance(values, point)) << "call " << call;
            }
        }
    }
}

// Each thread with a fresh kernel per pair, or with a copy of one kernel
// that it keeps and measures its pairs with query after query (a batch's
// workers, each with its own copy of the metric).
TEST(Levenshtein, SameAnswersFromSeveralThreadsAtOnce) {
    std::mt19937_64 rng(7);
    // Each query stays in one place, as a search's does, for runs of pairs.
    std::vector<Sequence> queries;
    for (std::size_t length : {5, 64, 70, 200, 400}) queries.push_back(randomSequence(rng, length, kAlphabets[1].values));
    std::vector<std::pair<const Sequence*, Sequence>> pairs;
    std::vector<Sequence> others;
    others.reserve(queries.size() * 6);
    std::vector<double> expected;
    for (const Sequence& query : queries) {
        for (int i = 0; i < 20; ++i) {
            const Sequence* first = &query;
            if (i >= 14) first = &others.emplace_back(randomSequence(rng, query.size(), kAlphabets[1].values));
            pairs.emplace_back(first, randomSequence(rng, query.size() + rng() % 50, kAlphabets[1].values));
            expected.push_back(referenceDistance(*first, pairs.back().second));
        }
    }
    const nnds::metrics::Levenshtein used = [&] {
        nnds::metrics::Levenshtein kernel;
        for (const auto& [s, t] : pairs) kernel(s->data(), s->size(), t.data(), t.size());
        return kernel;
    }();
    std::vector<int> wrong(4, 0);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < wrong.size(); ++t) {
        threads.emplace_back([&, t] {
            nnds::metrics::Levenshtein kept = used;
            for (int round = 0; round < 5; ++round) {
                for (std::size_t i = 0; i < pairs.size(); ++i) {
                    const std::size_t at = (i + t) % pairs.size();
                    const Sequence& s = *pairs[at].first;
                    const Sequence& u = pairs[at].second;
                    const double got = t % 2 ? distance(s, u)
                                       : round % 2 ? kept(u.data(), u.size(), s.data(), s.size())
                                                   : kept(s.data(), s.size(), u.data(), u.size());
                    if (got != expected[at]) ++wrong[t];
                }
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(wrong, std::vector<int>(wrong.size(), 0));
}

}  // namespace
