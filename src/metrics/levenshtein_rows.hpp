#pragma once

// Levenshtein's block form: one query against many stored words at once.
//
// The stored words are the patterns of the bit-parallel dynamic program
// (one bit per letter, as in the pair kernel) and the query is the text
// passed through them. A word of up to 8, 16, 32 or 64 letters takes a lane
// of that many bits, and lanes are packed side by side in 64-bit words
// whose additions and shifts are kept from crossing lanes (SWAR); every
// 64-bit word then takes the same steps, one per letter of the query, so the
// loop over them runs in vector registers. A lane is also wide enough to
// count the query's letters (8-bit lanes serve queries of up to 255).
//
// Which letters match is worked out once per query and block: the query's
// distinct values are numbered when it is bound, and each stored letter
// sets its bit under the number of the query value it equals. Values
// compare as doubles, as in the pair kernel: -0.0 equals 0.0, NaN equals
// nothing; whole numbers 0 to 255 are found in a direct table, any other
// value (code points above 255 too) in a hash table.
//
// The cutoff: a word whose length differs from the query's by more than
// the cutoff is at least that far and reads +inf without being measured.
// (The program has no band to narrow: a word's whole column is one lane.)
// Words longer than 64 letters go to the pair kernel.
//
// PreparedWords holds a block's lanes and match bits made once for every
// query, which leaves a query only the steps: about a quarter of the pair
// kernel's time per word, where coding the letters per query costs nine
// tenths of it (bench_block_kernels).

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "metrics/block_metric.hpp"
#include "metrics/lanes.hpp"
#include "metrics/levenshtein.hpp"

namespace nnds::metrics {

namespace levenshtein_rows {

// Lanes of W bits in a 64-bit word.
template <unsigned W>
struct Swar {
    static constexpr unsigned kLanes = 64 / W;
    static constexpr std::uint64_t repeat(std::uint64_t lane) {
        std::uint64_t all = 0;
        for (unsigned l = 0; l < kLanes; ++l) all |= lane << (l * W);
        return all;
    }
    static constexpr std::uint64_t kLow = repeat(1);
    static constexpr std::uint64_t kHigh = repeat(std::uint64_t{1} << (W - 1));
    static constexpr std::uint64_t kLaneMask = W == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << W) - 1;

    // x + y in each lane, carries dropped at the lane's top.
    static std::uint64_t add(std::uint64_t x, std::uint64_t y) {
        return ((x & ~kHigh) + (y & ~kHigh)) ^ ((x ^ y) & kHigh);
    }
    // x << 1 in each lane, a lane's top bit dropped.
    static std::uint64_t shiftUp(std::uint64_t x) { return (x << 1) & ~kLow; }
    // 1 in each lane's lowest bit where the lane of v is not zero.
    static std::uint64_t nonzero(std::uint64_t v) { return ((((v & ~kHigh) + ~kHigh) | v) & kHigh) >> (W - 1); }
};

// The lane width for a word of `length` letters against a query of
// `queryLength`: 0 when no lane fits (the pair kernel measures it).
inline unsigned laneBitsFor(std::size_t length, std::size_t queryLength) {
    for (unsigned w : {8u, 16u, 32u, 64u})
        if (length <= w && (w == 64 || queryLength < (std::uint64_t{1} << w))) return w;
    return 0;
}

// The query's distinct values, numbered from 0; kNone for a value the query
// does not hold (and for NaN).
class QueryValues {
public:
    static constexpr std::uint32_t kNone = ~std::uint32_t{0};

    void assign(const double* query, std::size_t length) {
        std::fill(std::begin(direct_), std::end(direct_), kNone);
        keys_.clear();
        numbers_.clear();
        classes_.resize(length);
        distinct_ = 0;
        std::size_t others = 0;
        for (std::size_t i = 0; i < length; ++i)
            if (directSlot(query[i]) == kDirect && query[i] == query[i]) ++others;
        bits_ = levenshtein_detail::tableBits(std::max<std::size_t>(others, 1));
        if (others > 0) {
            keys_.assign(std::size_t{1} << bits_, levenshtein_detail::kEmptySlot);
            numbers_.assign(std::size_t{1} << bits_, kNone);
        }
        for (std::size_t i = 0; i < length; ++i) classes_[i] = numberOf(query[i]);
        for (std::size_t i = 0; i < length; ++i)
            if (classes_[i] == kNone) classes_[i] = nothing();
        for (std::uint32_t& number : direct_)
            if (number == kNone) number = elsewhere();
    }

