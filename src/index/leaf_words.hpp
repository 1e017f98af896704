#pragma once

// A leaf's words prepared for Levenshtein's lanes, kept beside the leaf
// under the ready-made levenshtein metric: the search then measures the
// leaf from this table alone (levenshtein_rows::PreparedWords), without
// coding the stored letters for every query or reading the points.
//
// The index makes and changes the table where the leaf's points change
// (builds, appends, splits, removals, loads and restores), never in a
// search: searches run side by side on threads of their own and only read
// it. A leaf without a table (another metric, a value past the table's
// numbers, no memory) is measured as before.
//
// A stored point may still change under the table, through a Vector that
// holds it (push_back, clear). Such a change counts in point_changes::epoch;
// a table checked at the present epoch is current, and otherwise each row's
// contentStamp tells whether its point is still the word prepared. A row
// that is not is measured from its point, as without a table.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <vector>

#include "index/point.hpp"
#include "metrics/levenshtein_rows.hpp"

namespace nnds {

class LeafWords {
public:
    // The table of `points`; null when they cannot be prepared.
    static std::unique_ptr<LeafWords> of(const std::vector<PointPtr>& points) noexcept {
        try {
            auto words = std::make_unique<LeafWords>();
            words->checkedAt_.store(point_changes::epoch.load(std::memory_order_acquire), std::memory_order_relaxed);
            std::vector<const double*> rows(points.size());
            std::vector<std::size_t> lengths(points.size());
            words->stamps_.resize(points.size());
            for (std::size_t j = 0; j < points.size(); ++j) {
                rows[j] = points[j]->data();
                lengths[j] = points[j]->size();
                words->stamps_[j] = points[j]->contentStamp();
            }
            if (!words->prepared_.assign(metrics::ListedRows{rows.data(), lengths.data(), rows.size()})) return nullptr;
            return words;
        } catch (const std::bad_alloc&) {
            return nullptr;
        }
    }

    // Adds p as the last row; false when the table can no longer be kept
    // (it is then to be dropped).
    bool append(const PointPtr& p) noexcept {
        try {
            stamps_.reserve(stamps_.size() + 1);
            if (!prepared_.append(p->data(), p->size())) return false;
            stamps_.push_back(p->contentStamp());
            return true;
        } catch (const std::bad_alloc&) {
            return false;
        }
    }

    // Takes row j out; the rows after it move up by one, as the leaf's do.
    void erase(std::size_t j) {
        prepared_.erase(j);
        stamps_.erase(stamps_.begin() + static_cast<std::ptrdiff_t>(j));
    }

    std::size_t size() const { return stamps_.size(); }
    const metrics::levenshtein_rows::PreparedWords& prepared() const { return prepared_; }

    // Whether every row was found to be the word prepared at epoch `now`.
    bool currentAt(std::uint64_t now) const { return checkedAt_.load(std::memory_order_relaxed) == now; }
    // Whether row j still holds the word prepared.
    bool rowCurrent(std::size_t j, const Point& p) const { return stamps_[j] == p.contentStamp(); }
    // Records that every row was found current at epoch `now`. Searches may
    // record it side by side: they found the same, since no point changes
    // while they run.
    void noteCurrentAt(std::uint64_t now) const { checkedAt_.store(now, std::memory_order_relaxed); }

    // The heap memory the table takes, its own object included.
    std::size_t bytes() const {
        return sizeof(*this) - sizeof(prepared_) + prepared_.bytes() + stamps_.capacity() * sizeof(std::uint64_t);
    }

private:
    metrics::levenshtein_rows::PreparedWords prepared_;
    std::vector<std::uint64_t> stamps_;
    mutable std::atomic<std::uint64_t> checkedAt_{0};
};

}  // namespace nnds
