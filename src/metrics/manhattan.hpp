/*
 * Sums the absolute coordinate differences of two vectors: (1, 5) and (4, 3) give 3 + 2 = 5.
 */
#pragma once

#include <cmath>
#include <cstddef>

#include "metrics/equal_lengths.hpp"

namespace nnds::metrics {

struct Manhattan {
    static constexpr const char* name = "manhattan";

    double operator()(const double* a, std::size_t lenA, const double* b, std::size_t lenB) const {
        // Comes first because the loop indexes b by lenA alone.
        requireEqualLengths(name, lenA, lenB);
        double sum = 0.0;
        for (std::size_t i = 0; i < lenA; ++i) sum += std::fabs(a[i] - b[i]);
        return sum;
    }
};

}  // namespace nnds::metrics