    // The number of `value`, or elsewhere() when the query does not hold it:
    // a stored letter's bit is then set where no query letter looks, which
    // spares a branch that would go either way.
    std::uint32_t find(double value) const {
        const std::size_t slot = directSlot(value);
        if (slot != kDirect) return direct_[slot];
        if (keys_.empty() || value != value) return elsewhere();
        const std::uint64_t key = levenshtein_detail::keyOf(value);
        const std::size_t last = keys_.size() - 1;
        for (std::size_t at = levenshtein_detail::slotOf(key, bits_);; at = (at + 1) & last) {
            if (keys_[at] == key) return numbers_[at];
            if (keys_[at] == levenshtein_detail::kEmptySlot) return elsewhere();
        }
    }

    // Numbers 0 .. distinct() - 1 are the query's values; nothing() is the
    // number of a query letter that matches no value (NaN), whose bits stay
    // clear, and elsewhere() the number of the stored values the query
    // lacks.
    std::uint32_t distinct() const { return distinct_; }
    // find(code) for a whole number 0 .. 255.
    std::uint32_t findDirect(std::uint16_t code) const { return direct_[code]; }
    std::uint32_t nothing() const { return distinct_; }
    std::uint32_t elsewhere() const { return distinct_ + 1; }
    std::uint32_t numbers() const { return distinct_ + 2; }
    // The number of query letter i.
    std::uint32_t classOf(std::size_t i) const { return classes_[i]; }

private:
    static constexpr std::size_t kDirect = 256;

    static std::size_t directSlot(double value) {
        if (!(value >= 0.0 && value < static_cast<double>(kDirect))) return kDirect;
        const int slot = static_cast<int>(value);
        return static_cast<double>(slot) == value ? static_cast<std::size_t>(slot) : kDirect;
    }

    // The number of `value`, numbered now if new; kNone for NaN.
    std::uint32_t numberOf(double value) {
        if (value != value) return kNone;
        const std::size_t slot = directSlot(value);
        if (slot != kDirect) {
            if (direct_[slot] == kNone) direct_[slot] = distinct_++;
            return direct_[slot];
        }
        const std::uint64_t key = levenshtein_detail::keyOf(value);
        const std::size_t last = keys_.size() - 1;
        std::size_t at = levenshtein_detail::slotOf(key, bits_);
        while (keys_[at] != levenshtein_detail::kEmptySlot && keys_[at] != key) at = (at + 1) & last;
        if (keys_[at] == levenshtein_detail::kEmptySlot) {
            keys_[at] = key;
            numbers_[at] = distinct_++;
        }
        return numbers_[at];
    }

