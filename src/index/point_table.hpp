#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <new>
#include <stdexcept>
#include <utility>
#include <vector>

#include "linear_probing.hpp"

namespace nnds {

// The numbers of the stored points, looked up both ways: a point's number for
// answers and files, a number's point for handles. The two directions always
// form a one-to-one pairing: binding a point or a number again first drops
// its earlier pairing.
//
// The pairs sit in one dense array; two open-addressing tables (linear
// probing, at most half full) hold positions in it, one keyed by the point's
// identity and one by the number. That is about 33 bytes per point at most,
// where two node-based maps took over a hundred.
template <typename T>
class PointTable {
public:
    struct Entry {
        T first;              // the point
        unsigned int second;  // its number
    };
    using const_iterator = typename std::vector<Entry>::const_iterator;

    // The message of a missing number, which callers of the index see.
    static constexpr const char* kMissing = "unordered_map::at: key not found";

    // What binding a pair took from earlier pairs: the point's earlier
    // number, and the number's earlier point.
    struct Displaced {
        bool number = false;
        bool point = false;
    };

    Displaced assign(const T& p, unsigned int number) {
        // Room for one more pair, grown geometrically: one at a time would
        // copy the whole array on every insertion. By a quarter, not by
        // doubling: a table reserved for a batch and then churned (one add,
        // one removal) would otherwise keep room for twice its pairs. The
        // position tables follow the pairs held, not the array's room,
        // which would double them again for nothing.
        if (entries_.size() == entries_.capacity()) {
            const std::size_t room = std::max<std::size_t>(8, entries_.size() + entries_.size() / 4);
            if (room >= kEmpty) throw std::length_error("unordered_map");
            entries_.reserve(room);
        }
        reserve(entries_.size() + 1);
        Displaced displaced;
        displaced.number = drop(p);
        std::size_t slot = numberSlot(number);
        if (byNumber_[slot] != kEmpty) {
            eraseEntry(byNumber_[slot]);
            slot = numberSlot(number);
            displaced.point = true;
        }
        const auto e = static_cast<std::uint32_t>(entries_.size());
        entries_.push_back(Entry{p, number});
        byNumber_[slot] = e;
        byPoint_[pointSlot(p)] = e;
        return displaced;
    }

    // assign(pointAt(i), numberAt(i)) for i < n, for points and numbers
    // that are all distinct and none of them bound yet (a restored state's,
    // checked by its reader): no earlier pairing is looked for, and the
    // probes of a group are started before any is read, so that their cache
    // misses overlap.
    template <typename PointAt, typename NumberAt>
    void assignDistinct(std::size_t n, PointAt&& pointAt, NumberAt&& numberAt) {
        if (n == 0) return;
        reserve(entries_.size() + n);
        constexpr std::size_t kGroup = 16;
        std::size_t pointHomes[kGroup];
        std::size_t numberHomes[kGroup];
        const std::size_t m = mask();
        for (std::size_t first = 0; first < n; first += kGroup) {
            const std::size_t count = std::min(kGroup, n - first);
            for (std::size_t i = 0; i < count; ++i) {
                pointHomes[i] = homeOfPoint(pointAt(first + i));
                numberHomes[i] = homeOfNumber(numberAt(first + i));
                __builtin_prefetch(&byPoint_[pointHomes[i]], 1);
                __builtin_prefetch(&byNumber_[numberHomes[i]], 1);
            }
            for (std::size_t i = 0; i < count; ++i) {
                std::size_t a = pointHomes[i];
                while (byPoint_[a] != kEmpty) a = (a + 1) & m;
                std::size_t b = numberHomes[i];
                while (byNumber_[b] != kEmpty) b = (b + 1) & m;
                const auto e = static_cast<std::uint32_t>(entries_.size());
                entries_.push_back(Entry{pointAt(first + i), numberAt(first + i)});
                byPoint_[a] = e;
                byNumber_[b] = e;
            }
        }
    }

    bool erase(const T& p) {
        if (!drop(p)) return false;
        shrinkIfSparse();
        return true;
    }

    // The number of a point, or nullptr when the table does not hold it.
    const unsigned int* find(const T& p) const {
        if (entries_.empty()) return nullptr;
        const std::uint32_t e = byPoint_[pointSlot(p)];
        return e == kEmpty ? nullptr : &entries_[e].second;
    }

