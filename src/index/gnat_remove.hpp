#pragma once

// Removal of NearestNeighborsGNAT: lazy marks that a rebuild purges, or, under
// incremental removal, entries taken out where they lie. Included at the end
// of nearest_neighbors_gnat.hpp.

namespace nnds {

// Finds p's own entry with a 1-nearest search (which prefers the object itself
// among entries at distance ~0) and marks its slot. A marked pivot, or a full
// cache of marks, rebuilds the tree at once, which keeps the call sequences
// of this mode free of routing points.
template <typename T>
bool NearestNeighborsGNAT<T>::remove(const T& p) {
    if (incrementalRemoval) return removeInPlace(p);
    if (size_ == 0 || !p) return false;
    SearchK search(p, 1, distanceFunction, offset, keptPivotDistances);
    const bool isPivot = nearestKSearch(p, search);
    if (search.heap.empty()) return false;
    const T* slot = search.heap.top().second;
    if (*slot != p) return false;
    // The search only reads the tree; the index's own node is written.
    markSlot(const_cast<Node&>(*search.resultNode), slot);
    --size_;
    if (isPivot || removed.size() >= removedCacheSize) rebuild();
    return true;
}

// Finds p's entry by identity, without a distance call. A leaf entry leaves
// its leaf (the node's bounds stay valid, only looser); a pivot stays as a
// routing point, marked, until a rebuild purges it. The rebuild comes when the
// marks fill the cache, when routing points grow past their share of the
// nodes, or when nothing live is left.
template <typename T>
bool NearestNeighborsGNAT<T>::removeInPlace(const T& p) {
    if (size_ == 0 || !p) return false;
    ensureLocator();
    Node* holder = locator.takeFirst(p);
    if (holder == nullptr) return false;
    Node& node = *holder;
    --size_;
    std::uint32_t number = 0;
    if (!dropLeafEntry(node, p, number)) {
        // The node's live pivot: the only other entry a pair can name.
        markSlot(node, &node.pivot);
        if (removed.size() >= removedCacheSize || routingPivotsExceedShare()) {
            rebuild();
            return true;
        }
    } else if (!holdsEntry(p)) {
        if (slotNumbersStale()) pointNumbers.erase(p);
        else pointNumbers.eraseNumber(number);
    }
    if (size_ == 0) rebuild();
    return true;
}

// Takes one entry holding p out of node's points, keeping the others in order.
// A leaf left with under a quarter of its room gives the rest back (leaves
// hold no marks under incremental removal, so no slot address matters).
template <typename T>
bool NearestNeighborsGNAT<T>::dropLeafEntry(Node& node, const T& p, std::uint32_t& number) {
    std::vector<T>& points = node.points;
    for (std::size_t j = 0; j < points.size(); ++j) {
        if (points[j] != p) continue;
        number = node.numbers[j];
        if (filters(node)) {
            const auto first = node.leafDistances.begin() + static_cast<std::ptrdiff_t>(j * keptPivotDistances);
            node.leafDistances.erase(first, first + static_cast<std::ptrdiff_t>(keptPivotDistances));
        }
        points.erase(points.begin() + static_cast<std::ptrdiff_t>(j));
        node.numbers.erase(node.numbers.begin() + static_cast<std::ptrdiff_t>(j));
        node.run.endBefore(j);
        if (!node.pointMarks.empty()) node.pointMarks.erase(node.pointMarks.begin() + static_cast<std::ptrdiff_t>(j));
        if (node.words) node.words->erase(j);
        if (points.capacity() >= 16 && 4 * points.size() < points.capacity()) shrinkLeaf(node);
        return true;
    }
    return false;
}

// Best effort: a removal must not fail for want of memory to save memory.
template <typename T>
void NearestNeighborsGNAT<T>::shrinkLeaf(Node& node) {
    try {
        std::vector<T>(node.points.begin(), node.points.end()).swap(node.points);
        std::vector<std::uint32_t>(node.numbers.begin(), node.numbers.end()).swap(node.numbers);
        std::vector<float>(node.leafDistances.begin(), node.leafDistances.end()).swap(node.leafDistances);
        std::vector<std::uint8_t>(node.pointMarks.begin(), node.pointMarks.end()).swap(node.pointMarks);
    } catch (const std::bad_alloc&) {
    }
}

// Whether any entry, live or routing, still holds the object p.
template <typename T>
bool NearestNeighborsGNAT<T>::holdsEntry(const T& p) const {
    if (locator.contains(p)) return true;
    for (const T* slot : removed)
        if (*slot == p) return true;
    return false;
}

// Whether the object p has an entry that is not removed, found by identity
// without a distance call: through the locator when it is kept (it pairs the
// live entries only), otherwise by a walk over the tree.
template <typename T>
bool NearestNeighborsGNAT<T>::holdsLiveEntry(const T& p) const {
    if (size_ == 0 || !p) return false;
    if (locatorBuilt) return locator.contains(p);
    std::vector<const Node*> stack{tree};
    while (!stack.empty()) {
        const Node* node = stack.back();
        stack.pop_back();
        if (node->pivot == p && !node->pivotMarked()) return true;
        for (std::size_t j = 0; j < node->points.size(); ++j)
            if (node->points[j] == p && !isMarkedPoint(*node, j)) return true;
        for (const Node* child : node->children) stack.push_back(child);
    }
    return false;
}

// Only pivots carry marks under incremental removal.
template <typename T>
bool NearestNeighborsGNAT<T>::routingPivotsExceedShare() const {
    std::size_t nodes = 0;
    forEachNode([&](const Node&) { ++nodes; });
    return removed.size() * kRoutingShareDivisor > nodes;
}

template <typename T>
void NearestNeighborsGNAT<T>::ensureLocator() {
    if (locatorBuilt) return;
    locator.clear();
    locator.reserve(size_);
    std::vector<Node*> stack;
    if (tree) stack.push_back(tree);
    while (!stack.empty()) {
        Node* node = stack.back();
        stack.pop_back();
        if (!node->pivotMarked()) locator.insert(node->pivot, node);
        for (const T& q : node->points) locator.insert(q, node);
        for (Node* child : node->children) stack.push_back(child);
    }
    locatorBuilt = true;
}

// After split's leaf became a subtree, points the pairs of every entry that
// moved down at the node now holding it.
template <typename T>
void NearestNeighborsGNAT<T>::relocateSplitEntries(Node& split) {
    if (!locatorBuilt) return;
    const auto moveTo = [&](const T& q, Node* to) { locator.replace(q, &split, to); };
    std::vector<Node*> stack(split.children.begin(), split.children.end());
    while (!stack.empty()) {
        Node* node = stack.back();
        stack.pop_back();
        moveTo(node->pivot, node);
        for (const T& q : node->points) moveTo(q, node);
        for (Node* child : node->children) stack.push_back(child);
    }
}

// Before a rebuild under incremental removal: the routing points it purges
// leave the point table, unless the same object also has a live entry.
template <typename T>
void NearestNeighborsGNAT<T>::forgetPurgedNumbers() {
    if (!incrementalRemoval || removed.empty()) return;
    ensureLocator();
    if (slotNumbersStale()) {
        for (const T* slot : removed)
            if (!locator.contains(*slot)) pointNumbers.erase(*slot);
        return;
    }
    forEachNode([&](const Node& node) {
        if (node.pivotMarked() && !locator.contains(node.pivot)) pointNumbers.eraseNumber(node.pivotNumber);
    });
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

// Marks the given entry slots removed without searching, as a restored copy
// carries them. Requires distinct entry slots, none of them marked.
template <typename T>
void NearestNeighborsGNAT<T>::markRemovedSlots(const std::vector<const T*>& slots) {
    for (const T* slot : slots) removed.insert(slot);
    recountMarks();
    size_ = storedEntries() - removed.size();
}

template <typename T>
void NearestNeighborsGNAT<T>::recountMarks() {
    std::vector<Node*> stack;
    if (tree) stack.push_back(tree);
    while (!stack.empty()) {
        Node* node = stack.back();
        stack.pop_back();
        node->marks = isMarkedRemoved(&node->pivot) ? Node::kPivotMark : 0;
        node->pointMarks.clear();
        for (std::size_t j = 0; j < node->points.size() && !removed.empty(); ++j) {
            if (!isMarkedRemoved(&node->points[j])) continue;
            if (node->pointMarks.empty()) node->pointMarks.assign(node->points.size(), 0);
            node->pointMarks[j] = 1;
            ++node->marks;
        }
        for (Node* child : node->children) stack.push_back(child);
    }
}

}  // namespace nnds
