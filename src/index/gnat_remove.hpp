#pragma once

// Lazy removal of NearestNeighborsGNAT. Included at the end of
// nearest_neighbors_gnat.hpp.

namespace nnds {

// Finds p's own entry with a 1-nearest search (which prefers the object itself
// among entries at distance ~0) and marks its slot. A marked pivot, or a full
// cache of marks, rebuilds the tree at once: searches only skip marked points
// of leaves, never pivots.
template <typename T>
bool NearestNeighborsGNAT<T>::remove(const T& p) {
    if (size_ == 0 || !p) return false;
    SearchK search(p, 1);
    const bool isPivot = nearestKSearch(p, search);
    const T* slot = search.heap.top().second;
    if (*slot != p) return false;
    removed.insert(slot);
    --size_;
    if (isPivot || removed.size() >= removedCacheSize) rebuild();
    return true;
}

}  // namespace nnds
