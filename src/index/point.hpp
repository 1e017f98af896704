#pragma once

#include <functional>
#include <memory>
#include <vector>

// The coordinates of one point. A distinct type (rather than a plain vector)
// so that Python sees points as their own class and handles keep identity.
template <typename T>
class vectorSerializable : public std::vector<T> {
public:
    using std::vector<T>::vector;
};

// A point handle. Identity is the pointer: two handles name the same point
// exactly when they hold the same object, whatever the coordinates.
using PointPtr = std::shared_ptr<vectorSerializable<double>>;

// The metric. Empty until installed; calling it empty throws
// std::bad_function_call.
using DistanceFunction = std::function<double(const PointPtr&, const PointPtr&)>;

// Hints that a stored point is about to be measured. Every distance call runs
// user code for far longer than a memory access takes, so fetching the next
// point's storage one call ahead hides the cache misses of large indexes.
template <typename T>
inline void prefetchHandle(const T&) {}
template <typename T>
inline void prefetchCoordinates(const T&) {}

inline void prefetchHandle(const PointPtr& p) { __builtin_prefetch(p.get()); }
inline void prefetchCoordinates(const PointPtr& p) { __builtin_prefetch(p->data()); }
