#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <new>

// The lock between the operations that read stored points without the
// interpreter lock (readers, any number at once) and the Vector methods that
// change a point (writers, one at a time, alone).
//
// Writers come first: once one waits, new readers wait behind it, so that a
// push_back gets in as soon as the readers running end, however many threads
// start new operations back to back. A reader running a long batch can let a
// waiting writer in between its rows (writerWaiting, then unlockShared and
// lockShared again). Readers do not nest: a thread holding a read takes no
// other, which writer preference would deadlock.
class PointAccessLock {
public:
    void lockShared() {
        std::unique_lock<std::mutex> hold(mutex_);
        readable_.wait(hold, [this] { return !writing_ && waitingWriters_ == 0; });
        ++readers_;
    }

    void unlockShared() {
        std::lock_guard<std::mutex> hold(mutex_);
        if (--readers_ == 0 && waitingWriters_ != 0) writable_.notify_all();
    }

    void lock() {
        std::unique_lock<std::mutex> hold(mutex_);
        waiting_.store(++waitingWriters_, std::memory_order_relaxed);
        writable_.wait(hold, [this] { return !writing_ && readers_ == 0; });
        waiting_.store(--waitingWriters_, std::memory_order_relaxed);
        writing_ = true;
    }

    void unlock() {
        std::lock_guard<std::mutex> hold(mutex_);
        writing_ = false;
        if (waitingWriters_ != 0) writable_.notify_all();
        else readable_.notify_all();
    }

    // Whether a writer waits: a hint for readers between the items of a
    // batch, read without the mutex.
    bool writerWaiting() const { return waiting_.load(std::memory_order_relaxed) != 0; }

    // For the child of a fork, where only the forking thread goes on: every
    // other thread's read, write or wait is gone with it, and the mutex may
    // have been held by one of them. `ownReads` are the reads the forking
    // thread itself holds (it releases them as usual). Only plain stores: a
    // fork's child handler may not take locks.
    void resetInChild(unsigned ownReads) noexcept {
        new (&mutex_) std::mutex();
        new (&readable_) std::condition_variable();
        new (&writable_) std::condition_variable();
        readers_ = ownReads;
        waitingWriters_ = 0;
        writing_ = false;
        waiting_.store(0, std::memory_order_relaxed);
    }

private:
    std::mutex mutex_;
    std::condition_variable readable_;
    std::condition_variable writable_;
    unsigned readers_ = 0;
    unsigned waitingWriters_ = 0;
    bool writing_ = false;
    std::atomic<unsigned> waiting_{0};
};