    std::uint32_t direct_[kDirect];
    std::vector<std::uint64_t> keys_;
    std::vector<std::uint32_t> numbers_;
    unsigned bits_ = 3;
    std::vector<std::uint32_t> classes_;
    std::uint32_t distinct_ = 0;
};

// Scratch of one bound query, reused from block to block.
struct Scratch {
    std::vector<std::uint32_t> buckets[4];  // the rows taking lanes of 8, 16, 32 and 64 bits, in lane order
    std::vector<std::uint16_t> queryNumbers;  // a prepared block's numbers of the query's letters
    std::vector<std::uint16_t> queryToBlock;  // per query value number: the prepared block's number
    std::vector<std::uint64_t> matches;     // per query value number (and one for none): the lanes' match bits
    std::vector<std::uint64_t> plus, minus, last, up, down;
};

// The bit-parallel steps over the query's n letters, for `words` words of
// lanes: matchOf(i) gives the lanes' match bits of letter i; s.up and
// s.down count the rises and falls of each lane's last row (marked in
// `last`), from s.plus and s.minus as the caller set them.
template <unsigned W, typename MatchOf>
void runSteps(std::size_t n, std::size_t words, const std::uint64_t* last, MatchOf matchOf, Scratch& s) {
    using L = Swar<W>;
    std::uint64_t* plus = s.plus.data();
    std::uint64_t* minus = s.minus.data();
    std::uint64_t* up = s.up.data();
    std::uint64_t* down = s.down.data();
    if (words == 1) {
        // One word of lanes (a small leaf's): the same steps on registers.
        std::uint64_t p = plus[0], m = minus[0], u = up[0], d = down[0];
        const std::uint64_t lastRow = last[0];
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint64_t eq = matchOf(i)[0];
            const std::uint64_t xv = eq | m;
            const std::uint64_t xh = (L::add(eq & p, p) ^ p) | eq;
            std::uint64_t ph = m | ~(xh | p);
            std::uint64_t mh = p & xh;
            u += L::nonzero(ph & lastRow);
            d += L::nonzero(mh & lastRow);
            ph = L::shiftUp(ph) | L::kLow;
            mh = L::shiftUp(mh);
            p = mh | ~(xv | ph);
            m = ph & xv;
        }
        plus[0] = p;
        minus[0] = m;
        up[0] = u;
        down[0] = d;
        return;
    }
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint64_t* match = matchOf(i);
        for (std::size_t k = 0; k < words; ++k) {
            const std::uint64_t eq = match[k];
            const std::uint64_t xv = eq | minus[k];
            const std::uint64_t xh = (L::add(eq & plus[k], plus[k]) ^ plus[k]) | eq;
            std::uint64_t ph = minus[k] | ~(xh | plus[k]);
            std::uint64_t mh = plus[k] & xh;
            up[k] += L::nonzero(ph & last[k]);
            down[k] += L::nonzero(mh & last[k]);
            ph = L::shiftUp(ph) | L::kLow;  // the top row grows by one per query letter
            mh = L::shiftUp(mh);
            plus[k] = mh | ~(xv | ph);
            minus[k] = ph & xv;
        }
    }
}

// Each lane's distance, lane p holding row rowsInLanes[p]: the row's length
// plus the rises less the falls of its last row.
template <unsigned W, typename RowList, typename Rows>
void writeLaneDistances(const RowList& rowsInLanes, const Rows& rows, const Scratch& s, double* out) {
    using L = Swar<W>;
    for (std::size_t p = 0; p < rowsInLanes.size(); ++p) {
        const std::size_t word = p / L::kLanes;
        const unsigned shift = static_cast<unsigned>(p % L::kLanes) * W;
        const std::uint64_t rise = (s.up[word] >> shift) & L::kLaneMask;
        const std::uint64_t fall = (s.down[word] >> shift) & L::kLaneMask;
        out[rowsInLanes[p]] = static_cast<double>(rows.lengthOf(rowsInLanes[p]) + rise - fall);
    }
}

