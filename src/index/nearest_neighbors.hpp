/*
 * Fixes the operations a nearest-neighbour index offers and keeps the metric they measure with,
 * leaving storage and searching to derived classes.
 */
#pragma once

#include <cstddef>
#include <vector>

#include "point.hpp"

namespace nnds {

// The abstract nearest-neighbour index over elements of type T.
template <typename T>
class NearestNeighbors {
public:
    using DistanceFn = std::function<double(const T&, const T&)>;

    virtual ~NearestNeighbors() = default;

    // An index that stores distances must override this, as the GNAT does to rebuild its tree.
    virtual void setDistanceFunction(const DistanceFn& f) {
        // Copying may throw but swapping cannot, so a failed copy leaves the old metric installed.
        DistanceFn tmp(f);
        distanceFunction.swap(tmp);
    }

    virtual void clear() = 0;
    virtual void add(const T& p) = 0;
    virtual void add(const std::vector<T>& v) = 0;
    virtual bool remove(const T& p) = 0;
    virtual T nearest(const T& q) const = 0;
    virtual void nearestK(const T& q, std::size_t k, std::vector<T>& out) const = 0;
    virtual void nearestR(const T& q, double radius, std::vector<T>& out) const = 0;
    virtual std::size_t size() const = 0;
    virtual void list(std::vector<T>& out) const = 0;

protected:
    // Empty until set; calling it then throws std::bad_function_call.
    DistanceFn distanceFunction;
};

}  // namespace nnds
