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

// Marks entries removed again in a tree that stores them unmarked, as a load
// does: each is found by remove's own search, running from the rotating start
// in effect, with every stored entry counted in size so that no search stops
// short. Afterwards size counts the live entries and offset is back where it
// was. Returns how many entries were marked; fewer than given when one cannot
// be found (bounds that hide it), and then the index is fit only to be
// discarded.
template <typename T>
template <typename Points>
std::size_t NearestNeighborsGNAT<T>::remarkRemoved(const Points& points) {
    const std::size_t start = offset;
    size_ = storedEntries();
    std::size_t marked = 0;
    for (const T& p : points) {
        if (!remove(p)) break;
        ++marked;
    }
    offset = start;
    return marked;
}

// Marks the given leaf slots removed without searching, as a restored copy
// carries them. Requires distinct slots of leaf points, none of them marked.
template <typename T>
void NearestNeighborsGNAT<T>::markRemovedSlots(const std::vector<const T*>& slots) {
    for (const T* slot : slots) removed.insert(slot);
    size_ = storedEntries() - removed.size();
}

}  // namespace nnds
