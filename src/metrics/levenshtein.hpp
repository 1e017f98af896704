#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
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

inline std::uint64_t bitsOf(double value) {
    std::uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

// Up to 64 values, kept bit for bit to tell whether a later call passes the
// same point again: its address alone could be a freed point's, reused.
struct KeptValues {
    static constexpr std::size_t kMaxLength = 64;

    std::size_t length;  // 0 while nothing is kept (empty points are never kept)
    double values[kMaxLength];

    bool holds(const double* other, std::size_t n) const {
        if (n != length || bitsOf(other[0]) != bitsOf(values[0])) return false;
        std::uint64_t differ = 0;
        for (std::size_t j = 1; j < n; ++j) differ |= bitsOf(other[j]) ^ bitsOf(values[j]);
        return differ == 0;
    }

    // Keeps `other` when it fits, else forgets what was kept.
    void keep(const double* other, std::size_t n) {
        length = n <= kMaxLength ? n : 0;
        std::memcpy(values, other, length * sizeof(double));
    }
};

// A pattern of up to 64 values with the positions of each of its values,
// kept from call to call: a search measures one query against many points,
// and the query's positions are worked out once for all of them. Values 0
// to 255 that are whole numbers (the code points of Latin text) find their
// positions in a direct table; any other value in a hash table, filled only
// when the pattern holds such values. Zero-filled, it holds no pattern.
struct PatternCache {
    static constexpr std::size_t kDirect = 256;
    static constexpr unsigned kHashBits = 7;  // 128 slots hold 64 distinct values half full

    KeptValues pattern;
    std::uint64_t direct[kDirect];
    bool hasOthers;  // whether `keys` holds values outside the direct table
    std::uint64_t keys[std::size_t{1} << kHashBits];
    std::uint64_t masks[std::size_t{1} << kHashBits];

    // The direct table's slot of `value`, or kDirect for any other value.
    // -0.0 takes 0.0's slot; NaN has none.
    static std::size_t directSlot(double value) {
        if (!(value >= 0.0 && value < static_cast<double>(kDirect))) return kDirect;
        const int slot = static_cast<int>(value);
        return static_cast<double>(slot) == value ? static_cast<std::size_t>(slot) : kDirect;
    }

    // Makes `values` (1 to 64 of them) the pattern.
    void load(const double* values, std::size_t m) {
        for (std::size_t j = 0; j < pattern.length; ++j) {
            const std::size_t slot = directSlot(pattern.values[j]);
            if (slot != kDirect) direct[slot] = 0;
        }
        hasOthers = false;
        pattern.keep(values, m);
        for (std::size_t j = 0; j < m; ++j) {
            const double value = values[j];
            const std::uint64_t bit = std::uint64_t{1} << j;
            const std::size_t slot = directSlot(value);
            if (slot != kDirect) {
                direct[slot] |= bit;
            } else if (value == value) {
                if (!hasOthers) std::fill(std::begin(keys), std::end(keys), kEmptySlot);
                hasOthers = true;
                *maskOf(keyOf(value)) |= bit;
            }
        }
    }

    // The positions of `value` in the pattern, as bits.
    std::uint64_t matches(double value) const {
        if (value >= 0.0 && value < static_cast<double>(kDirect)) {
            const int slot = static_cast<int>(value);
            if (static_cast<double>(slot) == value) return direct[slot];
        }
        return hasOthers ? matchesOther(value) : 0;
    }

private:
    std::uint64_t matchesOther(double value) const {
        if (value != value) return 0;
        const std::uint64_t key = keyOf(value);
        constexpr std::size_t last = (std::size_t{1} << kHashBits) - 1;
        for (std::size_t at = slotOf(key, kHashBits);; at = (at + 1) & last) {
            if (keys[at] == key) return masks[at];
            if (keys[at] == kEmptySlot) return 0;
        }
    }

    // The mask of `key`, added empty when missing.
    std::uint64_t* maskOf(std::uint64_t key) {
        constexpr std::size_t last = (std::size_t{1} << kHashBits) - 1;
        std::size_t at = slotOf(key, kHashBits);
        while (keys[at] != kEmptySlot && keys[at] != key) at = (at + 1) & last;
        if (keys[at] == kEmptySlot) {
            keys[at] = key;
            masks[at] = 0;
        }
        return &masks[at];
    }
};

}  // namespace levenshtein_detail

// Edit distance between the sequences of coordinates (insertions, deletions
// and substitutions of one value each cost 1); points of any lengths. Two
// values match when they compare equal as doubles.
//
// Bit-parallel over one sequence (the pattern): one 64-bit word per 64 of
// its values, one step per value of the other. A pattern of up to 64 values
// that comes again is kept with its positions (PatternCache): a search
// passes its query to call after call, and then each call costs only its
// steps. Other pairs take the shorter sequence as the pattern, after a
// common prefix and suffix are set aside, and find a value's positions by
// comparing it with each pattern value (up to 16) or in a table built for
// the call.
//
// The kept pattern makes a kernel object hold state: one object serves one
// thread at a time (each worker of a batch has its own copy of the metric).
// A copy starts with nothing kept. Patterns past 64 values use scratch kept
// per thread.
class Levenshtein {
public:
    static constexpr const char* name = "levenshtein";