    unsigned int numberOf(const T& p) const {
        const unsigned int* n = find(p);
        if (n == nullptr) throw std::out_of_range(kMissing);
        return *n;
    }

    bool contains(const T& p) const { return find(p) != nullptr; }

    // numberOf(pointAt(i)) into out[i] for i < n. The probes of a group of
    // points are started before any of them is read, so that their cache
    // misses overlap: a walk over a tree meets its points in an order that
    // has nothing to do with the table's.
    template <typename PointAt>
    void numbersOf(std::size_t n, PointAt&& pointAt, unsigned int* out) const {
        constexpr std::size_t kGroup = 32;
        std::size_t homes[kGroup];
        for (std::size_t first = 0; first < n; first += kGroup) {
            const std::size_t m = std::min(kGroup, n - first);
            if (!entries_.empty()) {
                for (std::size_t i = 0; i < m; ++i) {
                    homes[i] = homeOfPoint(pointAt(first + i));
                    __builtin_prefetch(&byPoint_[homes[i]]);
                }
                // The home slot's pair, and the next slot's, where a
                // collision puts it.
                const std::size_t last = mask();
                for (std::size_t i = 0; i < m; ++i) {
                    if (const std::uint32_t e = byPoint_[homes[i]]; e != kEmpty) __builtin_prefetch(&entries_[e]);
                    if (const std::uint32_t e = byPoint_[(homes[i] + 1) & last]; e != kEmpty)
                        __builtin_prefetch(&entries_[e]);
                }
            }
            for (std::size_t i = 0; i < m; ++i) out[first + i] = numberOf(pointAt(first + i));
        }
    }

    // The point with this number, or an empty T when there is none.
    T pointOf(unsigned int number) const {
        if (entries_.empty()) return T();
        const std::uint32_t e = byNumber_[numberSlot(number)];
        return e == kEmpty ? T() : entries_[e].first;
    }

    bool holdsNumber(unsigned int number) const {
        return !entries_.empty() && byNumber_[numberSlot(number)] != kEmpty;
    }

    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    // Pairs the array has room for, for measuring memory.
    std::size_t capacity() const { return entries_.capacity(); }

    void reserve(std::size_t n) {
        if (n >= kEmpty) throw std::length_error("unordered_map");
        if (n > entries_.capacity()) entries_.reserve(n);
        if (2 * n > byPoint_.size()) rehash(2 * n);
    }

    void clear() {
        entries_.clear();
        std::fill(byPoint_.begin(), byPoint_.end(), kEmpty);
        std::fill(byNumber_.begin(), byNumber_.end(), kEmpty);
    }

    void swap(PointTable& other) noexcept {
        entries_.swap(other.entries_);
        byPoint_.swap(other.byPoint_);
        byNumber_.swap(other.byNumber_);
        std::swap(shift_, other.shift_);
    }

    // For moving points: calls rename(T&) on the point of every pair, which
    // may rename it to another distinct point, then finds each pair again
    // by its new point. Allocates nothing.
    template <typename Rename>
    void renamePoints(Rename rename) noexcept {
        if (entries_.empty()) return;
        for (Entry& e : entries_) rename(e.first);
        std::fill(byPoint_.begin(), byPoint_.end(), kEmpty);
        for (std::size_t e = 0; e < entries_.size(); ++e)
            byPoint_[pointSlot(entries_[e].first)] = static_cast<std::uint32_t>(e);
    }

    // (point, number) pairs in no particular order: in the order they were
    // bound, until an erasure or a rebinding moves the last pair.
    const_iterator begin() const { return entries_.begin(); }
    const_iterator end() const { return entries_.end(); }

    bool operator==(const PointTable& o) const {
        if (size() != o.size()) return false;
        for (const Entry& e : entries_) {
            const unsigned int* n = o.find(e.first);
            if (n == nullptr || *n != e.second) return false;
        }
        return true;
    }
    bool operator!=(const PointTable& o) const { return !(*this == o); }

private:
    static constexpr std::uint32_t kEmpty = 0xFFFFFFFFu;