// The rows `picked` (all of lane width W) measured against the query;
// numberAt(r, j) is the query's number (QueryValues) of row r's letter j.
template <unsigned W, typename Rows, typename NumberAt>
void measureLanes(const QueryValues& values, std::size_t n, const Rows& rows, const std::vector<std::uint32_t>& picked,
                  NumberAt numberAt, Scratch& s, double* out) {
    using L = Swar<W>;
    const std::size_t words = (picked.size() + L::kLanes - 1) / L::kLanes;
    // Letters the query lacks set their bits in rows of their own, one per
    // position, never read and so never cleared: all in one row, each would
    // wait for the one before it to be written.
    const std::uint32_t elsewhere = values.elsewhere();
    if (s.matches.size() < (elsewhere + 64) * words) s.matches.resize((elsewhere + 64) * words);
    std::fill(s.matches.begin(), s.matches.begin() + static_cast<std::ptrdiff_t>(elsewhere * words), 0);
    s.plus.assign(words, ~std::uint64_t{0});
    s.minus.assign(words, 0);
    s.last.assign(words, 0);
    s.up.assign(words, 0);
    s.down.assign(words, 0);
    for (std::size_t p = 0; p < picked.size(); ++p) {
        const std::size_t word = p / L::kLanes;
        const unsigned shift = static_cast<unsigned>(p % L::kLanes) * W;
        const std::size_t length = rows.lengthOf(picked[p]);
        for (std::size_t j = 0; j < length; ++j) {
            const std::uint32_t number = numberAt(picked[p], j);
            const std::size_t row = number + (number == elsewhere ? j : 0);
            s.matches[row * words + word] |= (std::uint64_t{1} << j) << shift;
        }
        s.last[word] |= (std::uint64_t{1} << (length - 1)) << shift;
    }
    const std::uint64_t* matches = s.matches.data();
    runSteps<W>(n, words, s.last.data(), [&](std::size_t i) { return matches + values.classOf(i) * words; }, s);
    writeLaneDistances<W>(picked, rows, s, out);
}

// A block of stored words prepared once for every query: the words in
// their lanes (8, 16, 32 or 64 bits by length), and for each distinct value
// the block holds, the lanes' match bits. A query then finds the bits of
// each of its letters with one look-up per letter and block, instead of one
// per stored letter; what is left is the bit-parallel steps. A leaf that
// keeps this beside its words measures them at a fraction of a pair call
// each (bench_block_kernels). Prepared lanes count up to 255 query letters
// in 8-bit lanes; a longer query measures the block as unprepared rows.
//
// A block grows by a word at its end (append) and loses any word (erase),
// the later ones moving up a row, without being prepared again: a leaf
// keeps it in step with its points that way.
class PreparedWords {
public:
    static constexpr std::uint16_t kNoValue = 0xFFFF;

    struct Lanes {
        unsigned bits = 0;
        std::vector<std::uint32_t> rows;   // in lane order
        std::size_t words = 0;             // 64-bit words of lanes
        std::vector<std::uint64_t> last;   // per word: each lane's last row
        std::vector<std::uint64_t> masks;  // per value, then one row of none: `words` words each
    };

    // Prepares `rows` (any lengths); false, with nothing prepared, when they
    // hold more distinct values than 16-bit numbers name.
    template <typename Rows>
    bool assign(const Rows& rows) {
        clear();
        Numbering numbering;
        for (std::size_t r = 0; r < rows.size(); ++r) {
            const std::size_t length = rows.lengthOf(r);
            const unsigned bits = laneBitsFor(length, 0);
            if (length == 0 || bits == 0) {
                elsewhere_.push_back(static_cast<std::uint32_t>(r));
                continue;
            }
            lanes_[bucketOf(bits)].rows.push_back(static_cast<std::uint32_t>(r));
            const double* letters = rows.row(r);
            for (std::size_t j = 0; j < length; ++j)
                if (numbering.number(letters[j], values_) == kNoValue && letters[j] == letters[j]) {
                    clear();
                    return false;
                }
        }
        count_ = rows.size();
        codes_.reserve(values_.size());
        for (double value : values_) codes_.push_back(codeOf(value));
        for (unsigned b = 0; b < 4; ++b) {
            Lanes& lanes = lanes_[b];
            lanes.bits = 8u << b;
            if (lanes.rows.empty()) continue;
            const unsigned perWord = 64 / lanes.bits;
            lanes.words = (lanes.rows.size() + perWord - 1) / perWord;
            lanes.last.assign(lanes.words, 0);
            lanes.masks.assign((values_.size() + 1) * lanes.words, 0);
            for (std::size_t p = 0; p < lanes.rows.size(); ++p)
                setLane(lanes, p, rows.row(lanes.rows[p]), rows.lengthOf(lanes.rows[p]),
                        [&](double value) { return numbering.find(value); });
        }
        return true;
    }

