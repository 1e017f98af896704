/*
 * Adds up squared coordinate differences in one pass and takes the root once at the end.
 */
#pragma once

#include <cmath>
#include <cstddef>

#include "metrics/equal_lengths.hpp"

namespace nnds::metrics {

struct Euclidean {
    static constexpr const char* name = "euclidean";

    double operator()(const double* a, std::size_t lenA, const double* b, std::size_t lenB) const {
        requireEqualLengths(name, lenA, lenB);
        double sum = 0.0;
        for (std::size_t i = 0; i < lenA; ++i) {
            const double d = a[i] - b[i];
            sum += d * d;
        }
        // (0, 0) and (3, 4) sum to 9 + 16 = 25, giving 5; two empty points give 0.
        return std::sqrt(sum);
    }
};

}  // namespace nnds::metrics
