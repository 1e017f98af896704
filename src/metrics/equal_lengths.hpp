/*
 * Stops a metric with invalid_argument before its coordinate loop, which indexes both arrays by
 * the first length alone; two zero lengths pass.
 */
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>

namespace nnds::metrics {

inline void requireEqualLengths(const char* metric, std::size_t lenA, std::size_t lenB) {
    if (lenA != lenB)
        throw std::invalid_argument(std::string(metric) + " needs points of equal length, got lengths " +
                                    std::to_string(lenA) + " and " + std::to_string(lenB));
}

}  // namespace nnds::metrics
