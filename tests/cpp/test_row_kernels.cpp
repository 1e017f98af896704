// The block forms of the ready-made coordinate metrics against their pair
// kernels: bit for bit (NaN for NaN) on every lane path this CPU runs, for rows side by
// side and listed by pointer, with special values, every dimension up to
// 20 and counts that fill no whole group; a cutoff only ever turns a row
// certainly beyond it into +inf; refused lengths throw what the pair kernel
// throws, after the rows before them.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "metrics/row_kernels.hpp"

namespace {

using nnds::metrics::BoundQuery;
using nnds::metrics::Lanes;
using nnds::metrics::ListedRows;
using nnds::metrics::StridedRows;

std::vector<Lanes> lanesHere() {
    std::vector<Lanes> all{Lanes::portable};
    if (nnds::metrics::widestLanes() >= Lanes::avx2) all.push_back(Lanes::avx2);
    if (nnds::metrics::widestLanes() >= Lanes::avx512) all.push_back(Lanes::avx512);
    return all;
}

std::uint64_t bitsOf(double x) {
    std::uint64_t b;
    std::memcpy(&b, &x, sizeof b);
    return b;
}

// Equal bit for bit, -0.0 apart from 0.0; but any NaN equals any NaN: of two
// NaN operands, which one an add or a multiply passes on depends on the
// order the compiler puts them in, which no source fixes (the pair kernel's
// own NaN differs between builds).
bool sameResult(double a, double b) { return bitsOf(a) == bitsOf(b) || (a != a && b != b); }

// Mostly ordinary numbers; with `special`, also the values whose handling
// differs between careless implementations.
double randomValue(std::mt19937_64& rng, bool special) {
    static const double specials[] = {std::numeric_limits<double>::quiet_NaN(),
                                      -std::numeric_limits<double>::quiet_NaN(),
                                      std::numeric_limits<double>::infinity(),
                                      -std::numeric_limits<double>::infinity(),
                                      0.0,
                                      -0.0,
                                      std::numeric_limits<double>::denorm_min(),
                                      1e308,
                                      -1e308,
                                      1.0};
    if (special && rng() % 4 == 0) return specials[rng() % std::size(specials)];
    // Few distinct values, so that Hamming's rows share coordinates.
    if (rng() % 3 == 0) return static_cast<double>(rng() % 3);
    return std::uniform_real_distribution<double>(-4.0, 4.0)(rng);
}

// `count` rows of `length` values, row r at r * stride, with padding that
// no kernel may read into its results (NaN).
struct Block {
    std::size_t length, count, stride;
    std::vector<double> values;
    std::vector<const double*> pointers;
    std::vector<std::size_t> lengths;

