#pragma once

// Puts the points of a tree in memory in the order the searches read them,
// so that expanding a node measures one run of adjacent blocks instead of
// points scattered over the whole batch.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

#include <sys/mman.h>

#include "nearest_neighbors_gnat.hpp"
#include "point.hpp"

namespace nnds {

// Every slot of the tree in leaf order: the root's pivot, then for each node
// in pre-order its leaf points followed by its children's pivots (an
// expansion measures exactly those, in that order).
template <typename Visit>
void forEachSlotInLeafOrder(NearestNeighborsGNAT<PointPtr>& index, Visit&& visit) {
    using Node = NearestNeighborsGNAT<PointPtr>::Node;
    if (!index.tree) return;
    visit(index.tree->pivot);
    std::vector<Node*> stack{index.tree};
    while (!stack.empty()) {
        Node* node = stack.back();
        stack.pop_back();
        for (PointPtr& p : node->points) visit(p);
        for (Node* child : node->children) visit(child->pivot);
        for (auto it = node->children.rbegin(); it != node->children.rend(); ++it) stack.push_back(*it);
    }
}

// Scratch memory of its own mapping, so that it goes back to the system when
// freed instead of staying in malloc's heap as resident free memory.
template <typename T>
class MappedArray {
public:
    explicit MappedArray(std::size_t n) : bytes_(n * sizeof(T) == 0 ? 1 : n * sizeof(T)) {
        void* p = mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) throw std::bad_alloc();
        data_ = static_cast<T*>(p);
    }
    ~MappedArray() { munmap(data_, bytes_); }
    MappedArray(const MappedArray&) = delete;
    MappedArray& operator=(const MappedArray&) = delete;
    T* data() const { return data_; }
    T& operator[](std::size_t i) const { return data_[i]; }

private:
    std::size_t bytes_;
    T* data_;
};

// Moves the points that nothing outside the index holds into leaf order,
// within the arena blocks those points already take: the block of the k-th
// such point in the order they were made receives the k-th in leaf order.
// Points held anywhere else (a Python handle, another index, a point stored
// twice) stay where they are, as do points of another block size than the
// first movable one, spilled points and points outside arenas. Nothing is
// measured, so the answers, their order and the calls of every later
// operation are those of the tree as it was.
//
// `handles`, when given, is the batch a bulk build into an empty index has
// just stored whole: each of its points then has a handle there, one tree
// slot and the last pairs of the point table, in the batch's order; the
// handles are renamed with their points. Without it, the index must be one
// that nothing else has seen yet (a load or a restored copy before it is
// swapped in): the table's pair and one tree slot are then a point's only
// holders, and the points only the table holds (removed ones a file still
// numbers) go after all of the tree's, out of its way.
//
// An optimisation: it gives up, changing nothing, when it cannot have the
// scratch memory it needs. While it looks the points over, before anything
// moves, it calls the index's checkInterrupt every so many points, and what
// that throws leaves everything where it was.
inline void moveIntoLeafOrder(NearestNeighborsGNAT<PointPtr>& index, std::vector<PointPtr>* handles) {
    using Move = PointRelocation;
    PointTable<PointPtr>& table = index.pointNumbers;
    // The locator names points too; a fresh tree has none.
    if (!index.tree || index.locatorBuilt) return;
    const std::uint32_t inTree = handles ? 3 : 2;
    const std::uint32_t tableOnly = handles ? 0 : 1;
    try {
        // The movable points in the order they were made (the batch's, or
        // the table's for a fresh index), which is their blocks' order, with
        // their counts.
        const std::size_t most = handles ? handles->size() : table.size();
        if (handles && table.size() < most) return;
        MappedArray<Point*> made(most);
        MappedArray<std::uint32_t> counts(most);
        std::size_t count = 0;
        std::size_t outside = 0;
        std::size_t bytes = 0;
        std::size_t looked = 0;
        const auto lookedAtOneMore = [&] {
            if (++looked % index.kPointsPerInterruptCheck == 0) index.checkInterrupt();
        };
        const auto consider = [&](Point* p) {
            lookedAtOneMore();
            std::uint32_t holders = inTree;
            std::size_t b = Move::movableBytes(p, holders);
            if (b == 0 && tableOnly != 0) b = Move::movableBytes(p, holders = tableOnly);
            if (b == 0 || (bytes != 0 && b != bytes)) return;
            bytes = b;
            if (holders == tableOnly) ++outside;
            counts[count] = holders;
            made[count++] = p;
        };
        if (handles) {
            // The batch took the last `most` numbers, in its order.
            const auto first = static_cast<unsigned int>(index.nextDataIndex - most);
            for (std::size_t i = 0; i < most; ++i) {
                Point* p = (*handles)[i].get();
                if (p != nullptr && table.pointOf(static_cast<unsigned int>(first + i)).get() == p) consider(p);
            }
        } else {
            for (const auto& pair : table)
                if (pair.first) consider(pair.first.get());
        }
        if (count < 2) return;
        // Where each goes: the tree's slots in leaf order, then the points
        // only the table holds. A slot whose point looks movable but is not
        // among them means the holders are not what they were taken to be:
        // then nothing moves.
        MappedArray<Point*> from(count);
        MappedArray<PointPtr*> slot(count);
        std::size_t placed = 0;
        bool sound = true;
        forEachSlotInLeafOrder(index, [&](PointPtr& s) {
            lookedAtOneMore();
            if (!s || Move::movableBytes(s.get(), inTree) != bytes) return;
            if (placed == count - outside) {
                sound = false;
                return;
            }
            slot[placed] = &s;
            from[placed++] = s.get();
        });
        if (!sound || placed != count - outside) return;
        for (std::size_t k = 0; k < count; ++k) {
            if (counts[k] != tableOnly) continue;
            slot[placed] = nullptr;
            from[placed++] = made[k];
        }
        MappedArray<char> moved(count * bytes);

        // From here on nothing throws. Marked points are exactly the movable
        // ones: a count of zero marks them while they move.
        for (std::size_t k = 0; k < count; ++k) Move::mark(made[k]);
        for (std::size_t k = 0; k < count; ++k) {
            if (Move::marked(from[k])) continue;
            for (std::size_t j = 0; j < count; ++j) Move::setCount(made[j], counts[j]);
            return;
        }
        for (std::size_t k = 0; k < count; ++k) {
            Move::setCount(from[k], slot[k] ? inTree : tableOnly);
            std::memcpy(moved.data() + k * bytes, static_cast<const void*>(from[k]), bytes);
            Move::mark(from[k]);
            Move::forward(from[k], made[k]);
        }
        const auto rename = [](PointPtr& h) {
            if (h && Move::marked(h.get())) Move::rename(h, Move::forwarded(h.get()));
        };
        for (std::size_t k = 0; k < count; ++k)
            if (slot[k]) Move::rename(*slot[k], made[k]);
        if (handles)
            for (PointPtr& h : *handles) rename(h);
        table.renamePoints(rename);
        for (std::size_t k = 0; k < count; ++k)
            std::memcpy(static_cast<void*>(made[k]), moved.data() + k * bytes, bytes);
    } catch (const std::bad_alloc&) {
        // Thrown only before anything moved.
    }
}

// The layout, then every leaf's run of points side by side (leaf_run.hpp),
// which the searches read at a fixed stride: the runs are found whether or
// not anything moved, since a batch made in arenas in leaf order already
// lies so.
inline void layOutInLeafOrder(NearestNeighborsGNAT<PointPtr>& index, std::vector<PointPtr>* handles) {
    moveIntoLeafOrder(index, handles);
    index.findLeafRuns();
}

}  // namespace nnds