    // Adds a word of `length` letters as the block's next row; false when
    // its values would pass what 16-bit numbers name, and the block is then
    // to be prepared no more.
    bool append(const double* letters, std::size_t length) {
        const auto r = static_cast<std::uint32_t>(count_);
        const unsigned bits = laneBitsFor(length, 0);
        if (length == 0 || bits == 0) {
            elsewhere_.push_back(r);
            ++count_;
            return true;
        }
        for (std::size_t j = 0; j < length; ++j) {
            const double value = letters[j];
            if (value != value || lookUp(value) != kNoValue) continue;
            if (values_.size() + 1 >= kNoValue) return false;
            // The new value's row is the row of none so far, which is clear;
            // a new clear row of none follows it.
            codes_.reserve(values_.size() + 1);
            values_.push_back(value);
            codes_.push_back(codeOf(value));
            for (Lanes& lanes : lanes_) lanes.masks.resize(lanes.masks.size() + lanes.words, 0);
        }
        Lanes& lanes = lanes_[bucketOf(bits)];
        lanes.bits = bits;
        if (lanes.rows.size() % (64 / bits) == 0) resizeWords(lanes, lanes.words + 1);
        lanes.rows.push_back(r);
        setLane(lanes, lanes.rows.size() - 1, letters, length, [&](double value) { return lookUp(value); });
        ++count_;
        return true;
    }

    // Takes row `row` out, the rows after it moving up by one.
    void erase(std::size_t row) {
        const auto r = static_cast<std::uint32_t>(row);
        const auto renumber = [r](std::vector<std::uint32_t>& rows) {
            for (std::uint32_t& at : rows)
                if (at > r) --at;
        };
        for (std::size_t e = 0; e < elsewhere_.size(); ++e)
            if (elsewhere_[e] == r) elsewhere_.erase(elsewhere_.begin() + static_cast<std::ptrdiff_t>(e));
        for (Lanes& lanes : lanes_) {
            for (std::size_t p = 0; p < lanes.rows.size(); ++p)
                if (lanes.rows[p] == r) {
                    dropLane(lanes, p);
                    break;
                }
            renumber(lanes.rows);
        }
        renumber(elsewhere_);
        --count_;
    }

    std::size_t size() const { return count_; }
    // The block's distinct values in the order of their numbers; values()
    // .size() is none(), the row of masks that matches nothing.
    const std::vector<double>& values() const { return values_; }
    std::uint16_t none() const { return static_cast<std::uint16_t>(values_.size()); }
    // Beside each value: the whole number 0 to 255 it is, or kNoCode.
    static constexpr std::uint16_t kNoCode = 0xFFFF;
    const std::vector<std::uint16_t>& codes() const { return codes_; }
    // The number of `value` among the block's values, or none().
    std::uint16_t find(double value) const {
        const std::uint16_t number = lookUp(value);
        return number == kNoValue ? none() : number;
    }
    const Lanes& lanes(unsigned bucket) const { return lanes_[bucket]; }
    // The rows no lane takes: empty ones, and those past 64 values.
    const std::vector<std::uint32_t>& elsewhere() const { return elsewhere_; }

    // The heap memory the block takes, its own object included.
    std::size_t bytes() const {
        std::size_t n = sizeof(*this) + values_.capacity() * sizeof(double) +
                        codes_.capacity() * sizeof(std::uint16_t) + elsewhere_.capacity() * sizeof(std::uint32_t);
        for (const Lanes& lanes : lanes_)
            n += lanes.rows.capacity() * sizeof(std::uint32_t) +
                 (lanes.last.capacity() + lanes.masks.capacity()) * sizeof(std::uint64_t);
        return n;
    }

private:
    static constexpr std::size_t kDirect = 256;

    static unsigned bucketOf(unsigned bits) { return bits == 8 ? 0 : bits == 16 ? 1 : bits == 32 ? 2 : 3; }

    static bool isDirect(double value) {
        return value >= 0.0 && value < static_cast<double>(kDirect) &&
               static_cast<double>(static_cast<int>(value)) == value;
    }

    // Numbers the values of a whole block at once: whole numbers 0 to 255 in
    // a direct table, any other in a hash, so that a block of many values
    // is not numbered by scanning them.
    class Numbering {
    public:
        Numbering() { std::fill(std::begin(direct_), std::end(direct_), kNoValue); }

