#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <new>
#include <stdexcept>
#include <unordered_map>
#include <utility>
#include <vector>

#include "linear_probing.hpp"

namespace nnds {

// The numbers of the stored points, looked up both ways: a number's point for
// handles, files and copies, a point's number for additions, removals by
// handle and the few answers that cannot take it from the slot that holds
// the point. The two directions always form a one-to-one pairing: binding a
// point or a number again first drops its earlier pairing.
//
// Number -> point is an array of pages of kPagePairs handles, each page with
// a bit per number it holds and freed once it holds none, so that numbers
// growing without bound in a sliding window, whose live ones form a moving
// range, keep only the pages of that range. A page left holding under an
// eighth of its numbers (survivors scattered behind the range, or a file's
// sparse numbers) moves them to a hash map, where each costs about as much
// as its share of the page did. Point -> number is one open-addressing table
// (linear probing, at most half full) of numbers, keyed by the point the
// number names, 8 to 16 bytes a point: made on the first call that asks for
// a point's number (find, numberOf, contains, erase, assign) and kept from
// then on. An index whose points are all new when numbered (assignNew),
// and which looks numbers up only by number, never makes it: about 8 bytes
// a point in all, where pairs in one array with two position tables took 33
// to 50. The first call that makes it must not run beside other calls.
template <typename T>
class PointTable {
public:
    static constexpr std::size_t kPagePairs = 1024;

    struct Entry {
        T first;              // the point
        unsigned int second;  // its number
    };
    // An entry as iteration gives it: the point where the table keeps it.
    struct EntryRef {
        const T& first;
        unsigned int second;
    };

    // The message of a missing number, which callers of the index see.
    static constexpr const char* kMissing = "unordered_map::at: key not found";

    PointTable() = default;
    PointTable(const PointTable& o)
        : overflow_(o.overflow_), byPoint_(o.byPoint_), shift_(o.shift_), indexed_(o.indexed_) {
        copyPagesOf(o);
    }
    PointTable(PointTable&& o) noexcept { swap(o); }
    PointTable& operator=(PointTable o) noexcept {
        swap(o);
        return *this;
    }

    // What binding a pair took from earlier pairs: the point's earlier
    // number, and the number's earlier point.
    struct Displaced {
        bool number = false;
        bool point = false;
    };

    Displaced assign(const T& p, unsigned int number) {
        ensureIndexed();
        reserve(size_ + 1);
        Displaced displaced;
        displaced.number = erase(p, false);
        if (holdsNumber(number)) {
            dropNumber(number);
            displaced.point = true;
        }
        placeNumber(number, p);
        indexPoint(p, number);
        return displaced;
    }

    // assign(p, number) for a point the table does not hold (a point made
    // just now): only the number's earlier pairing is looked for.
    Displaced assignNew(const T& p, unsigned int number) {
        reserve(size_ + 1);
        Displaced displaced;
        if (holdsNumber(number)) {
            dropNumber(number);
            displaced.point = true;
        }
        placeNumber(number, p);
        if (indexed_) indexPoint(p, number);
        return displaced;
    }

    // Drops the number's pairing; false when it has none.
    bool eraseNumber(unsigned int number) {
        if (!holdsNumber(number)) return false;
        dropNumber(number);
        shrinkIfSparse();
        return true;
    }

    // Makes the point -> number table, if it is not made yet.
    void ensureIndexed() const {
        if (indexed_) return;
        const probing::TableSize size = probing::tableSizeFor(2 * size_);
        std::vector<std::uint32_t> byPoint(size.slots, kEmpty);
        byPoint_.swap(byPoint);
        shift_ = size.shift;
        indexed_ = true;
        forEachHeld([&](const T& p, unsigned int number) { indexPoint(p, number); });
    }

