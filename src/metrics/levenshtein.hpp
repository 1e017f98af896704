#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace nnds::metrics {

namespace levenshtein_detail {

// Values are compared as doubles are: -0.0 matches 0.0 and NaN matches
// nothing, itself included. A value's key is its bit pattern with -0.0
// folded onto 0.0, so that equal keys are exactly equal values; NaN gets no
// key and no bit.
inline std::uint64_t keyOf(double value) {
    if (value == 0.0) value = 0.0;
    std::uint64_t key;
    std::memcpy(&key, &value, sizeof key);
    return key;
}

// A NaN pattern: never the key of a value that has one.
constexpr std::uint64_t kEmptySlot = ~std::uint64_t{0};

inline std::size_t slotOf(std::uint64_t key, unsigned bits) {
    return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> (64 - bits));
}

// The smallest power of two holding `count` keys at most half full.
inline unsigned tableBits(std::size_t count) {
    unsigned bits = 3;
    while ((std::size_t{1} << bits) < 2 * count) ++bits;
    return bits;
}

// For each distinct value of the pattern, the positions holding it as bits
// (`words` 64-bit words per value), in an open-addressing table over caller
// storage: `keys` and `masks` hold 2^bits slots (times `words` masks).
struct MatchTable {
    std::uint64_t* keys;
    std::uint64_t* masks;
    unsigned bits;
    std::size_t words;

    void build(const double* pattern, std::size_t length) {
        const std::size_t slots = std::size_t{1} << bits;
        std::fill(keys, keys + slots, kEmptySlot);
        std::fill(masks, masks + slots * words, std::uint64_t{0});
        const std::size_t last = slots - 1;
        for (std::size_t j = 0; j < length; ++j) {
            const double value = pattern[j];
            if (value != value) continue;
            const std::uint64_t key = keyOf(value);
            std::size_t slot = slotOf(key, bits);
            while (keys[slot] != kEmptySlot && keys[slot] != key) slot = (slot + 1) & last;
            keys[slot] = key;
            masks[slot * words + j / 64] |= std::uint64_t{1} << (j % 64);
        }
    }

    // The masks of `value`, or null when the pattern does not hold it.
    const std::uint64_t* find(double value) const {
        if (value != value) return nullptr;
        const std::uint64_t key = keyOf(value);
        const std::size_t last = (std::size_t{1} << bits) - 1;
        for (std::size_t slot = slotOf(key, bits);; slot = (slot + 1) & last) {
            if (keys[slot] == key) return masks + slot * words;
            if (keys[slot] == kEmptySlot) return nullptr;
        }
    }
};

// One 64-row block of the dynamic program's column, advanced by one text
// value (Myers' bit-vector step, with the horizontal difference `carryIn`
// entering the block's top row): updates the vertical differences `plus`
// and `minus` and returns the horizontal difference leaving its row 63.
// `rowDelta` receives the horizontal difference at row `row` of the block.
inline int advanceBlock(std::uint64_t match, std::uint64_t& plus, std::uint64_t& minus, int carryIn, unsigned row,
                        int& rowDelta) {
    const std::uint64_t carryNegative = carryIn < 0 ? 1 : 0;
    const std::uint64_t carryPositive = carryIn > 0 ? 1 : 0;
    const std::uint64_t xv = match | minus;
    match |= carryNegative;
    const std::uint64_t xh = (((match & plus) + plus) ^ plus) | match;
    std::uint64_t ph = minus | ~(xh | plus);
    std::uint64_t mh = plus & xh;
    rowDelta = static_cast<int>((ph >> row) & 1) - static_cast<int>((mh >> row) & 1);
    const int carryOut = static_cast<int>(ph >> 63) - static_cast<int>(mh >> 63);
    ph = (ph << 1) | carryPositive;
    mh = (mh << 1) | carryNegative;
    plus = mh | ~(xv | ph);
    minus = ph & xv;
    return carryOut;
}

// The positions of a short pattern holding `value`, as bits: comparing with
// every value costs less than building a table for so few.
inline std::uint64_t matchesIn(const double* pattern, std::size_t length, double value) {
    std::uint64_t bits = 0;
    for (std::size_t j = 0; j < length; ++j) bits |= static_cast<std::uint64_t>(pattern[j] == value) << j;
    return bits;
}

// Storage for patterns longer than one word, kept per thread so that calls
// allocate only when their points outgrow every earlier pair on that thread.
struct LongPatternScratch {
    std::vector<std::uint64_t> keys, masks, plus, minus;
};