        std::uint16_t find(double value) const {
            if (isDirect(value)) return direct_[static_cast<int>(value)];
            if (value != value) return kNoValue;
            const auto at = others_.find(levenshtein_detail::keyOf(value));
            return at == others_.end() ? kNoValue : at->second;
        }

        // The number of `value` (kNoValue for NaN), numbered now as the next
        // of `values` if new, unless the numbers ran out (kNoValue too).
        std::uint16_t number(double value, std::vector<double>& values) {
            const std::uint16_t known = find(value);
            if (known != kNoValue || value != value || values.size() + 1 >= kNoValue) return known;
            const auto number = static_cast<std::uint16_t>(values.size());
            values.push_back(value);
            if (isDirect(value))
                direct_[static_cast<int>(value)] = number;
            else
                others_.emplace(levenshtein_detail::keyOf(value), number);
            return number;
        }

    private:
        std::uint16_t direct_[kDirect];
        std::unordered_map<std::uint64_t, std::uint16_t> others_;
    };

    static std::uint16_t codeOf(double value) {
        return isDirect(value) ? static_cast<std::uint16_t>(static_cast<int>(value)) : kNoCode;
    }

    void clear() {
        count_ = 0;
        values_.clear();
        codes_.clear();
        elsewhere_.clear();
        for (Lanes& lanes : lanes_) lanes = Lanes{};
    }

    // A leaf's values are few: a scan finds one. Values compare as doubles
    // (-0.0 is 0.0, NaN is none of them).
    std::uint16_t lookUp(double value) const {
        for (std::size_t k = 0; k < values_.size(); ++k)
            if (values_[k] == value) return static_cast<std::uint16_t>(k);
        return kNoValue;
    }

    // Writes the word into lane p (clear until now).
    template <typename NumberOf>
    static void setLane(Lanes& lanes, std::size_t p, const double* letters, std::size_t length, NumberOf numberOf) {
        const unsigned perWord = 64 / lanes.bits;
        const std::size_t word = p / perWord;
        const unsigned shift = static_cast<unsigned>(p % perWord) * lanes.bits;
        for (std::size_t j = 0; j < length; ++j) {
            const std::uint16_t number = numberOf(letters[j]);
            if (number != kNoValue) lanes.masks[number * lanes.words + word] |= (std::uint64_t{1} << j) << shift;
        }
        lanes.last[word] |= (std::uint64_t{1} << (length - 1)) << shift;
    }

    // Gives the lanes `words` words, keeping the lanes of those that stay.
    void resizeWords(Lanes& lanes, std::size_t words) const {
        const std::size_t rowsOfMasks = values_.size() + 1;
        std::vector<std::uint64_t> masks(rowsOfMasks * words, 0);
        const std::size_t kept = std::min(words, lanes.words);
        for (std::size_t v = 0; v < rowsOfMasks; ++v)
            std::copy_n(lanes.masks.begin() + static_cast<std::ptrdiff_t>(v * lanes.words), kept,
                        masks.begin() + static_cast<std::ptrdiff_t>(v * words));
        lanes.masks.swap(masks);
        lanes.last.resize(words, 0);
        lanes.words = words;
    }

