#pragma once

#include <cstddef>

#include "metrics/equal_lengths.hpp"

namespace nnds::metrics {

// The fraction of positions whose coordinates differ; 0 for empty points.
struct Hamming {
    static constexpr const char* name = "hamming";

    double operator()(const double* a, std::size_t lenA, const double* b, std::size_t lenB) const {
        requireEqualLengths(name, lenA, lenB);
        if (lenA == 0) return 0.0;
        std::size_t differing = 0;
        for (std::size_t i = 0; i < lenA; ++i) differing += (a[i] != b[i]) ? 1 : 0;
        return static_cast<double>(differing) / static_cast<double>(lenA);
    }
};

}  // namespace nnds::metrics