    Block(std::mt19937_64& rng, std::size_t length, std::size_t count, std::size_t stride, bool special)
        : length(length), count(count), stride(stride),
          values(count * stride + 1, std::numeric_limits<double>::quiet_NaN()) {
        for (std::size_t r = 0; r < count; ++r) {
            for (std::size_t i = 0; i < length; ++i) values[r * stride + i] = randomValue(rng, special);
            pointers.push_back(values.data() + r * stride);
        }
        lengths.assign(count, length);
    }
    StridedRows strided() const { return {values.data(), length, count, stride}; }
    ListedRows listed() const { return {pointers.data(), lengths.data(), count}; }
};

template <typename M>
class RowKernels : public ::testing::Test {};

using Coordinates = ::testing::Types<nnds::metrics::Euclidean, nnds::metrics::Manhattan, nnds::metrics::Chebyshev,
                                     nnds::metrics::Hamming, nnds::metrics::Haversine>;
TYPED_TEST_SUITE(RowKernels, Coordinates);

template <typename Kernel>
std::vector<std::size_t> lengthsFor() {
    if (std::is_same_v<Kernel, nnds::metrics::Haversine>) return {2};
    std::vector<std::size_t> all;
    for (std::size_t d = 1; d <= 20; ++d) all.push_back(d);
    return all;
}

template <typename Kernel>
std::vector<double> randomQuery(std::mt19937_64& rng, std::size_t length, bool special) {
    std::vector<double> q(length);
    for (double& x : q) x = randomValue(rng, special);
    return q;
}

TYPED_TEST(RowKernels, EveryRowMatchesThePairKernelBitForBit) {
    using Kernel = TypeParam;
    const Kernel kernel;
    std::mt19937_64 rng(7);
    const std::size_t counts[] = {1, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 33, 64, 70};
    for (Lanes lanes : lanesHere()) {
        for (std::size_t length : lengthsFor<Kernel>()) {
            for (std::size_t count : counts) {
                const bool special = count % 2 == 1;
                const Block block(rng, length, count, length + count % 3, special);
                const std::vector<double> q = randomQuery<Kernel>(rng, length, special);
                const BoundQuery<Kernel> bound(kernel, q.data(), length, lanes);
                for (bool listed : {false, true}) {
                    std::vector<double> out(count + 1, -7.0);
                    if (listed) bound.measure(block.listed(), nnds::metrics::kBeyond, out.data());
                    else bound.measure(block.strided(), nnds::metrics::kBeyond, out.data());
                    for (std::size_t r = 0; r < count; ++r) {
                        const double pair = kernel(q.data(), length, block.pointers[r], length);
                        ASSERT_TRUE(sameResult(out[r], pair))
                            << nameOf(lanes) << " d=" << length << " count=" << count << " row " << r
                            << (listed ? " listed" : " strided") << ": " << out[r] << " vs " << pair;
                    }
                    EXPECT_EQ(out[count], -7.0) << "wrote past the rows";
                }
            }
        }
    }
}

// A row may read +inf only where its distance exceeds the cutoff (or is
// NaN); every other row reads its distance exactly.
TYPED_TEST(RowKernels, ACutoffOnlyTurnsRowsBeyondItIntoInfinity) {
    using Kernel = TypeParam;
    const Kernel kernel;
    std::mt19937_64 rng(11);
    const double cutoffs[] = {0.0, 0.5, 1.0, 2.0, 3.5, 8.0, -1.0, std::numeric_limits<double>::quiet_NaN()};
    std::size_t beyond = 0;
    for (Lanes lanes : lanesHere()) {
        for (std::size_t length : lengthsFor<Kernel>()) {
            const Block block(rng, length, 40, length, length % 3 == 0);
            const std::vector<double> q = randomQuery<Kernel>(rng, length, false);
            const BoundQuery<Kernel> bound(kernel, q.data(), length, lanes);
            for (double cutoff : cutoffs) {
                std::vector<double> out(block.count);
                bound.measure(block.strided(), cutoff, out.data());
                for (std::size_t r = 0; r < block.count; ++r) {
                    const double pair = kernel(q.data(), length, block.pointers[r], length);
                    if (sameResult(out[r], pair)) continue;
                    ++beyond;
                    ASSERT_EQ(out[r], nnds::metrics::kBeyond) << nameOf(lanes) << " d=" << length;
                    ASSERT_TRUE(pair > cutoff || pair != pair) << "row " << r << " at " << pair << ", cutoff " << cutoff;
                    ASSERT_TRUE(cutoff >= 0.0) << "a negative or NaN cutoff asks for exact distances";
                }
            }
        }
    }
    // Metrics whose running value can shrink again never stop early.
    if (std::is_same_v<Kernel, nnds::metrics::Chebyshev> || std::is_same_v<Kernel, nnds::metrics::Hamming>) {
        EXPECT_EQ(beyond, 0u);
    } else {
        EXPECT_GT(beyond, 0u) << "the cutoff let no row stop early";
    }
}

TYPED_TEST(RowKernels, RefusedLengthsThrowThePairKernelsErrorAfterTheRowsBefore) {
    using Kernel = TypeParam;
    const Kernel kernel;
    std::mt19937_64 rng(5);
    const std::size_t length = 2;
    const Block block(rng, length, 6, length, false);
    const std::vector<double> q = randomQuery<Kernel>(rng, length, false);
    for (Lanes lanes : lanesHere()) {
        const BoundQuery<Kernel> bound(kernel, q.data(), length, lanes);
        std::vector<std::size_t> lengths = block.lengths;
        lengths[3] = 3;
        std::vector<double> out(6, -7.0);
        const ListedRows rows{block.pointers.data(), lengths.data(), 6};
        EXPECT_EQ(bound.acceptedRows(rows), 3u);
        std::string expected;
        try {
            kernel(q.data(), length, block.pointers[3], 3);
        } catch (const std::invalid_argument& e) {
            expected = e.what();
        }
        ASSERT_FALSE(expected.empty());
        try {
            bound.measure(rows, nnds::metrics::kBeyond, out.data());
            FAIL() << "no error";
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(e.what(), expected);
        }
        for (std::size_t r = 0; r < 3; ++r)
            EXPECT_TRUE(sameResult(out[r], kernel(q.data(), length, block.pointers[r], length)));
        EXPECT_EQ(out[3], -7.0);

        // A query of another length than the block's rows: nothing measured.
        const BoundQuery<Kernel> longer(kernel, q.data(), 1, lanes);
        std::vector<double> none(6, -7.0);
        EXPECT_EQ(longer.acceptedRows(block.strided()), 0u);
        EXPECT_THROW(longer.measure(block.strided(), nnds::metrics::kBeyond, none.data()), std::invalid_argument);
        EXPECT_EQ(none, std::vector<double>(6, -7.0));
    }
}

TEST(RowKernels, SquareBelowIsTheLargestSumWhoseRootStaysWithinTheCutoff) {
    std::mt19937_64 rng(3);
    std::vector<double> cutoffs{0.0, 1e-300, 1.0, 2.0, 1e150, 1e200, std::numeric_limits<double>::max()};
    for (int i = 0; i < 2000; ++i) cutoffs.push_back(std::ldexp(std::uniform_real_distribution<double>(1, 2)(rng), static_cast<int>(rng() % 200) - 100));
    for (double c : cutoffs) {
        const double s = nnds::metrics::row_kernels::squareBelow(c);
        ASSERT_LE(std::sqrt(s), c);
        const double next = std::nextafter(s, nnds::metrics::kBeyond);
        if (next < nnds::metrics::kBeyond) {
            ASSERT_GT(std::sqrt(next), c) << c;
        }
    }
}

TEST(Lanes, ANamedPathIsNeverWiderThanTheMachine) {
    using nnds::metrics::lanesNamed;
    const Lanes widest = nnds::metrics::widestLanes();
    EXPECT_EQ(lanesNamed("portable"), Lanes::portable);
    EXPECT_EQ(lanesNamed("avx2"), std::min(Lanes::avx2, widest));
    EXPECT_EQ(lanesNamed("avx512"), widest);
    EXPECT_EQ(lanesNamed(nullptr), widest);
    EXPECT_EQ(lanesNamed("sse9"), widest);
}

}  // namespace