    Levenshtein() = default;
    Levenshtein(const Levenshtein&) noexcept {}
    Levenshtein& operator=(const Levenshtein&) noexcept {
        forget();
        return *this;
    }
    Levenshtein(Levenshtein&&) noexcept = default;
    Levenshtein& operator=(Levenshtein&&) noexcept = default;
    ~Levenshtein() = default;

    double operator()(const double* a, std::size_t lenA, const double* b, std::size_t lenB) const {
        using namespace levenshtein_detail;
        if (lenA == 0) return static_cast<double>(lenB);
        if (lenB == 0) return static_cast<double>(lenA);
        if (const PatternCache* cache = cache_.get()) {
            if (cache->pattern.holds(a, lenA)) return static_cast<double>(cachedPattern(*cache, a, lenA, b, lenB));
            if (cache->pattern.holds(b, lenB)) return static_cast<double>(cachedPattern(*cache, b, lenB, a, lenA));
        }
        // An argument at the address it had in the last call that found no
        // kept pattern is taken for a point that comes again, and becomes the
        // pattern. Only a hint: a freed point's address may come back holding
        // other values, which are then kept just as rightly.
        constexpr std::size_t kWord = KeptValues::kMaxLength;
        if (lenA <= kWord && address(a) == lastFirst_) return static_cast<double>(loadAndMeasure(a, lenA, b, lenB));
        if (lenB <= kWord && address(b) == lastSecond_) return static_cast<double>(loadAndMeasure(b, lenB, a, lenA));
        lastFirst_ = address(a);
        lastSecond_ = address(b);
        return static_cast<double>(anyPair(a, lenA, b, lenB));
    }

private:
    // Where comparing every pattern value stops costing less than a table.
    static constexpr std::size_t kShortPattern = 16;

    mutable std::unique_ptr<levenshtein_detail::PatternCache> cache_;
    mutable std::uintptr_t lastFirst_ = 0;
    mutable std::uintptr_t lastSecond_ = 0;

    static std::uintptr_t address(const double* p) { return reinterpret_cast<std::uintptr_t>(p); }

    void forget() const {
        cache_.reset();
        lastFirst_ = lastSecond_ = 0;
    }

    // Makes `pattern` (1 to 64 values) the kept one and measures it against `text`.
    std::size_t loadAndMeasure(const double* pattern, std::size_t m, const double* text, std::size_t n) const {
        if (!cache_) cache_.reset(new levenshtein_detail::PatternCache());
        cache_->load(pattern, m);
        return cachedPattern(*cache_, pattern, m, text, n);
    }

    // The distance between the cached pattern (`pattern`, m values) and a
    // text of any length. A common prefix of k values leaves the column at
    // |row - k|, whose differences are known without a step; a common suffix
    // of s values leaves the distance at row m - s of the last column: the
    // pattern's positions serve both as they are.
    static std::size_t cachedPattern(const levenshtein_detail::PatternCache& cache, const double* pattern,
                                     std::size_t m, const double* text, std::size_t n) {
        const std::size_t shorter = std::min(m, n);
        std::size_t prefix = 0;
        while (prefix < shorter && pattern[prefix] == text[prefix]) ++prefix;
        std::size_t suffix = 0;
        while (suffix < shorter - prefix && pattern[m - 1 - suffix] == text[n - 1 - suffix]) ++suffix;
        const std::size_t rows = m - suffix;
        const std::size_t end = n - suffix;
        if (rows == prefix) return end - prefix;
        // Rows within the prefix's length fall by one each, the rest rise.
        std::uint64_t minus = prefix == 0 ? 0 : ~std::uint64_t{0} >> (64 - prefix);
        std::uint64_t plus = ~minus;
        const unsigned lastRow = static_cast<unsigned>(rows - 1);
        std::size_t distance = rows - prefix;
        for (std::size_t i = prefix; i < end; ++i) {
            const std::uint64_t match = cache.matches(text[i]);
            const std::uint64_t xv = match | minus;
            const std::uint64_t xh = (((match & plus) + plus) ^ plus) | match;
            std::uint64_t ph = minus | ~(xh | plus);
            std::uint64_t mh = plus & xh;
            distance += (ph >> lastRow) & 1;
            distance -= (mh >> lastRow) & 1;
            ph = (ph << 1) | 1;  // the top row grows by one per text value
            mh <<= 1;
            plus = mh | ~(xv | ph);
            minus = ph & xv;
        }
        return distance;
    }

    static std::size_t anyPair(const double* a, std::size_t lenA, const double* b, std::size_t lenB) {
        // A common prefix or suffix leaves the distance unchanged.
        while (lenA > 0 && lenB > 0 && a[0] == b[0]) ++a, ++b, --lenA, --lenB;
        while (lenA > 0 && lenB > 0 && a[lenA - 1] == b[lenB - 1]) --lenA, --lenB;
        if (lenB > lenA) {
            std::swap(a, b);
            std::swap(lenA, lenB);
        }
        if (lenB == 0) return lenA;
        if (lenB <= kShortPattern) return shortPattern(b, lenB, a, lenA);
        if (lenB <= 64) return oneWord(b, lenB, a, lenA);
        return blocks(b, lenB, a, lenA);
    }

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
