#pragma once

// Storage for the nodes of a tree and for their small arrays (range tables,
// child lists): large chunks handed out side by side and freed together, so
// that building a tree allocates no block per node, the children of a node
// lie next to one another, and nothing moves once placed (the removed marks
// and the locator name nodes and slots by address).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace nnds {

// A run of values in a pool: a view, not an owner.
template <typename V>
struct PooledRun {
    V* first = nullptr;
    std::uint32_t count = 0;

    std::size_t size() const { return count; }
    bool empty() const { return count == 0; }
    V& operator[](std::size_t i) const { return first[i]; }
    V& back() const { return first[count - 1]; }
    V* data() const { return first; }
    V* begin() const { return first; }
    V* end() const { return first + count; }
    std::reverse_iterator<V*> rbegin() const { return std::reverse_iterator<V*>(end()); }
    std::reverse_iterator<V*> rend() const { return std::reverse_iterator<V*>(begin()); }
};

// Chunks of trivially destructible values; a request larger than a chunk
// gets a chunk of its own.
template <typename V>
class ArrayPool {
    static_assert(std::is_trivially_destructible<V>::value, "values are freed with their chunk");

public:
    ArrayPool() = default;
    ArrayPool(const ArrayPool&) = delete;
    ArrayPool& operator=(const ArrayPool&) = delete;

    // n values, each set to fill. Throws std::bad_alloc, leaving the pool as it was.
    PooledRun<V> allocate(std::size_t n, const V& fill) {
        if (n > UINT32_MAX) throw std::length_error("vector");
        if (n == 0) return {};
        if (chunks_.empty() || left_ < n) {
            const std::size_t room = std::max(n, nextChunk_);
            nextChunk_ = std::min(2 * nextChunk_, kLargestChunk);
            chunks_.reserve(chunks_.size() + 1);
            chunks_.emplace_back(new V[room]);
            left_ = room;
            next_ = chunks_.back().get();
        }
        V* run = next_;
        std::fill(run, run + n, fill);
        next_ += n;
        left_ -= n;
        return {run, static_cast<std::uint32_t>(n)};
    }

    void clear() {
        chunks_.clear();
        next_ = nullptr;
        left_ = 0;
        nextChunk_ = kFirstChunk;
    }

    void swap(ArrayPool& other) noexcept {
        chunks_.swap(other.chunks_);
        std::swap(next_, other.next_);
        std::swap(left_, other.left_);
        std::swap(nextChunk_, other.nextChunk_);
    }

private:
    // Chunks double from a small first one, so that a small index takes
    // little and a large one a few hundred chunks.
    static constexpr std::size_t kFirstChunk = 32;
    static constexpr std::size_t kLargestChunk = 16384;

    std::vector<std::unique_ptr<V[]>> chunks_;
    V* next_ = nullptr;
    std::size_t left_ = 0;
    std::size_t nextChunk_ = kFirstChunk;
};

// Chunks of nodes. Nodes are made in groups that lie side by side (the
// children of one split) and destroyed all together by clear.
template <typename Node>
class NodePool {
public:
    NodePool() = default;
    NodePool(const NodePool&) = delete;
    NodePool& operator=(const NodePool&) = delete;
    ~NodePool() { clear(); }

    // n nodes side by side, the i-th made by make(place, i) with placement
    // new. A throwing make leaves the nodes made before it in the pool,
    // unreachable from any tree, until clear.
    template <typename Make>
    Node* make(std::size_t n, Make&& make) {
        if (n == 0) return nullptr;
        if (chunks_.empty() || chunks_.back().room - chunks_.back().made < n) {
            const std::size_t room = std::max(n, nextChunk_);
            chunks_.reserve(chunks_.size() + 1);
            void* raw = ::operator new(room * sizeof(Node), std::align_val_t(alignof(Node)));
            chunks_.push_back({static_cast<Node*>(raw), room, 0});
            nextChunk_ = std::min(2 * nextChunk_, kLargestChunk);
        }
        Chunk& chunk = chunks_.back();
        Node* group = chunk.nodes + chunk.made;
        for (std::size_t i = 0; i < n; ++i) {
            make(static_cast<void*>(group + i), i);
            ++chunk.made;
        }
        return group;
    }

    void clear() noexcept {
        for (Chunk& chunk : chunks_) {
            for (std::size_t i = 0; i < chunk.made; ++i) chunk.nodes[i].~Node();
            ::operator delete(static_cast<void*>(chunk.nodes), std::align_val_t(alignof(Node)));
        }
        chunks_.clear();
        nextChunk_ = kFirstChunk;
    }

    void swap(NodePool& other) noexcept {
        chunks_.swap(other.chunks_);
        std::swap(nextChunk_, other.nextChunk_);
    }

private:
    // Chunks double from a small first one, so that a small index takes
    // little and a large one a few hundred chunks.
    static constexpr std::size_t kFirstChunk = 4;
    static constexpr std::size_t kLargestChunk = 1024;

    struct Chunk {
        Node* nodes;
        std::size_t room;
        std::size_t made;
    };
    std::vector<Chunk> chunks_;
    std::size_t nextChunk_ = kFirstChunk;
};

}  // namespace nnds
