#pragma once

// Rows of a batch spread over threads: each thread takes the next chunk of
// rows until none is left, so a slow chunk holds back only its own thread.
// The calling thread runs the leading rows itself while the batch looks too
// small to pay for starting threads (runLeadingRows); then it takes chunks
// beside the threads, and once none is left it waits for them, waking every
// `tick` to run `onTick` (which may throw, to stop the batch: an interrupt).

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace nnds {

// Hands out [first, last) ranges of rows `begin` .. rows - 1, `chunk` at a
// time, in order.
class RowChunks {
public:
    RowChunks(std::size_t rows, std::size_t chunk, std::size_t begin = 0)
        : rows_(rows), chunk_(chunk == 0 ? 1 : chunk), begin_(std::min(begin, rows)), next_(begin_) {}

    bool take(std::size_t& first, std::size_t& last) {
        first = next_.fetch_add(chunk_, std::memory_order_relaxed);
        if (first >= rows_) return false;
        last = std::min(rows_, first + chunk_);
        return true;
    }
    std::size_t chunk() const { return chunk_; }
    std::size_t count() const { return (rows_ - begin_ + chunk_ - 1) / chunk_; }
    // The place of the chunk starting at row `first` among those handed out.
    std::size_t indexOf(std::size_t first) const { return (first - begin_) / chunk_; }

private:
    const std::size_t rows_;
    const std::size_t chunk_;
    const std::size_t begin_;
    std::atomic<std::size_t> next_;
};

// What starting threads for a batch costs the batch, about: creating and
// joining them (60 us for one, 95 us for two on an idle core), and on a busy
// machine the wait before each is scheduled (batches of 2 to 16 rows of
// 150 us each, on 15 cores with 9 busy, put it at 300 to 400 us).
constexpr std::chrono::microseconds kThreadStartCost{300};

// The longest a batch may take on one thread and still run there: about
// where `threads` threads started for it begin to save time. They save
// (1 - 1/(e threads)) of its time, e (about 3/4) for the rows' uneven costs
// and the threads' share of the cores; below kThreadStartCost of saving, one
// thread is faster. `threads` counts those that would get rows.
inline std::chrono::nanoseconds inlineBudget(std::size_t threads) {
    if (threads <= 1) return std::chrono::nanoseconds::max();
    const double t = static_cast<double>(threads);
    const double budget = std::chrono::duration<double, std::nano>(kThreadStartCost).count() / (1.0 - 4.0 / (3.0 * t));
    return std::chrono::nanoseconds(static_cast<long long>(budget));
}

// Runs row(0), row(1), ... on the calling thread for as long as the batch
// looks small: while the time the rows run so far took, projected over all
// `rows`, stays within `budget`. The first row always runs, to have a time
// to project. Returns how many rows ran. `now()` reads a steady clock.
template <typename Row, typename Now>
std::size_t runLeadingRows(std::size_t rows, std::chrono::nanoseconds budget, Row&& row, Now&& now) {
    if (rows == 0) return 0;
    const auto start = now();
    std::size_t done = 0;
    while (done < rows) {
        row(done++);
        const double spent = std::chrono::duration<double, std::nano>(now() - start).count();
        if (spent * static_cast<double>(rows) > static_cast<double>(budget.count()) * static_cast<double>(done))
            break;
    }
    return done;
}

// Chunks small enough that every thread gets several (the rows' costs vary),
// large enough that taking one costs nothing next to its searches.
inline std::size_t chunkFor(std::size_t rows, std::size_t threads) {
    const std::size_t perThread = rows / (8 * std::max<std::size_t>(threads, 1));
    return std::clamp<std::size_t>(perThread, 1, 256);
}

// Runs body(t) on `threads` new threads (t = 0 .. threads - 1), then
// caller() on the calling thread, and waits for all of them. The first
// exception any of them, or onTick, throws sets `stop` (bodies and the
// caller are expected to watch it and give up), and is rethrown here once
// every thread has ended; later ones are dropped. If a thread cannot be
// started, the ones started are stopped and joined and the error rethrown
// (caller() still runs, and should find `stop` set).
template <typename Body, typename Caller, typename Tick>
void runOnThreadsAndCaller(std::size_t threads, Body&& body, Caller&& caller, Tick&& onTick,
                           std::chrono::milliseconds tick, std::atomic<bool>& stop) {
    std::mutex mutex;
    std::condition_variable ended;
    std::size_t running = 0;
    std::exception_ptr first;
    auto fail = [&](std::exception_ptr e) {
        std::lock_guard<std::mutex> lock(mutex);
        if (!first) first = e;
        stop.store(true, std::memory_order_relaxed);
    };

    std::vector<std::thread> pool;
    pool.reserve(threads);
    try {
        for (std::size_t t = 0; t < threads; ++t) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                ++running;
            }
            try {
                pool.emplace_back([&, t] {
                    try {
                        body(t);
                    } catch (...) {
                        fail(std::current_exception());
                    }
                    std::lock_guard<std::mutex> lock(mutex);
                    if (--running == 0) ended.notify_all();
                });
            } catch (...) {
                std::lock_guard<std::mutex> lock(mutex);
                --running;
                throw;
            }
        }
    } catch (...) {
        fail(std::current_exception());
    }
    try {
        caller();
    } catch (...) {
        fail(std::current_exception());
    }

    std::unique_lock<std::mutex> lock(mutex);
    while (running > 0) {
        if (ended.wait_for(lock, tick, [&] { return running == 0; })) break;
        lock.unlock();
        try {
            if (!stop.load(std::memory_order_relaxed)) onTick();
        } catch (...) {
            fail(std::current_exception());
        }
        lock.lock();
    }
    lock.unlock();
    for (std::thread& thread : pool) thread.join();
    if (first) std::rethrow_exception(first);
}

// The same with the calling thread only waiting.
template <typename Body, typename Tick>
void runOnThreads(std::size_t threads, Body&& body, Tick&& onTick, std::chrono::milliseconds tick,
                  std::atomic<bool>& stop) {
    runOnThreadsAndCaller(threads, std::forward<Body>(body), [] {}, std::forward<Tick>(onTick), tick, stop);
}

}  // namespace nnds
