#pragma once

#include <cfloat>
#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <vector>

#include "distance_matrix.hpp"

namespace nnds {

// Greedy farthest-point selection of split centres. The first centre is drawn
// at random from `generator`; each further one is the point farthest from the
// centres chosen so far.
template <typename T>
class GreedyKCenters {
public:
    using DistanceFn = std::function<double(const T&, const T&)>;

    GreedyKCenters() = default;

    void setSeed(std::uint32_t seed) { generator.seed(seed); }

    // Chooses between 1 and k centres among `points` (indices into it, in the
    // order chosen) and fills dists(j, i) with the distance from point j to
    // centre i for every chosen centre. Requires points non-empty, k >= 1,
    // and dists sized for them (a row per point, a column per centre).
    void selectCenters(const std::vector<T>& points, std::uint32_t k,
                       std::vector<unsigned int>& centers, DistanceMatrix& dists) {
        const std::size_t n = points.size();
        std::vector<double> minDist(n, std::numeric_limits<double>::infinity());
        centers.clear();
        centers.reserve(k);

        centers.push_back(static_cast<unsigned int>(drawFirstCenter(n)));
        for (std::uint32_t i = 1; i < k; ++i) {
            const T& center = points[centers[i - 1]];
            double maxDist = -std::numeric_limits<double>::infinity();
            std::size_t ind = 0;
            for (std::size_t j = 0; j < n; ++j) {
                const double d = distanceFunction(points[j], center);
                dists(j, i - 1) = d;
                if (d < minDist[j]) minDist[j] = d;
                if (minDist[j] > maxDist) {
                    ind = j;
                    maxDist = minDist[j];
                }
            }
            // Every point already sits on a centre: another one would not be distinct.
            if (maxDist < DBL_EPSILON) break;
            centers.push_back(static_cast<unsigned int>(ind));
        }

        const std::size_t last = centers.size() - 1;
        const T& center = points[centers[last]];
        for (std::size_t j = 0; j < n; ++j) dists(j, last) = distanceFunction(points[j], center);
    }

    DistanceFn distanceFunction;
    std::mt19937 generator;

private:
    // Uniform draw in [0, n) by masking to the bit length of n - 1 and
    // rejecting values past the range. Written out rather than taken from a
    // library distribution so that a seed always yields the same pivots.
    std::size_t drawFirstCenter(std::size_t n) {
        const std::uint32_t n32 = static_cast<std::uint32_t>(n);
        if (n32 == 1) return 0;
        const std::uint32_t range = n32 - 1;  // n32 == 0 takes the whole output
        std::uint32_t mask = range;
        mask |= mask >> 1;
        mask |= mask >> 2;
        mask |= mask >> 4;
        mask |= mask >> 8;
        mask |= mask >> 16;
        for (;;) {
            const std::uint32_t u = static_cast<std::uint32_t>(generator()) & mask;
            if (u <= range) return u;
        }
    }
};

}  // namespace nnds