    // Takes lane p out: the last lane moves into it, and a word left with no
    // lane goes.
    void dropLane(Lanes& lanes, std::size_t p) {
        const unsigned w = lanes.bits;
        const unsigned perWord = 64 / w;
        const std::uint64_t laneMask = w == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << w) - 1;
        const std::size_t q = lanes.rows.size() - 1;
        const auto move = [&](std::uint64_t* row) {
            std::uint64_t& to = row[p / perWord];
            std::uint64_t& from = row[q / perWord];
            const unsigned toShift = static_cast<unsigned>(p % perWord) * w;
            const unsigned fromShift = static_cast<unsigned>(q % perWord) * w;
            const std::uint64_t bits = (from >> fromShift) & laneMask;
            to = (to & ~(laneMask << toShift)) | (bits << toShift);
            from &= ~(laneMask << fromShift);
        };
        for (std::size_t v = 0; v <= values_.size(); ++v) move(lanes.masks.data() + v * lanes.words);
        move(lanes.last.data());
        lanes.rows[p] = lanes.rows[q];
        lanes.rows.pop_back();
        if (lanes.rows.empty()) {
            const unsigned bits = lanes.bits;
            lanes = Lanes{};
            lanes.bits = bits;
            return;
        }
        if (lanes.rows.size() % perWord == 0) resizeWords(lanes, lanes.words - 1);
    }

    std::size_t count_ = 0;
    std::vector<double> values_;
    std::vector<std::uint16_t> codes_;
    std::vector<std::uint32_t> elsewhere_;
    Lanes lanes_[4];
};

// The steps of the prepared lanes `lanes` for the query letters whose block
// numbers are `numbers` (n of them); writes each lane's distance, the
// word's length read from its last row.
template <unsigned W>
void measurePreparedLanes(const PreparedWords::Lanes& lanes, const std::uint16_t* numbers, std::size_t n,
                          Scratch& s, double* out) {
    using L = Swar<W>;
    const std::size_t words = lanes.words;
    s.plus.assign(words, ~std::uint64_t{0});
    s.minus.assign(words, 0);
    s.up.assign(words, 0);
    s.down.assign(words, 0);
    const std::uint64_t* masks = lanes.masks.data();
    runSteps<W>(n, words, lanes.last.data(), [&](std::size_t i) { return masks + numbers[i] * words; }, s);
    for (std::size_t p = 0; p < lanes.rows.size(); ++p) {
        const std::size_t word = p / L::kLanes;
        const unsigned shift = static_cast<unsigned>(p % L::kLanes) * W;
        const std::uint64_t lastRow = (lanes.last[word] >> shift) & L::kLaneMask;
        const std::uint64_t rise = (s.up[word] >> shift) & L::kLaneMask;
        const std::uint64_t fall = (s.down[word] >> shift) & L::kLaneMask;
        const auto length = static_cast<std::uint64_t>(__builtin_ctzll(lastRow)) + 1;
        out[lanes.rows[p]] = static_cast<double>(length + rise - fall);
    }
}

}  // namespace levenshtein_rows

template <>
class BoundQuery<Levenshtein> {
public:
    BoundQuery(const Levenshtein& kernel, const double* query, std::size_t length, Lanes = Lanes::portable)
        : kernel_(kernel), query_(query), length_(length) {
        values_.assign(query, length);
    }

    template <typename Rows>
    std::size_t acceptedRows(const Rows& rows) const {
        return rows.size();
    }

    template <typename Rows>
    void measure(const Rows& rows, double cutoff, double* out) const {
        const levenshtein_rows::QueryValues& values = values_;
        measureWith(rows, cutoff, out, [&](std::size_t r, std::size_t j) { return values.find(rows.row(r)[j]); });
    }

    // The same for rows prepared beforehand (`prepared` holds `rows`). The
    // cutoff is not used: the lanes of a word beyond it cost as much as
    // any, and telling which those are would cost more.
    template <typename Rows>
    void measure(const Rows& rows, const levenshtein_rows::PreparedWords& prepared, double cutoff, double* out) const {
        if (!measurePrepared(prepared, out)) {
            measure(rows, cutoff, out);
            return;
        }
        for (std::uint32_t r : prepared.elsewhere()) out[r] = measureOne(rows.row(r), rows.lengthOf(r));
    }

    // Whether prepared lanes take this query (not empty, under 256 letters).
    bool takesPreparedLanes() const { return length_ != 0 && length_ < 256; }