    std::size_t home(std::uint64_t key) const { return probing::homeSlot(key, shift_); }
    std::size_t homeOfPoint(const T& p) const { return home(static_cast<std::uint64_t>(std::hash<T>()(p))); }
    std::size_t homeOfNumber(unsigned int n) const { return home(n); }
    std::size_t mask() const { return byPoint_.size() - 1; }

    // The slot that holds p's entry, or the empty slot where it would go.
    std::size_t pointSlot(const T& p) const {
        std::size_t s = homeOfPoint(p);
        while (byPoint_[s] != kEmpty && !(entries_[byPoint_[s]].first == p)) s = (s + 1) & mask();
        return s;
    }
    std::size_t numberSlot(unsigned int n) const {
        std::size_t s = homeOfNumber(n);
        while (byNumber_[s] != kEmpty && entries_[byNumber_[s]].second != n) s = (s + 1) & mask();
        return s;
    }

    bool drop(const T& p) {
        if (entries_.empty()) return false;
        const std::uint32_t e = byPoint_[pointSlot(p)];
        if (e == kEmpty) return false;
        eraseEntry(e);
        return true;
    }

    // Removes entry e from both tables, then moves the last entry into its
    // place so that the array stays dense.
    void eraseEntry(std::uint32_t e) {
        vacate(byPoint_, pointSlot(entries_[e].first), [this](std::uint32_t x) { return homeOfPoint(entries_[x].first); });
        vacate(byNumber_, numberSlot(entries_[e].second),
               [this](std::uint32_t x) { return homeOfNumber(entries_[x].second); });
        const auto last = static_cast<std::uint32_t>(entries_.size() - 1);
        if (e != last) {
            byPoint_[pointSlot(entries_[last].first)] = e;
            byNumber_[numberSlot(entries_[last].second)] = e;
            entries_[e] = std::move(entries_[last]);
        }
        entries_.pop_back();
    }

    // Empties a slot of a linear-probing table, shifting back the entries
    // after it that would otherwise no longer be found from their home slot.
    template <typename HomeOf>
    void vacate(std::vector<std::uint32_t>& table, std::size_t hole, HomeOf homeOf) {
        const std::size_t m = mask();
        for (std::size_t j = (hole + 1) & m; table[j] != kEmpty; j = (j + 1) & m) {
            if (!probing::mustStay(hole, j, homeOf(table[j]))) {
                table[hole] = table[j];
                hole = j;
            }
        }
        table[hole] = kEmpty;
    }

    // Gives back most of the room once under an eighth of it is in use, as
    // after a churn of additions and removals that left few points: the
    // array and tables then take twice what the pairs need, and half of
    // that is the next growth's.
    void shrinkIfSparse() {
        const std::size_t n = entries_.size();
        if (entries_.capacity() <= 64 || 8 * n > entries_.capacity()) return;
        // Best effort: an erasure has happened and must not fail for want of
        // memory to save memory. Positions stay those of the old array, so
        // old tables still serve the new one if the new tables cannot be had.
        try {
            std::vector<Entry> kept;
            kept.reserve(2 * n);
            kept.insert(kept.end(), std::make_move_iterator(entries_.begin()),
                        std::make_move_iterator(entries_.end()));
            entries_.swap(kept);
            rehash(2 * n);
        } catch (const std::bad_alloc&) {
        }
    }

    // Tables of the smallest power of two of at least `slots` slots.
    void rehash(std::size_t slots) {
        const probing::TableSize size = probing::tableSizeFor(slots);
        std::vector<std::uint32_t> byPoint(size.slots, kEmpty);
        std::vector<std::uint32_t> byNumber(size.slots, kEmpty);
        byPoint_.swap(byPoint);
        byNumber_.swap(byNumber);
        shift_ = size.shift;
        for (std::size_t e = 0; e < entries_.size(); ++e) {
            byPoint_[pointSlot(entries_[e].first)] = static_cast<std::uint32_t>(e);
            byNumber_[numberSlot(entries_[e].second)] = static_cast<std::uint32_t>(e);
        }
    }

    std::vector<Entry> entries_;
    std::vector<std::uint32_t> byPoint_;
    std::vector<std::uint32_t> byNumber_;
    int shift_ = 64;
};

}  // namespace nnds
