#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace nnds::metrics {

// The number of distance calls made through every copy of one index's
// metric. Copies of a metric may run on several threads at once, so each
// copy tallies its own calls in a slot of its own (a relaxed store to memory
// no other thread writes: as cheap as a plain increment, and no cache line is
// shared); a copy that goes away adds its tally to the retired total. Reading
// sums the retired total and the slots of the live copies, so it is exact
// whenever no copy is in the middle of a call, for instance once an
// operation's threads have joined.
class CallCounter {
public:
    std::uint64_t total() const {
        std::lock_guard<std::mutex> lock(mutex_);
        std::uint64_t sum = retired_;
        for (const Slot* slot : live_) sum += slot->calls.load(std::memory_order_relaxed);
        return sum;
    }

private:
    friend class CountedCalls;

    // A cache line of its own, so that copies on different threads do not
    // write to the same line.
    struct alignas(64) Slot {
        std::atomic<std::uint64_t> calls{0};
    };

    Slot* open() {
        auto slot = std::make_unique<Slot>();
        std::lock_guard<std::mutex> lock(mutex_);
        live_.push_back(slot.get());
        return slot.release();
    }

    void close(Slot* slot) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            retired_ += slot->calls.load(std::memory_order_relaxed);
            live_.erase(std::find(live_.begin(), live_.end(), slot));
        }
        delete slot;
    }

    mutable std::mutex mutex_;
    std::uint64_t retired_ = 0;
    std::vector<const Slot*> live_;
};

// One copy's tally of calls, kept in `counter` (none: in a slot only this
// copy sees). A copy of the tally starts a slot of its own at zero.
class CountedCalls {
public:
    explicit CountedCalls(std::shared_ptr<CallCounter> counter = nullptr)
        : counter_(std::move(counter)), slot_(counter_ ? counter_->open() : new CallCounter::Slot) {}
    CountedCalls(const CountedCalls& other) : CountedCalls(other.counter_) {}
    CountedCalls& operator=(const CountedCalls&) = delete;
    ~CountedCalls() {
        if (counter_)
            counter_->close(slot_);
        else
            delete slot_;
    }

    // Counts `calls` calls (one by default); returns the calls this copy has
    // counted, these included.
    std::uint64_t add(std::uint64_t calls = 1) const {
        // Only this copy writes its slot: no read-modify-write is needed.
        const std::uint64_t n = slot_->calls.load(std::memory_order_relaxed) + calls;
        slot_->calls.store(n, std::memory_order_relaxed);
        return n;
    }

private:
    std::shared_ptr<CallCounter> counter_;
    CallCounter::Slot* slot_;
};

}  // namespace nnds::metrics
