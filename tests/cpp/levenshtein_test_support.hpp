#pragma once

// The plain dynamic program that the bit-parallel edit distances are checked
// against, and the random sequences they are checked on.

#include <algorithm>
#include <cstddef>
#include <limits>
#include <random>
#include <vector>

namespace levenshtein_test {

using Sequence = std::vector<double>;

inline double referenceDistance(const Sequence& s, const Sequence& t) {
    std::vector<std::size_t> row(t.size() + 1);
    for (std::size_t j = 0; j <= t.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= s.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= t.size(); ++j) {
            const std::size_t above = row[j];
            row[j] = std::min({above + 1, row[j - 1] + 1, diagonal + (s[i - 1] == t[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return static_cast<double>(row[t.size()]);
}

// Values drawn from a small alphabet so that matches are frequent, with the
// values whose equality is special among them.
inline Sequence randomSequence(std::mt19937_64& rng, std::size_t length, const Sequence& alphabet) {
    std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
    Sequence s(length);
    for (double& v : s) v = alphabet[pick(rng)];
    return s;
}

// A copy of `s` with a few random edits, so that the distance is small next
// to the lengths (the case the affix trimming and the bit carries meet).
inline Sequence edited(std::mt19937_64& rng, Sequence s, const Sequence& alphabet, std::size_t edits) {
    std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
    for (std::size_t e = 0; e < edits; ++e) {
        const std::size_t at = s.empty() ? 0 : rng() % (s.size() + 1);
        switch (rng() % 3) {
            case 0: s.insert(s.begin() + static_cast<std::ptrdiff_t>(at), alphabet[pick(rng)]); break;
            case 1: if (at < s.size()) s.erase(s.begin() + static_cast<std::ptrdiff_t>(at)); break;
            default: if (at < s.size()) s[at] = alphabet[pick(rng)]; break;
        }
    }
    return s;
}

inline const double kNaN = std::numeric_limits<double>::quiet_NaN();

struct Alphabet {
    const char* name;
    Sequence values;
};

inline const Alphabet kAlphabets[] = {
    {"binary", {0.0, 1.0}},
    {"letters", {97, 98, 99, 100, 101, 102, 103, 104}},
    {"beyond ASCII", {233, 0x4E2D, 0x1F600, 0x10FFFF, 97, 1e300}},
    {"signed zeros and NaN", {0.0, -0.0, kNaN, 1.0, -kNaN}},
    {"many distinct", [] {
         Sequence v;
         for (int i = 0; i < 300; ++i) v.push_back(i * 0.5 - 20);
         return v;
     }()},
};

}  // namespace levenshtein_test
