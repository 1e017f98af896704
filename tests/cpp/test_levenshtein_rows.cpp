// Levenshtein's one-query-against-many-words form against the dynamic
// program and the pair kernel: random corpora over every test alphabet
// (code points above 255, signed zeros and NaN among them), words of every
// lane width and past 64 letters, queries long enough to need wider lanes,
// and a cutoff that may only turn words certainly beyond it into +inf.

#include <gtest/gtest.h>

#include <cstddef>
#include <random>
#include <vector>

#include "levenshtein_test_support.hpp"
#include "metrics/levenshtein_rows.hpp"

namespace {

using namespace levenshtein_test;
using nnds::metrics::BoundQuery;
using nnds::metrics::Levenshtein;
using nnds::metrics::ListedRows;

// A leaf's worth of words: mostly near the query (edits of it), some
// unrelated, with lengths spread over the lane widths.
struct Corpus {
    // The pointers below refer to the buffers of these words, so the words must not change once
    // the constructor has filled them.
    std::vector<Sequence> words;
    std::vector<const double*> pointers;
    std::vector<std::size_t> lengths;

    Corpus(std::mt19937_64& rng, const Sequence& query, const Sequence& alphabet, std::size_t count,
           std::size_t longest) {
        for (std::size_t r = 0; r < count; ++r) {
            // About one word in three is unrelated to the query, 0 to `longest` values long; the
            // others are made from the query with 0 to 3 edits, so their lengths follow the
            // query's and not `longest`.
            if (rng() % 3 == 0) words.push_back(randomSequence(rng, rng() % (longest + 1), alphabet));
            else words.push_back(edited(rng, query, alphabet, rng() % 4));
        }
        // A second pass, once every word is in place, so that no later push_back can disturb a
        // pointer already taken.
        for (const Sequence& w : words) {
            pointers.push_back(w.data());
            lengths.push_back(w.size());
        }
    }
    // The view borrows the corpus's arrays, so the corpus has to outlive any use of it.
    ListedRows rows() const { return {pointers.data(), lengths.data(), words.size()}; }
};

struct Shape {
    std::size_t queryLength;
    // Bounds the unrelated words alone. With {90, 10} the block still mixes words of at most 10
    // values with edited copies of the 90-value query.
    std::size_t longestWord;
};

// Queries and words around 8, 16, 32 and 64 letters (each lane width and
// its edges), past 64 (the pair kernel), and a query past 255 letters,
// which short words then meet in 16-bit lanes.
const Shape kShapes[] = {{0, 5},   {1, 3},   {3, 12},  {7, 9},   {8, 8},   {9, 17},   {12, 20},
                         {16, 16}, {17, 33}, {31, 40}, {33, 64}, {63, 70}, {64, 64}, {65, 80},
                         {90, 10}, {256, 9}, {300, 66}};

TEST(LevenshteinRows, EveryWordMatchesTheDynamicProgramAndThePairKernel) {
    std::mt19937_64 rng(20270101);
    const Levenshtein kernel;
    for (const Alphabet& alphabet : kAlphabets) {
        for (const Shape& shape : kShapes) {
            for (std::size_t count : {1, 7, 50}) {
                const Sequence query = randomSequence(rng, shape.queryLength, alphabet.values);
                const Corpus corpus(rng, query, alphabet.values, count, shape.longestWord);
                const BoundQuery<Levenshtein> bound(kernel, query.data(), query.size());
                // No distance is negative, so a row that measure left unwritten would still hold
                // -1 and fail the comparison.
                std::vector<double> out(count, -1.0);
                // With kBeyond as the cutoff no finite distance lies past it, so every row has to
                // come back exact.
                bound.measure(corpus.rows(), nnds::metrics::kBeyond, out.data());
                nnds::metrics::levenshtein_rows::PreparedWords prepared;
                ASSERT_TRUE(prepared.assign(corpus.rows()));
                std::vector<double> fromPrepared(count, -1.0);
                // The same rows go in again beside the tables prepared from them, and the answers
                // must agree with the unprepared call.
                bound.measure(corpus.rows(), prepared, nnds::metrics::kBeyond, fromPrepared.data());
                for (std::size_t r = 0; r < count; ++r) {
                    const Sequence& word = corpus.words[r];
                    const double expected = referenceDistance(query, word);
                    ASSERT_EQ(out[r], expected) << alphabet.name << " query " << query.size() << " word "
                                                << word.size() << " row " << r << " of " << count;
                    ASSERT_EQ(fromPrepared[r], expected) << alphabet.name << " prepared, row " << r;
                    ASSERT_EQ(kernel(query.data(), query.size(), word.data(), word.size()), expected);
                }
            }
        }
    }
}

// Prepared once, a block serves every query, and a query every block.
TEST(LevenshteinRows, ABoundQueryServesBlockAfterBlock) {
    std::mt19937_64 rng(4);
    const Levenshtein kernel;
    const Sequence& letters = kAlphabets[1].values;
    // Bound once before the loop and used again on all 20 blocks below, so anything left over from
    // one block would show in the next.
    const Sequence query = randomSequence(rng, 10, letters);
    const BoundQuery<Levenshtein> bound(kernel, query.data(), query.size());
    for (std::size_t block = 0; block < 20; ++block) {
        const Corpus corpus(rng, query, letters, 1 + rng() % 64, 1 + rng() % 40);
        nnds::metrics::levenshtein_rows::PreparedWords prepared;
        ASSERT_TRUE(prepared.assign(corpus.rows()));
        // Two queries share the prepared block: the one its words were edited from, and a stranger
        // of 1 to 30 values drawn from another alphabet than the words.
        for (const Sequence& other : {query, randomSequence(rng, 1 + rng() % 30, kAlphabets[2].values)}) {
            const BoundQuery<Levenshtein> each(kernel, other.data(), other.size());
            // The first round measures without the prepared words, the second with them.
            for (int twice = 0; twice < 2; ++twice) {
                std::vector<double> out(corpus.words.size());
                if (twice) each.measure(corpus.rows(), prepared, nnds::metrics::kBeyond, out.data());
                else each.measure(corpus.rows(), nnds::metrics::kBeyond, out.data());
                for (std::size_t r = 0; r < out.size(); ++r) ASSERT_EQ(out[r], referenceDistance(other, corpus.words[r]));
            }
        }
        std::vector<double> out(corpus.words.size());
        bound.measure(corpus.rows(), prepared, nnds::metrics::kBeyond, out.data());
        for (std::size_t r = 0; r < out.size(); ++r) ASSERT_EQ(out[r], referenceDistance(query, corpus.words[r]));
    }
}

TEST(LevenshteinRows, ACutoffOnlyTurnsWordsBeyondItIntoInfinity) {
    std::mt19937_64 rng(9);
    const Levenshtein kernel;
    // Counts the rows that came back as something other than their exact distance, so that the
    // test can't pass without the cutoff ever taking effect.
    std::size_t beyond = 0;
    for (const Alphabet& alphabet : kAlphabets) {
        for (const Shape& shape : kShapes) {
            const Sequence query = randomSequence(rng, shape.queryLength, alphabet.values);
            const Corpus corpus(rng, query, alphabet.values, 40, shape.longestWord);
            const BoundQuery<Levenshtein> bound(kernel, query.data(), query.size());
            nnds::metrics::levenshtein_rows::PreparedWords prepared;
            ASSERT_TRUE(prepared.assign(corpus.rows()));
            // Distances are whole numbers, so 2.5 falls between two of them, while 0, 1 and 6 can
            // be met exactly.
            for (double cutoff : {0.0, 1.0, 2.5, 6.0, -1.0, levenshtein_test::kNaN}) for (bool ready : {false, true}) {
                std::vector<double> out(40);
                if (ready) bound.measure(corpus.rows(), prepared, cutoff, out.data());
                else bound.measure(corpus.rows(), cutoff, out.data());
                for (std::size_t r = 0; r < 40; ++r) {
                    const double exact = referenceDistance(query, corpus.words[r]);
                    // An exact answer is right even past the cutoff: the kernel may give up on
                    // such a word but doesn't have to.
                    if (out[r] == exact) continue;
                    ++beyond;
                    ASSERT_EQ(out[r], nnds::metrics::kBeyond);
                    // The comparison is strict, so a distance equal to the cutoff must be exact.
                    // At cutoff 2.5 a word at 2 has to give 2, while one at 3 may give 3 or
                    // infinity.
                    ASSERT_GT(exact, cutoff);
                    // Needed beside the check above, which a cutoff of -1 would pass for any
                    // distance.
                    ASSERT_GE(cutoff, 0.0) << "a negative or NaN cutoff asks for exact distances";
                }
            }
        }
    }
    // At least one word over all the shapes and cutoffs must have been turned into infinity.
    EXPECT_GT(beyond, 0u);
}

}  // namespace
