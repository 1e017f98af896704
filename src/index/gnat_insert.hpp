#pragma once

// Insertion, node split, bulk build and rebuild of NearestNeighborsGNAT.
// Included at the end of nearest_neighbors_gnat.hpp.

namespace nnds {

template <typename T>
void NearestNeighborsGNAT<T>::add(const T& p) {
    if (!tree) {
        tree = newNode(static_cast<int>(degree), p, upcomingNumber(), static_cast<int>(maxNumPtsPerLeaf));
        size_ = 1;
        if (locatorBuilt) locator.insert(p, tree);
        assignNextIndex(p);
        return;
    }
    if (splitOwed) settleOwedSplits();
    std::vector<float> kept(keptPivotDistances, leaf_filter::kUnknown);
    Node* leaf = routeToLeaf(p, kept.data());
    appendToLeaf(*leaf, p, upcomingNumber(), kept.data());
    ++size_;
    if (locatorBuilt) locator.insert(p, leaf);
    thenNumber([&] { settleLeaf(*leaf); }, [&] { assignNextIndex(p); });
}

template <typename T>
void NearestNeighborsGNAT<T>::add(const std::vector<T>& v) {
    // One table of the final size instead of a series of rehashes, each
    // leaving the previous table behind as free memory.
    pointNumbers.reserve(pointNumbers.size() + v.size());
    if (tree) {
        for (const T& p : v) add(p);
        return;
    }
    if (v.empty()) return;
    // Numbered before they are stored, so that numbering millions of points
    // can stop at an interrupt, undone, with nothing stored; once stored,
    // they are numbered whatever happens to the split.
    std::vector<std::uint32_t> numbers;
    numberBatch(v, numbers);
    try {
        storeAsRoot(v, numbers);
    } catch (...) {
        unnumberBatch(v, numbers, v.size());
        throw;
    }
    splitRootIfNeeded();
    findLeafRuns();
}

// Numbers the batch in order, calling checkInterrupt every so many points,
// and gives each point's number in `numbers`; what it throws undoes the
// numbers given and propagates. A handle given twice keeps the later number
// in both of its places, as the table pairs it.
template <typename T>
void NearestNeighborsGNAT<T>::numberBatch(const std::vector<T>& v, std::vector<std::uint32_t>& numbers) {
    const bool tableWasEmpty = pointNumbers.empty();
    std::size_t done = 0;
    bool rebound = false;
    numbers.resize(v.size());
    try {
        for (const T& p : v) {
            if (done % kPointsPerInterruptCheck == kPointsPerInterruptCheck - 1) checkInterrupt();
            numbers[done] = upcomingNumber();
            rebound = (addingNew_ ? pointNumbers.assignNew(p, upcomingNumber()) : pointNumbers.assign(p, upcomingNumber()))
                          .number ||
                      rebound;
            ++nextDataIndex;
            ++done;
        }
        if (rebound)
            for (std::size_t i = 0; i < v.size(); ++i) numbers[i] = pointNumbers.numberOf(v[i]);
    } catch (...) {
        if (tableWasEmpty) {
            // Dropped whole, off this thread: even a reference less for
            // each of millions of points would hold back the interrupt.
            releaseInBackground(std::exchange(pointNumbers, PointTable<T>()), done);
            nextDataIndex -= done;
        } else {
            unnumberBatch(v, numbers, done);
        }
        throw;
    }
}

// Takes back the numbers of the first `count` points of a batch. A point
// that held a number before the batch (never one of add_list's new points)
// loses it.
template <typename T>
void NearestNeighborsGNAT<T>::unnumberBatch(const std::vector<T>& v, const std::vector<std::uint32_t>& numbers,
                                            std::size_t count) {
    if (addingNew_) {
        for (std::size_t i = count; i-- > 0;) pointNumbers.eraseNumber(numbers[i]);
    } else {
        for (std::size_t i = count; i-- > 0;) pointNumbers.erase(v[i]);
    }
    nextDataIndex -= count;
}

// Descends from the root to the leaf that takes p, widening the bounds on the
// way, and keeping in `kept` (L values) the distances the leaf filter wants:
// those to the pivots of the last L nodes on the way. All distances at one
// level are measured before that level changes, so a failing metric leaves
// that level untouched.
template <typename T>
typename NearestNeighborsGNAT<T>::Node* NearestNeighborsGNAT<T>::routeToLeaf(const T& p, float* kept) {
    Node* node = tree;
    std::vector<double> dist;
    while (!node->children.empty()) {
        const std::size_t c = node->children.size();
        dist.resize(c);
        for (std::size_t i = 0; i < c; ++i) dist[i] = distanceFunction(p, node->children[i]->pivot);
        std::size_t best = 0;
        for (std::size_t i = 1; i < c; ++i)
            if (dist[i] < dist[best]) best = i;
        for (std::size_t i = 0; i < c; ++i) widenRange(*node->children[i], best, dist[i]);
        widenRadius(*node->children[best], dist[best]);
        leaf_filter::pushNearest(kept, keptPivotDistances, dist[best]);
        node = node->children[best];
    }
    return node;
}

// Appends p and, when the leaf filters, its kept distances (L values). All
// room is made before anything is stored, so the two arrays stay in step.
template <typename T>
void NearestNeighborsGNAT<T>::appendToLeaf(Node& leaf, const T& p, std::uint32_t number, const float* kept) {
    if (leaf.points.size() == leaf.points.capacity()) growLeaf(leaf);
    const bool filtered = filters(leaf);
    const std::size_t L = keptPivotDistances;
    if (filtered && leaf.leafDistances.capacity() < (leaf.points.size() + 1) * L)
        leaf.leafDistances.reserve(leaf.points.capacity() * L);
    if (!leaf.pointMarks.empty()) leaf.pointMarks.reserve(leaf.points.capacity());
    leaf.numbers.reserve(leaf.points.capacity());
    leaf.points.push_back(p);
    leaf.numbers.push_back(number);
    if (!leaf.pointMarks.empty()) leaf.pointMarks.push_back(0);
    if (filtered) leaf.leafDistances.insert(leaf.leafDistances.end(), kept, kept + L);
    if constexpr (std::is_same_v<T, PointPtr>) {
        if (!leaf.words)
            prepareLeafWords(leaf);
        else if (!leaf.words->append(p))
            leaf.words.reset();
    }
}

// Gives a full leaf half as much room again (at least 4 entries), up to what
// it may take before it splits, and doubles it past that. Not straight to
// the split size: a split's children get exactly the room they receive, and
// one add would then give each of them room for a whole leaf. Removed marks
// name slots by address, so the marks the leaf carries move with its slots.
template <typename T>
void NearestNeighborsGNAT<T>::growLeaf(Node& leaf) {
    std::vector<T>& points = leaf.points;
    const std::size_t full = Node::roomFor(static_cast<int>(maxNumPtsPerLeaf));
    const std::size_t room = points.size() >= full
                                 ? 2 * points.size()
                                 : std::min(full, std::max<std::size_t>(4, points.size() + points.size() / 2 + 1));
    std::vector<std::size_t> marked;
    for (std::size_t i = 0; i < points.size(); ++i)
        if (isMarkedPoint(leaf, i)) marked.push_back(i);
    const T* const oldSlots = points.data();
    points.reserve(std::max<std::size_t>(room, 1));
    leaf.numbers.reserve(points.capacity());
    for (std::size_t i : marked) {
        removed.erase(oldSlots + i);
        removed.insert(&points[i]);
    }
}

// After an append: split the leaf if it overflows, or rebuild the whole tree
// when removals are pending or the index has grown past rebuildSize. A
// rebuild deletes this leaf, so nothing may touch it afterwards. Under
// incremental removal the marks are routing pivots, which a split leaves
// where they are, and leaves hold no marked entries.
template <typename T>
void NearestNeighborsGNAT<T>::settleLeaf(Node& leaf) {
    if (!needsSplit(leaf)) return;
    if (!removed.empty() && !incrementalRemoval) {
        rebuild();
        return;
    }
    if (size_ >= rebuildSize) {
        const std::size_t doubled = rebuildSize << 1;
        rebuild();
        rebuildSize = doubled;
        return;
    }
    splitInPlace(leaf);
}

// Splits an overflowing leaf where it stands, keeping the locator, when there
// is one, in step with the entries that moved down.
template <typename T>
void NearestNeighborsGNAT<T>::splitInPlace(Node& leaf) {
    if (!locatorBuilt) {
        splitNode(leaf);
        return;
    }
    try {
        splitNode(leaf);
    } catch (...) {
        // Entries may have moved down already; the next removal rebuilds
        // the locator from the tree.
        forgetLocator();
        throw;
    }
    relocateSplitEntries(leaf);
}

// Splits node, then every child that still overflows, depth first: a child's
// whole subtree is finished before its next sibling is looked at. A failure
// leaves the leaf it was splitting whole and over its size, with every entry
// still stored; the split is then owed, and the next insertion pays it.
template <typename T>
void NearestNeighborsGNAT<T>::splitNode(Node& node) {
    try {
        splitLeaf(node);
        std::vector<std::pair<Node*, std::size_t>> stack{{&node, 0}};
        while (!stack.empty()) {
            auto& [parent, next] = stack.back();
            if (next == parent->children.size()) {
                stack.pop_back();
                continue;
            }
            Node* child = parent->children[next++];
            if (needsSplit(*child)) {
                splitLeaf(*child);
                stack.emplace_back(child, 0);
            }
        }
    } catch (...) {
        splitOwed = true;
        throw;
    }
}

// Pays the splits that failed: every leaf left over its size is split where it
// stands, as an insertion reaching it would split it, or, while removed marks
// wait for a rebuild, the whole tree is rebuilt, as such an insertion would.
// Only a failed split (or a loaded file holding such a leaf) owes one, so an
// index whose operations all succeeded never comes here.
template <typename T>
void NearestNeighborsGNAT<T>::settleOwedSplits() {
    if (!tree) {
        splitOwed = false;
        return;
    }
    if (!removed.empty() && !incrementalRemoval) {
        rebuild();
        return;
    }
    std::vector<Node*> oversized;
    std::vector<Node*> stack{tree};
    while (!stack.empty()) {
        Node* node = stack.back();
        stack.pop_back();
        if (needsSplit(*node)) oversized.push_back(node);
        for (auto it = node->children.rbegin(); it != node->children.rend(); ++it) stack.push_back(*it);
    }
    // A split changes only the node it splits, so the others stay valid.
    for (Node* leaf : oversized) splitInPlace(*leaf);
    splitOwed = false;
}

template <typename T>
bool NearestNeighborsGNAT<T>::holdsOversizedLeaf() const {
    bool found = false;
    forEachNode([&](const Node& node) { found = found || needsSplit(node); });
    return found;
}

// Turns one overflowing leaf into an internal node whose children are pivoted
// on the centres that greedy selection picks among its points. The only
// distances measured are the selector's; a failure there leaves the leaf whole.
template <typename T>
void NearestNeighborsGNAT<T>::splitLeaf(Node& node) {
    const std::size_t n = node.points.size();
    // Degrees below 1 never reach a split from a sound tree; this keeps the
    // selector away from a request for zero centres all the same.
    const std::uint32_t k = node.degree == 0 ? 1 : node.degree;
    DistanceMatrix dists(n, k);
    std::vector<unsigned int> centers;
    pivotSelector.selectCenters(node.points, k, centers, dists);

    // Each centre pivots one child and stays with it. Under a metric a centre
    // is always nearest to its own column; a NaN or asymmetric distance could
    // otherwise send it into another child as well, or pick it twice, and the
    // tree would hold more entries than it counts.
    std::vector<std::int32_t> pivotOf(n, -1);
    std::vector<std::size_t> columns;
    columns.reserve(centers.size());
    for (std::size_t i = 0; i < centers.size(); ++i) {
        if (pivotOf[centers[i]] >= 0) continue;
        pivotOf[centers[i]] = static_cast<std::int32_t>(columns.size());
        columns.push_back(i);
    }
    const std::size_t m = columns.size();

    // Every other entry goes to the child whose centre is nearest (ties to
    // the lowest); children get exactly the room they receive.
    std::vector<std::size_t> owner(n);
    std::vector<std::size_t> received(m, 0);
    for (std::size_t j = 0; j < n; ++j) {
        if (pivotOf[j] >= 0) {
            owner[j] = static_cast<std::size_t>(pivotOf[j]);
            continue;
        }
        std::size_t best = 0;
        for (std::size_t i = 1; i < m; ++i)
            if (dists(j, columns[i]) < dists(j, columns[best])) best = i;
        owner[j] = best;
        ++received[best];
    }

    // The leaf filter: each entry's kept distances move one node down, the
    // new child's pivot first (unknown above, when the leaf kept none).
    const std::size_t L = keptPivotDistances;
    const bool inherited = filters(node);
    // The children side by side; if making them fails, the leaf stays whole
    // and what was made waits in the pool, unreachable, for the next clear.
    Node* created = newNodes(m, static_cast<int>(k), [&](std::size_t i) { return node.points[centers[columns[i]]]; });
    PooledRun<Node*> list;
    try {
        // The siblings' points side by side in memory, as the searches read
        // them, their numbers (read only for answers) after them.
        for (std::size_t i = 0; i < m; ++i) {
            created[i].pivotNumber = node.numbers[centers[columns[i]]];
            created[i].points.reserve(received[i]);
            created[i].leafDistances.reserve(received[i] * L);
        }
        for (std::size_t i = 0; i < m; ++i) created[i].numbers.reserve(received[i]);
        list = newChildList(m);
    } catch (...) {
        abandon(created, m);
        throw;
    }
    for (std::size_t i = 0; i < m; ++i) list[i] = created + i;
    node.children = list;
    PooledRun<Node*>& children = node.children;
    node.degree = static_cast<std::uint32_t>(m);

    for (std::size_t j = 0; j < n; ++j) {
        const std::size_t best = owner[j];
        if (pivotOf[j] < 0) {
            children[best]->points.push_back(node.points[j]);
            children[best]->numbers.push_back(node.numbers[j]);
            widenRadius(*children[best], dists(j, columns[best]));
            if (L != 0) {
                std::vector<float>& kept = children[best]->leafDistances;
                kept.push_back(leaf_filter::stored(dists(j, columns[best])));
                for (std::size_t i = 1; i < L; ++i)
                    kept.push_back(inherited ? node.leafDistances[j * L + i - 1] : leaf_filter::kUnknown);
            }
        }
        for (std::size_t i = 0; i < m; ++i) widenRange(*children[i], best, dists(j, columns[i]));
    }

    for (Node* child : children) {
        std::uint32_t share = static_cast<std::uint32_t>(static_cast<std::uint64_t>(m) * child->points.size() / n);
        if (share < minDegree) share = minDegree;
        if (share > maxDegree) share = maxDegree;
        child->degree = share == 0 ? 1 : share;
        if (child->radiusMin == std::numeric_limits<double>::infinity()) {
            child->radiusMin = 0.0;
            child->radiusMax = 0.0;
        }
        // A child split in turn gets its children's words instead.
        if (!needsSplit(*child)) prepareLeafWords(*child);
    }
    std::vector<T>().swap(node.points);
    std::vector<std::uint32_t>().swap(node.numbers);
    node.run.drop();
    std::vector<float>().swap(node.leafDistances);
    std::vector<std::uint8_t>().swap(node.pointMarks);
    node.words.reset();
    node.marks &= Node::kPivotMark;
}

// Makes a root of v[0] holding the rest of v, numbered by `numbers` (one a
// point). Requires an index without a tree.
template <typename T>
void NearestNeighborsGNAT<T>::storeAsRoot(const std::vector<T>& v, const std::vector<std::uint32_t>& numbers) {
    Node* root = newNode(static_cast<int>(degree), v[0], numbers[0], static_cast<int>(maxNumPtsPerLeaf));
    try {
        root->points.insert(root->points.end(), v.begin() + 1, v.end());
        root->numbers.assign(numbers.begin() + 1, numbers.end());
        // Nothing is measured against the root's pivot.
        root->leafDistances.assign((v.size() - 1) * keptPivotDistances, leaf_filter::kUnknown);
    } catch (...) {
        abandon(root, 1);
        throw;
    }
    tree = root;
    size_ += v.size();
}

template <typename T>
void NearestNeighborsGNAT<T>::splitRootIfNeeded() {
    if (needsSplit(*tree))
        splitNode(*tree);
    else
        prepareLeafWords(*tree);
}

// Builds the tree in one go from a non-empty batch: a root holding every
// point, split as far as needed. Requires an index without a tree.
template <typename T>
void NearestNeighborsGNAT<T>::buildFrom(const std::vector<T>& v, const std::vector<std::uint32_t>& numbers) {
    storeAsRoot(v, numbers);
    splitRootIfNeeded();
}

// Rebuilds the tree from its live entries, dropping every removed mark.
template <typename T>
void NearestNeighborsGNAT<T>::rebuild() {
    std::vector<T> live;
    std::vector<std::uint32_t> numbers;
    listNumbered(live, &numbers);
    forgetPurgedNumbers();
    clearTree();
    if (!live.empty()) buildFrom(live, numbers);
    findLeafRuns();
}

}  // namespace nnds

namespace nnds {

template <typename T>
void NearestNeighborsGNAT<T>::measureLeafDistances() {
    const std::size_t L = keptPivotDistances;
    if (L == 0 || !tree) return;
    // Each node with its depth (the root at 0); path[depth] is the node on
    // the way down at that depth.
    std::vector<std::pair<Node*, std::size_t>> stack{{tree, 0}};
    std::vector<const Node*> path;
    while (!stack.empty()) {
        const auto [node, depth] = stack.back();
        stack.pop_back();
        path.resize(depth);
        path.push_back(node);
        std::vector<float> kept;
        if (distanceFunction) {
            const std::vector<T>& points = node->points;
            kept.assign(points.size() * L, leaf_filter::kUnknown);
            for (std::size_t j = 0; j < points.size(); ++j)
                for (std::size_t i = 0; i < L && i < depth; ++i)
                    kept[j * L + i] = leaf_filter::stored(distanceFunction(points[j], path[depth - i]->pivot));
        }
        node->leafDistances.swap(kept);
        for (auto it = node->children.rbegin(); it != node->children.rend(); ++it) stack.emplace_back(*it, depth + 1);
    }
}

}  // namespace nnds