    // assign(pointAt(i), numberAt(i)) for i < n, for points and numbers
    // that are all distinct and none of them bound yet (a restored state's,
    // checked by its reader): no earlier pairing is looked for. Numbers in
    // pages too sparse to keep go to the map from the start.
    template <typename PointAt, typename NumberAt>
    void assignDistinct(std::size_t n, PointAt&& pointAt, NumberAt&& numberAt) {
        if (n == 0) return;
        reserve(size_ + n);
        std::unordered_map<std::size_t, std::size_t> perPage;
        for (std::size_t i = 0; i < n; ++i) ++perPage[pageOf(numberAt(i))];
        // The pages kept, made in order so that the directory grows once.
        std::vector<std::size_t> dense;
        for (const auto& [page, count] : perPage)
            if (count >= kPagePairs / kSparseShare && pageAt(page) == nullptr) dense.push_back(page);
        std::sort(dense.begin(), dense.end());
        for (const std::size_t page : dense) makePage(page, false);
        for (std::size_t i = 0; i < n; ++i) {
            const unsigned int number = numberAt(i);
            const T& p = pointAt(i);
            if (Page* at = pageAt(pageOf(number))) {
                putInPage(*at, number, p);
            } else {
                overflow_.emplace(number, p);
                ++size_;
            }
            if (indexed_) indexPoint(p, number);
        }
    }

    bool erase(const T& p) { return erase(p, true); }

    // The number of a point, or nullptr when the table does not hold it.
    const unsigned int* find(const T& p) const {
        if (size_ == 0) return nullptr;
        ensureIndexed();
        const std::size_t s = pointSlot(p);
        if (byPoint_[s] != kEmpty) return &byPoint_[s];
        if (lastNumberHeld_ && lastNumberPoint_ == p) return &kLastNumber;
        return nullptr;
    }

    unsigned int numberOf(const T& p) const {
        const unsigned int* n = find(p);
        if (n == nullptr) throw std::out_of_range(kMissing);
        return *n;
    }

    bool contains(const T& p) const { return find(p) != nullptr; }

    // numberOf(pointAt(i)) into out[i] for i < n.
    template <typename PointAt>
    void numbersOf(std::size_t n, PointAt&& pointAt, unsigned int* out) const {
        for (std::size_t i = 0; i < n; ++i) out[i] = numberOf(pointAt(i));
    }

    // The point with this number, or an empty T when there is none.
    T pointOf(unsigned int number) const {
        const T* p = pointAt(number);
        return p == nullptr ? T() : *p;
    }

    bool holdsNumber(unsigned int number) const { return pointAt(number) != nullptr; }

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    // Pairs the pages, the map and the point table have room for, for
    // measuring memory.
    std::size_t capacity() const {
        std::size_t pages = 0;
        for (const auto& page : pages_) pages += page != nullptr;
        return pages * kPagePairs + overflow_.size() + byPoint_.size() / 2;
    }

    // Room for n pairs in the point -> number table, when it is made.
    void reserve(std::size_t n) {
        if (n >= kEmpty) throw std::length_error("unordered_map");
        if (indexed_ && 2 * n > byPoint_.size()) rehash(2 * n);
    }

    void clear() {
        pages_.clear();
        firstPage_ = 0;
        highestPage_ = 0;
        overflow_.clear();
        std::vector<std::uint32_t>().swap(byPoint_);
        shift_ = 64;
        indexed_ = false;
        lastNumberHeld_ = false;
        lastNumberPoint_ = T();
        size_ = 0;
    }

    void swap(PointTable& other) noexcept {
        pages_.swap(other.pages_);
        std::swap(firstPage_, other.firstPage_);
        std::swap(highestPage_, other.highestPage_);
        overflow_.swap(other.overflow_);
        byPoint_.swap(other.byPoint_);
        std::swap(shift_, other.shift_);
        std::swap(indexed_, other.indexed_);
        std::swap(lastNumberHeld_, other.lastNumberHeld_);
        std::swap(lastNumberPoint_, other.lastNumberPoint_);
        std::swap(size_, other.size_);
    }

    // For moving points: calls rename(T&) on the point of every pair, which
    // may rename it to another distinct point, then finds each pair again
    // by its new point. Allocates nothing.
    template <typename Rename>
    void renamePoints(Rename rename) noexcept {
        if (size_ == 0) return;
        forEachHeld([&](T& p, unsigned int) { rename(p); });
        if (!indexed_) return;
        std::fill(byPoint_.begin(), byPoint_.end(), kEmpty);
        forEachHeld([&](T& p, unsigned int number) {
            if (number != kLastNumber) byPoint_[pointSlot(p)] = number;
            else lastNumberPoint_ = p;
        });
    }

