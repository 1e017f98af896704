#pragma once

// Rows of a batch spread over threads: each thread takes the next chunk of
// rows until none is left, so a slow chunk holds back only its own thread.
// The calling thread does none of the rows: it waits, waking every `tick` to
// run `onTick` (which may throw, to stop the batch: an interrupt).

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace nnds {

// Hands out [first, last) ranges of rows, `chunk` at a time, in order.
class RowChunks {
public:
    RowChunks(std::size_t rows, std::size_t chunk) : rows_(rows), chunk_(chunk == 0 ? 1 : chunk) {}

    bool take(std::size_t& first, std::size_t& last) {
        first = next_.fetch_add(chunk_, std::memory_order_relaxed);
        if (first >= rows_) return false;
        last = std::min(rows_, first + chunk_);
        return true;
    }
    std::size_t chunk() const { return chunk_; }
    std::size_t count() const { return (rows_ + chunk_ - 1) / chunk_; }

private:
    const std::size_t rows_;
    const std::size_t chunk_;
    std::atomic<std::size_t> next_{0};
};

// Chunks small enough that every thread gets several (the rows' costs vary),
// large enough that taking one costs nothing next to its searches.
inline std::size_t chunkFor(std::size_t rows, std::size_t threads) {
    const std::size_t perThread = rows / (8 * std::max<std::size_t>(threads, 1));
    return std::clamp<std::size_t>(perThread, 1, 256);
}

// Runs body(t) on `threads` new threads (t = 0 .. threads - 1) and waits for
// all of them. The first exception any of them, or onTick, throws sets
// `stop` (bodies are expected to watch it and give up), and is rethrown here
// once every thread has ended; later ones are dropped. If a thread cannot be
// started, the ones started are stopped and joined and the error rethrown.
template <typename Body, typename Tick>
void runOnThreads(std::size_t threads, Body&& body, Tick&& onTick, std::chrono::milliseconds tick,
                  std::atomic<bool>& stop) {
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

}  // namespace nnds