    // Writes out[r] for every row r of `prepared` that a lane holds (not
    // those of prepared.elsewhere()); false, writing nothing, when the
    // query is not one prepared lanes take.
    bool measurePrepared(const levenshtein_rows::PreparedWords& prepared, double* out) const {
        using namespace levenshtein_rows;
        if (!takesPreparedLanes()) return false;
        // The block's number of each query letter: each of the block's
        // values is looked up among the query's, which are fewer look-ups
        // than one per query letter through the block's values.
        std::vector<std::uint16_t>& byQueryValue = scratch_.queryToBlock;
        byQueryValue.assign(values_.numbers(), prepared.none());
        const std::vector<double>& blockValues = prepared.values();
        const std::uint16_t* codes = prepared.codes().data();
        // A value the query lacks lands on elsewhere()'s entry, which no
        // query letter reads.
        for (std::size_t v = 0; v < blockValues.size(); ++v) {
            const std::uint32_t q = codes[v] != PreparedWords::kNoCode ? values_.findDirect(codes[v])
                                                                       : values_.find(blockValues[v]);
            byQueryValue[q] = static_cast<std::uint16_t>(v);
        }
        std::vector<std::uint16_t>& numbers = scratch_.queryNumbers;
        numbers.resize(length_);
        for (std::size_t i = 0; i < length_; ++i) numbers[i] = byQueryValue[values_.classOf(i)];
        const std::uint16_t* q = numbers.data();
        if (!prepared.lanes(0).rows.empty()) measurePreparedLanes<8>(prepared.lanes(0), q, length_, scratch_, out);
        if (!prepared.lanes(1).rows.empty()) measurePreparedLanes<16>(prepared.lanes(1), q, length_, scratch_, out);
        if (!prepared.lanes(2).rows.empty()) measurePreparedLanes<32>(prepared.lanes(2), q, length_, scratch_, out);
        if (!prepared.lanes(3).rows.empty()) measurePreparedLanes<64>(prepared.lanes(3), q, length_, scratch_, out);
        return true;
    }

    // One word measured as the pair kernel measures it (the query first).
    double measureOne(const double* word, std::size_t length) const {
        return length == 0 ? static_cast<double>(length_) : kernel_(query_, length_, word, length);
    }

private:
    template <typename Rows, typename NumberAt>
    void measureWith(const Rows& rows, double cutoff, double* out, NumberAt numberAt) const {
        using namespace levenshtein_rows;
        const bool filter = stopsEarlyAt(cutoff);
        for (std::vector<std::uint32_t>& bucket : scratch_.buckets) bucket.clear();
        for (std::size_t r = 0; r < rows.size(); ++r) {
            const std::size_t length = rows.lengthOf(r);
            if (filter && lengthsApart(length, cutoff)) {
                out[r] = kBeyond;
            } else if (length == 0 || length_ == 0) {
                out[r] = static_cast<double>(length + length_);
            } else if (const unsigned w = laneBitsFor(length, length_); w != 0) {
                scratch_.buckets[bucketOf(w)].push_back(static_cast<std::uint32_t>(r));
            } else {
                out[r] = kernel_(query_, length_, rows.row(r), length);
            }
        }
        const std::vector<std::uint32_t>* b = scratch_.buckets;
        if (!b[0].empty()) measureLanes<8>(values_, length_, rows, b[0], numberAt, scratch_, out);
        if (!b[1].empty()) measureLanes<16>(values_, length_, rows, b[1], numberAt, scratch_, out);
        if (!b[2].empty()) measureLanes<32>(values_, length_, rows, b[2], numberAt, scratch_, out);
        if (!b[3].empty()) measureLanes<64>(values_, length_, rows, b[3], numberAt, scratch_, out);
    }

    static std::size_t bucketOf(unsigned laneBits) { return laneBits == 8 ? 0 : laneBits == 16 ? 1 : laneBits == 32 ? 2 : 3; }

    // Whether a word of `length` letters is certainly beyond the cutoff.
    bool lengthsApart(std::size_t length, double cutoff) const {
        const std::size_t apart = length > length_ ? length - length_ : length_ - length;
        return static_cast<double>(apart) > cutoff;
    }

    const Levenshtein& kernel_;
    const double* query_;
    std::size_t length_;
    levenshtein_rows::QueryValues values_;
    mutable levenshtein_rows::Scratch scratch_;
};

}  // namespace nnds::metrics