    // (point, number) pairs: the pages' in the order of their numbers, then
    // the map's in no particular order.
    class const_iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = EntryRef;
        using difference_type = std::ptrdiff_t;
        using reference = EntryRef;
        struct pointer {
            EntryRef entry;
            const EntryRef* operator->() const { return &entry; }
        };

        EntryRef operator*() const {
            if (page_ < table_->pages_.size()) {
                const Page& page = *table_->pages_[page_];
                return {page.points[at_], static_cast<unsigned int>((table_->firstPage_ + page_) * kPagePairs + at_)};
            }
            return {mapped_->second, mapped_->first};
        }
        pointer operator->() const { return {**this}; }
        const_iterator& operator++() {
            if (page_ < table_->pages_.size()) {
                ++at_;
                settle();
            } else {
                ++mapped_;
            }
            return *this;
        }
        bool operator==(const const_iterator& o) const {
            return page_ == o.page_ && at_ == o.at_ && mapped_ == o.mapped_;
        }
        bool operator!=(const const_iterator& o) const { return !(*this == o); }

    private:
        friend class PointTable;
        const_iterator(const PointTable* table, bool atEnd)
            : table_(table), page_(atEnd ? table->pages_.size() : 0), mapped_(table->overflow_.begin()) {
            if (atEnd) mapped_ = table->overflow_.end();
            else settle();
        }
        // Moves on to the next number held from (page_, at_), if it is not
        // held, and past the pages to the map when none is left there.
        void settle() {
            const auto& pages = table_->pages_;
            while (page_ < pages.size()) {
                if (pages[page_] != nullptr) {
                    const Page& page = *pages[page_];
                    while (at_ < kPagePairs && !page.holds(at_)) ++at_;
                    if (at_ < kPagePairs) return;
                }
                ++page_;
                at_ = 0;
            }
        }

        const PointTable* table_;
        std::size_t page_;
        std::size_t at_ = 0;
        typename std::unordered_map<unsigned int, T>::const_iterator mapped_;
    };

    const_iterator begin() const { return const_iterator(this, false); }
    const_iterator end() const { return const_iterator(this, true); }

    bool operator==(const PointTable& o) const {
        if (size() != o.size()) return false;
        for (const EntryRef e : *this) {
            const unsigned int* n = o.find(e.first);
            if (n == nullptr || *n != e.second) return false;
        }
        return true;
    }
    bool operator!=(const PointTable& o) const { return !(*this == o); }

private:
    static constexpr std::uint32_t kEmpty = 0xFFFFFFFFu;
    // The one number the point table cannot hold, since it marks its empty
    // slots: the point it names is kept apart.
    static constexpr unsigned int kLastNumber = 0xFFFFFFFFu;
    // A page holding fewer than kPagePairs / kSparseShare numbers gives them
    // to the map.
    static constexpr std::size_t kSparseShare = 8;

    struct Page {
        T points[kPagePairs];
        std::uint64_t held[kPagePairs / 64] = {};
        std::size_t count = 0;

        bool holds(std::size_t at) const { return (held[at / 64] >> (at % 64)) & 1u; }
        void set(std::size_t at, bool on) {
            const std::uint64_t bit = std::uint64_t(1) << (at % 64);
            held[at / 64] = on ? held[at / 64] | bit : held[at / 64] & ~bit;
        }
    };

    static std::size_t pageOf(unsigned int number) { return number / kPagePairs; }
    static std::size_t placeIn(unsigned int number) { return number % kPagePairs; }

    Page* pageAt(std::size_t page) const {
        if (page < firstPage_ || page - firstPage_ >= pages_.size()) return nullptr;
        return pages_[page - firstPage_].get();
    }

    const T* pointAt(unsigned int number) const {
        if (size_ == 0) return nullptr;
        // A page made again after its numbers went to the map leaves them there.
        const Page* page = pageAt(pageOf(number));
        if (page != nullptr && page->holds(placeIn(number))) return &page->points[placeIn(number)];
        if (overflow_.empty()) return nullptr;
        const auto it = overflow_.find(number);
        return it == overflow_.end() ? nullptr : &it->second;
    }

