#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <stdexcept>
#include <string>

namespace nnds::metrics {

// Great-circle distance on the unit sphere between points [latitude,
// longitude] in radians; the answer is the central angle in radians.
struct Haversine {
    static constexpr const char* name = "haversine";

    double operator()(const double* a, std::size_t lenA, const double* b, std::size_t lenB) const {
        if (lenA != 2 || lenB != 2)
            throw std::invalid_argument(std::string(name) + " needs points [latitude, longitude], got lengths " +
                                        std::to_string(lenA) + " and " + std::to_string(lenB));
        const double sinLat = std::sin(0.5 * (a[0] - b[0]));
        const double sinLon = std::sin(0.5 * (a[1] - b[1]));
        const double h = sinLat * sinLat + std::cos(a[0]) * std::cos(b[0]) * sinLon * sinLon;
        // Rounding can lift h just past 1 for antipodal points.
        return 2.0 * std::asin(std::sqrt(std::min(h, 1.0)));
    }
};

}  // namespace nnds::metrics
