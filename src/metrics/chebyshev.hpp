#pragma once

#include <cmath>
#include <cstddef>

#include "metrics/equal_lengths.hpp"

namespace nnds::metrics {

struct Chebyshev {
    static constexpr const char* name = "chebyshev";

    // A NaN coordinate makes the distance NaN rather than being skipped by
    // the comparison.
    double operator()(const double* a, std::size_t lenA, const double* b, std::size_t lenB) const {
        requireEqualLengths(name, lenA, lenB);
        double largest = 0.0;
        for (std::size_t i = 0; i < lenA; ++i) {
            const double d = std::fabs(a[i] - b[i]);
            if (!(d <= largest)) largest = d;
        }
        return largest;
    }
};

}  // namespace nnds::metrics