    // Puts p under a number not held: in its page when there is one, or in
    // a new page when it would be the newest, not far past the last (a
    // sliding window's numbers come there); otherwise in the map.
    void placeNumber(unsigned int number, const T& p) {
        const std::size_t page = pageOf(number);
        Page* at = pageAt(page);
        if (at == nullptr && (pages_.empty() || (page >= highestPage_ && page - highestPage_ <= pages_.size() + 16)))
            at = &makePage(page, true);
        if (at == nullptr) {
            overflow_.emplace(number, p);
            ++size_;
        } else {
            putInPage(*at, number, p);
        }
    }

    void putInPage(Page& at, unsigned int number, const T& p) {
        at.points[placeIn(number)] = p;
        at.set(placeIn(number), true);
        ++at.count;
        ++size_;
    }

    // A new, empty page; when it is the newest and `spillBehind`, the page
    // that was the newest goes to the map if it is sparse.
    Page& makePage(std::size_t page, bool spillBehind) {
        if (pages_.empty()) {
            firstPage_ = page;
        } else if (page < firstPage_) {
            std::vector<std::unique_ptr<Page>> grown(firstPage_ - page + pages_.size());
            std::move(pages_.begin(), pages_.end(), grown.begin() + static_cast<std::ptrdiff_t>(firstPage_ - page));
            pages_.swap(grown);
            firstPage_ = page;
        }
        if (page - firstPage_ >= pages_.size()) pages_.resize(page - firstPage_ + 1);
        auto& slot = pages_[page - firstPage_];
        slot = std::make_unique<Page>();
        // The page numbers moved past: one left sparse goes to the map.
        if (page > highestPage_ || pages_.size() == 1) {
            if (Page* last = pageAt(highestPage_);
                spillBehind && last != nullptr && page != highestPage_ && last->count < kPagePairs / kSparseShare)
                spill(highestPage_);
            highestPage_ = std::max(highestPage_, page);
        }
        return *pageAt(page);
    }

    // Takes number's pairing out of the pages or the map (not out of the
    // point table).
    void unplaceNumber(unsigned int number) {
        const std::size_t page = pageOf(number);
        if (Page* at = pageAt(page); at != nullptr && at->holds(placeIn(number))) {
            at->points[placeIn(number)] = T();
            at->set(placeIn(number), false);
            --at->count;
            if (at->count == 0) freePage(page);
            else if (page != highestPage_ && at->count < kPagePairs / kSparseShare) spill(page);
        } else {
            overflow_.erase(number);
        }
        --size_;
    }

    // Moves a sparse page's pairings into the map. Best effort: without the
    // memory for them the page stays.
    void spill(std::size_t page) {
        Page& at = *pageAt(page);
        try {
            for (std::size_t i = 0; i < kPagePairs; ++i)
                if (at.holds(i)) overflow_.emplace(static_cast<unsigned int>(page * kPagePairs + i), at.points[i]);
        } catch (const std::bad_alloc&) {
            for (std::size_t i = 0; i < kPagePairs; ++i)
                if (at.holds(i)) overflow_.erase(static_cast<unsigned int>(page * kPagePairs + i));
            return;
        }
        freePage(page);
    }

    // Frees a page, and the directory's leading empty places once they are
    // half of it, as a sliding window leaves them.
    void freePage(std::size_t page) {
        pages_[page - firstPage_].reset();
        std::size_t lead = 0;
        while (lead < pages_.size() && pages_[lead] == nullptr) ++lead;
        if (lead == pages_.size()) {
            pages_.clear();
            firstPage_ = 0;
            return;
        }
        if (2 * lead >= pages_.size() && lead > 0) {
            pages_.erase(pages_.begin(), pages_.begin() + static_cast<std::ptrdiff_t>(lead));
            firstPage_ += lead;
        }
    }

    template <typename Visit>
    void forEachHeld(Visit&& visit) {
        for (std::size_t k = 0; k < pages_.size(); ++k) {
            if (!pages_[k]) continue;
            Page& page = *pages_[k];
            for (std::size_t i = 0; i < kPagePairs; ++i)
                if (page.holds(i)) visit(page.points[i], static_cast<unsigned int>((firstPage_ + k) * kPagePairs + i));
        }
        for (auto& [number, p] : overflow_) visit(p, number);
    }
    template <typename Visit>
    void forEachHeld(Visit&& visit) const {
        const_cast<PointTable*>(this)->forEachHeld([&](const T& p, unsigned int number) { visit(p, number); });
    }

