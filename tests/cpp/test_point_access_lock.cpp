// The lock between lock-free readers of points and the Vector methods that
// change them: a waiting writer goes before readers that come after it, so
// that readers running back to back cannot starve it, and a fork's child can
// forget what the parent's other threads held.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "python/point_access_lock.hpp"

namespace {

using namespace std::chrono_literals;

void waitUntil(const std::atomic<bool>& flag) {
    while (!flag.load()) std::this_thread::yield();
}

TEST(PointAccessLock, AReaderThatComesWhileAWriterWaitsGoesAfterIt) {
    PointAccessLock lock;
    std::atomic<int> sequence{0};
    int writerAt = -1;
    int laterReaderAt = -1;
    lock.lockShared();
    std::thread writer([&] {
        lock.lock();
        writerAt = sequence++;
        lock.unlock();
    });
    while (!lock.writerWaiting()) std::this_thread::yield();
    std::atomic<bool> trying{false};
    std::thread laterReader([&] {
        trying = true;
        lock.lockShared();
        laterReaderAt = sequence++;
        lock.unlockShared();
    });
    waitUntil(trying);
    // Time for a lock that let readers pass a waiting writer to do so.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(sequence.load(), 0);
    lock.unlockShared();
    writer.join();
    laterReader.join();
    EXPECT_EQ(writerAt, 0);
    EXPECT_EQ(laterReaderAt, 1);
    EXPECT_FALSE(lock.writerWaiting());
}

TEST(PointAccessLock, ReadersBackToBackDoNotStarveAWriter) {
    PointAccessLock lock;
    std::atomic<bool> stop{false};
    std::atomic<long> reads{0};
    // Staggered readers: at every moment one of them holds a read.
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t) {
        readers.emplace_back([&, t] {
            std::this_thread::sleep_for(std::chrono::milliseconds(t));
            while (!stop.load()) {
                lock.lockShared();
                std::this_thread::sleep_for(2ms);
                lock.unlockShared();
                ++reads;
            }
        });
    }
    while (reads.load() < 6) std::this_thread::yield();
    auto writes = std::async(std::launch::async, [&] {
        for (int i = 0; i < 20; ++i) {
            lock.lock();
            lock.unlock();
        }
    });
    // A hang, not a speed: the writer needs about 20 readers' turns.
    const bool ended = writes.wait_for(60s) == std::future_status::ready;
    stop = true;
    for (std::thread& t : readers) t.join();
    writes.wait();
    EXPECT_TRUE(ended) << "the writer waited behind readers for a minute";
}

TEST(PointAccessLock, AForksChildForgetsWhatOtherThreadsHeld) {
    // The forking thread's own read survives; the rest is gone.
    PointAccessLock lock;
    lock.lockShared();
    lock.lockShared();  // as another thread's, which the child will not have
    lock.resetInChild(1);
    EXPECT_FALSE(lock.writerWaiting());
    lock.unlockShared();
    lock.lock();
    lock.unlock();

    // A writer of the parent, left holding the lock.
    PointAccessLock written;
    written.lock();
    written.resetInChild(0);
    written.lockShared();
    written.unlockShared();
    written.lock();
    written.unlock();
}

}  // namespace
