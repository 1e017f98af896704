#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

#include "linear_probing.hpp"

namespace nnds {

// Where each stored entry lies: from a key to the holder (a non-null pointer)
// of each entry with that key. A key usually has one entry, but may have
// several (a loaded file can give one number to several slots); its holders
// then come newest first, and taking or moving one always picks the first
// that fits, so that which entry goes is fixed by the order of insertion.
//
// One flat array of (key, holder) slots with linear probing, at most three
// quarters full: 16 bytes a slot for a pointer-sized key, where a node-based
// multimap took about 56 bytes an entry. The equal keys of one cluster keep
// their order through erasure (backward shifting never moves one past
// another) and through growth (the old array is read in probe order).
template <typename K, typename V>
class EntryLocator {
    static_assert(std::is_pointer<V>::value, "a null holder marks an empty slot");

public:
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

    // Room for n entries without growing.
    void reserve(std::size_t n) {
        if (4 * n <= 3 * slots_.size()) return;
        if (n > (std::size_t(1) << 58)) throw std::length_error("unordered_map");
        rehash(probing::tableSizeFor(n + (n + 2) / 3));
    }

    // Adds an entry of k held by holder, ahead of k's other entries.
    void insert(const K& k, V holder) {
        reserve(size_ + 1);
        std::size_t s = home(k);
        // Each older holder of k moves one place on among k's slots; the
        // oldest ends up in the free slot closing the cluster.
        while (slots_[s].holder != nullptr) {
            if (slots_[s].key == k) std::swap(holder, slots_[s].holder);
            s = next(s);
        }
        slots_[s].key = k;
        slots_[s].holder = holder;
        ++size_;
    }

    bool contains(const K& k) const { return find(k) != kNone; }

    // The first holder of k, or nullptr.
    V first(const K& k) const {
        const std::size_t s = find(k);
        return s == kNone ? nullptr : slots_[s].holder;
    }

    // Takes out k's first entry and returns its holder, or nullptr.
    V takeFirst(const K& k) {
        const std::size_t s = find(k);
        if (s == kNone) return nullptr;
        V holder = slots_[s].holder;
        vacate(s);
        return holder;
    }

    // Moves k's first entry held by from to to; false when there is none.
    bool replace(const K& k, V from, V to) {
        if (slots_.empty()) return false;
        for (std::size_t s = home(k); slots_[s].holder != nullptr; s = next(s)) {
            if (slots_[s].holder == from && slots_[s].key == k) {
                slots_[s].holder = to;
                return true;
            }
        }
        return false;
    }

    // Empties the table and gives its memory back.
    void clear() {
        std::vector<Slot>().swap(slots_);
        size_ = 0;
        shift_ = 64;
    }

    void swap(EntryLocator& other) noexcept {
        slots_.swap(other.slots_);
        std::swap(size_, other.size_);
        std::swap(shift_, other.shift_);
    }

    // Slots in the array, for measuring memory.
    std::size_t capacity() const { return slots_.size(); }

private:
    struct Slot {
        K key{};
        V holder = nullptr;
    };

    static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

    std::size_t home(const K& k) const {
        return probing::homeSlot(static_cast<std::uint64_t>(std::hash<K>()(k)), shift_);
    }
    std::size_t next(std::size_t s) const { return (s + 1) & (slots_.size() - 1); }

    std::size_t find(const K& k) const {
        if (size_ == 0) return kNone;
        for (std::size_t s = home(k); slots_[s].holder != nullptr; s = next(s))
            if (slots_[s].key == k) return s;
        return kNone;
    }

    // Empties slot hole, shifting back the entries after it that would
    // otherwise no longer be found from their home slot.
    void vacate(std::size_t hole) {
        for (std::size_t j = next(hole); slots_[j].holder != nullptr; j = next(j)) {
            if (!probing::mustStay(hole, j, home(slots_[j].key))) {
                slots_[hole] = std::move(slots_[j]);
                hole = j;
            }
        }
        slots_[hole] = Slot{};
        --size_;
    }

    void rehash(probing::TableSize size) {
        std::vector<Slot> old(size.slots);
        old.swap(slots_);
        shift_ = size.shift;
        if (old.empty()) return;
        // From an empty slot round the array, so that no cluster is read
        // from its middle and equal keys arrive in their order.
        const std::size_t mask = old.size() - 1;
        std::size_t start = 0;
        while (old[start].holder != nullptr) ++start;
        for (std::size_t i = 1; i <= old.size(); ++i) {
            Slot& from = old[(start + i) & mask];
            if (from.holder == nullptr) continue;
            std::size_t s = home(from.key);
            while (slots_[s].holder != nullptr) s = next(s);
            slots_[s] = std::move(from);
        }
    }

    std::vector<Slot> slots_;
    std::size_t size_ = 0;
    int shift_ = 64;
};

}  // namespace nnds