    void copyPagesOf(const PointTable& o) {
        pages_.resize(o.pages_.size());
        for (std::size_t k = 0; k < o.pages_.size(); ++k)
            if (o.pages_[k]) pages_[k] = std::make_unique<Page>(*o.pages_[k]);
        firstPage_ = o.firstPage_;
        highestPage_ = o.highestPage_;
        lastNumberHeld_ = o.lastNumberHeld_;
        lastNumberPoint_ = o.lastNumberPoint_;
        size_ = o.size_;
    }

    // The point a number of the point table names.
    const T& pointNamed(std::uint32_t number) const { return *pointAt(number); }

    std::size_t home(const T& p) const {
        return probing::homeSlot(static_cast<std::uint64_t>(std::hash<T>()(p)), shift_);
    }
    std::size_t mask() const { return byPoint_.size() - 1; }

    // The slot that holds p's number, or the empty slot where it would go.
    std::size_t pointSlot(const T& p) const {
        std::size_t s = home(p);
        while (byPoint_[s] != kEmpty && !(pointNamed(byPoint_[s]) == p)) s = (s + 1) & mask();
        return s;
    }

    void indexPoint(const T& p, unsigned int number) const {
        if (number == kLastNumber) {
            lastNumberHeld_ = true;
            lastNumberPoint_ = p;
            return;
        }
        byPoint_[pointSlot(p)] = number;
    }

    // Drops p's pairing; false when it has none.
    bool erase(const T& p, bool mayShrink) {
        if (size_ == 0) return false;
        ensureIndexed();
        const std::size_t s = pointSlot(p);
        unsigned int number;
        if (byPoint_[s] != kEmpty) {
            number = byPoint_[s];
            vacate(s);
        } else if (lastNumberHeld_ && lastNumberPoint_ == p) {
            number = kLastNumber;
            lastNumberHeld_ = false;
            lastNumberPoint_ = T();
        } else {
            return false;
        }
        unplaceNumber(number);
        if (mayShrink) shrinkIfSparse();
        return true;
    }

    // Drops the pairing of a number held.
    void dropNumber(unsigned int number) {
        if (!indexed_) {
        } else if (number == kLastNumber) {
            lastNumberHeld_ = false;
            lastNumberPoint_ = T();
        } else {
            vacate(pointSlot(pointNamed(number)));
        }
        unplaceNumber(number);
    }

    // Empties a slot of the point table, shifting back the numbers after it
    // that would otherwise no longer be found from their home slot. Their
    // points are read while the number being dropped still names its own.
    void vacate(std::size_t hole) {
        const std::size_t m = mask();
        for (std::size_t j = (hole + 1) & m; byPoint_[j] != kEmpty; j = (j + 1) & m) {
            if (!probing::mustStay(hole, j, home(pointNamed(byPoint_[j])))) {
                byPoint_[hole] = byPoint_[j];
                hole = j;
            }
        }
        byPoint_[hole] = kEmpty;
    }

    // Gives back most of the point table once under an eighth of it is in
    // use, as after a churn of additions and removals that left few points.
    void shrinkIfSparse() {
        if (!indexed_ || byPoint_.size() <= 64 || 8 * size_ > byPoint_.size() / 2) return;
        try {
            rehash(2 * size_);
        } catch (const std::bad_alloc&) {
        }
    }

    // A point table of the smallest power of two of at least `slots` slots.
    void rehash(std::size_t slots) {
        const probing::TableSize size = probing::tableSizeFor(slots);
        std::vector<std::uint32_t> byPoint(size.slots, kEmpty);
        byPoint_.swap(byPoint);
        shift_ = size.shift;
        for (const std::uint32_t number : byPoint)
            if (number != kEmpty) byPoint_[pointSlot(pointNamed(number))] = number;
    }

    std::vector<std::unique_ptr<Page>> pages_;
    // The page number of pages_[0], and the newest page made.
    std::size_t firstPage_ = 0;
    std::size_t highestPage_ = 0;
    std::unordered_map<unsigned int, T> overflow_;
    // The point -> number table, made when first asked for.
    mutable std::vector<std::uint32_t> byPoint_;
    mutable int shift_ = 64;
    mutable bool indexed_ = false;
    mutable bool lastNumberHeld_ = false;
    mutable T lastNumberPoint_{};
    std::size_t size_ = 0;
};

}  // namespace nnds
