#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

namespace nnds::metrics {

// Edit distance between the sequences of coordinates (insertions, deletions
// and substitutions of one value each cost 1); points of any lengths.
struct Levenshtein {
    static constexpr const char* name = "levenshtein";

    double operator()(const double* a, std::size_t lenA, const double* b, std::size_t lenB) {
        // One row over the shorter sequence.
        if (lenB > lenA) {
            std::swap(a, b);
            std::swap(lenA, lenB);
        }
        row_.resize(lenB + 1);
        for (std::size_t j = 0; j <= lenB; ++j) row_[j] = j;
        for (std::size_t i = 1; i <= lenA; ++i) {
            std::size_t diagonal = row_[0];
            row_[0] = i;
            for (std::size_t j = 1; j <= lenB; ++j) {
                const std::size_t above = row_[j];
                const std::size_t substitution = diagonal + (a[i - 1] == b[j - 1] ? 0 : 1);
                row_[j] = std::min({above + 1, row_[j - 1] + 1, substitution});
                diagonal = above;
            }
        }
        return static_cast<double>(row_[lenB]);
    }

private:
    // Kept between calls so that a distance allocates only when the points
    // outgrow every earlier pair.
    std::vector<std::size_t> row_;
};

}  // namespace nnds::metrics
