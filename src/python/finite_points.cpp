/*
 * Scans points in row order for a NaN or infinite coordinate and throws at the first, scanning
 * nothing unless the installed metric is a ready-made one of coordinates.
 */
#include "finite_points.hpp"

#include <cmath>
#include <cstddef>
#include <stdexcept>

#include "metric_binding.hpp"

namespace {

// The metric is empty until one is installed, so it is tested before being dereferenced.
bool takesFiniteOnly(const GuardedIndex& index) { return index.metric && isReadyMetricOfCoordinates(*index.metric); }

// The first non-finite coordinate's position, or the point's size.
std::size_t firstNonFinite(const PointPtr& point) {
    std::size_t column = 0;
    for (const double x : *point) {
        if (!std::isfinite(x)) return column;
        ++column;
    }
    // Reaching the size means all finite: (1, nan, inf) gives 1, (1, 2) gives 2, and an empty
    // point gives 0, so it passes.
    return column;
}

[[noreturn]] void refuse(const std::string& where, double value) {
    // NaN is tested first: it fails value > 0 and would otherwise be reported as -inf.
    throw std::invalid_argument(where + " is " + (std::isnan(value) ? "nan" : value > 0 ? "inf" : "-inf") +
                                ": the ready-made metrics of coordinates take finite ones only.");
}

}  // namespace

void requireFiniteUnderReadyMetric(const GuardedIndex& index, const PointPtr& point, const std::string& argument) {
    if (!takesFiniteOnly(index)) return;
    const std::size_t column = firstNonFinite(point);
    if (column < point->size()) refuse(argument + "[" + std::to_string(column) + "]", (*point)[column]);
}

void requireFiniteUnderReadyMetric(const GuardedIndex& index, const std::vector<PointPtr>& points,
                                   const std::string& argument) {
    if (!takesFiniteOnly(index)) return;
    for (std::size_t row = 0; row < points.size(); ++row) {
        const std::size_t column = firstNonFinite(points[row]);
        if (column < points[row]->size())
            refuse(argument + "[" + std::to_string(row) + "][" + std::to_string(column) + "]", (*points[row])[column]);
    }
}