inline LongPatternScratch& longPatternScratch() {
    thread_local LongPatternScratch scratch;
    return scratch;
}

}  // namespace levenshtein_detail

// Edit distance between the sequences of coordinates (insertions, deletions
// and substitutions of one value each cost 1); points of any lengths. Two
// values match when they compare equal as doubles.
//
// Bit-parallel over the shorter sequence (the pattern): one 64-bit word per
// 64 of its values, one step per value of the longer one, after a common
// prefix and suffix are set aside. A value's positions in the pattern come
// from comparing it with each pattern value (up to 16) or from a table
// built once per call. Holds no state: calls from several threads at once
// are safe; scratch is on the stack, or per thread past 64 values.
struct Levenshtein {
    static constexpr const char* name = "levenshtein";

    double operator()(const double* a, std::size_t lenA, const double* b, std::size_t lenB) const {
        using namespace levenshtein_detail;
        // A common prefix or suffix leaves the distance unchanged.
        while (lenA > 0 && lenB > 0 && a[0] == b[0]) ++a, ++b, --lenA, --lenB;
        while (lenA > 0 && lenB > 0 && a[lenA - 1] == b[lenB - 1]) --lenA, --lenB;
        if (lenB > lenA) {
            std::swap(a, b);
            std::swap(lenA, lenB);
        }
        if (lenB == 0) return static_cast<double>(lenA);
        if (lenB <= kShortPattern) return static_cast<double>(shortPattern(b, lenB, a, lenA));
        if (lenB <= 64) return static_cast<double>(oneWord(b, lenB, a, lenA));
        return static_cast<double>(blocks(b, lenB, a, lenA));
    }

private:
    // Where comparing every pattern value stops costing less than a table.
    static constexpr std::size_t kShortPattern = 16;

    static std::size_t shortPattern(const double* pattern, std::size_t m, const double* text, std::size_t n) {
        using namespace levenshtein_detail;
        const unsigned lastRow = static_cast<unsigned>(m - 1);
        std::uint64_t plus = ~std::uint64_t{0}, minus = 0;
        std::size_t distance = m;
        for (std::size_t i = 0; i < n; ++i) {
            int delta;
            advanceBlock(matchesIn(pattern, m, text[i]), plus, minus, 1, lastRow, delta);
            distance += delta;
        }
        return distance;
    }

    static std::size_t oneWord(const double* pattern, std::size_t m, const double* text, std::size_t n) {
        using namespace levenshtein_detail;
        constexpr unsigned kMaxBits = 7;  // 128 slots hold 64 distinct values half full
        std::uint64_t keys[std::size_t{1} << kMaxBits];
        std::uint64_t masks[std::size_t{1} << kMaxBits];
        MatchTable table{keys, masks, std::min(tableBits(m), kMaxBits), 1};
        table.build(pattern, m);
        const unsigned lastRow = static_cast<unsigned>(m - 1);
        std::uint64_t plus = ~std::uint64_t{0}, minus = 0;
        std::size_t distance = m;
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint64_t* match = table.find(text[i]);
            int delta;
            advanceBlock(match ? *match : 0, plus, minus, 1, lastRow, delta);
            distance += delta;
        }
        return distance;
    }

    static std::size_t blocks(const double* pattern, std::size_t m, const double* text, std::size_t n) {
        using namespace levenshtein_detail;
        const std::size_t words = (m + 63) / 64;
        const unsigned bits = tableBits(m);
        LongPatternScratch& scratch = longPatternScratch();
        scratch.keys.resize(std::size_t{1} << bits);
        scratch.masks.resize((std::size_t{1} << bits) * words);
        scratch.plus.assign(words, ~std::uint64_t{0});
        scratch.minus.assign(words, 0);
        MatchTable table{scratch.keys.data(), scratch.masks.data(), bits, words};
        table.build(pattern, m);
        const unsigned lastRow = static_cast<unsigned>((m - 1) % 64);
        std::uint64_t* plus = scratch.plus.data();
        std::uint64_t* minus = scratch.minus.data();
        std::size_t distance = m;
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint64_t* match = table.find(text[i]);
            int carry = 1;  // the top row grows by one per text value
            int delta = 0;
            for (std::size_t w = 0; w < words; ++w)
                carry = advanceBlock(match ? match[w] : 0, plus[w], minus[w], carry, lastRow, delta);
            distance += delta;  // the last block's
        }
        return distance;
    }
};

}  // namespace nnds::metrics
