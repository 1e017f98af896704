#pragma once

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <pybind11/pybind11.h>

namespace py = pybind11;

// Serialises the operations on one index. The distance function runs Python
// code in the middle of an operation, while the tree is not to be touched:
// a call back into the same index from that code is refused, and a call from
// another thread waits, without the interpreter lock, until the running
// operation ends.
//
// A thread waits only while it runs no index operation of its own. A
// distance function that reaches an index busy in another thread is refused
// too: waiting there could close a cycle of threads each holding the index
// the next one wants.
//
// Under a compiled metric an operation runs without the interpreter lock,
// and a parallel batch runs on worker threads as well: each worker counts as
// running the operation (WorkerMark), so that a compiled function calling
// back into Python from a worker is refused exactly as from the caller.
class CallGuard {
public:
    class WorkerMark {
    public:
        WorkerMark() { ++heldByThisThread(); }
        ~WorkerMark() { --heldByThisThread(); }
        WorkerMark(const WorkerMark&) = delete;
        WorkerMark& operator=(const WorkerMark&) = delete;
    };

    class Scope {
    public:
        explicit Scope(CallGuard& guard) : guard_(guard) {
            const std::thread::id self = std::this_thread::get_id();
            if (guard_.owner_.load(std::memory_order_relaxed) == self) throw busy();
            if (!guard_.mutex_.try_lock()) {
                if (heldByThisThread() > 0) throw busy();
                py::gil_scoped_release release;
                guard_.mutex_.lock();
            }
            guard_.owner_.store(self, std::memory_order_relaxed);
            ++heldByThisThread();
        }
        ~Scope() {
            --heldByThisThread();
            guard_.owner_.store(std::thread::id(), std::memory_order_relaxed);
            guard_.mutex_.unlock();
        }
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        static std::runtime_error busy() {
            return std::runtime_error("The index is busy with an operation in progress.");
        }

        CallGuard& guard_;
    };

private:
    static int& heldByThisThread() {
        thread_local int held = 0;
        return held;
    }

    std::mutex mutex_;
    std::atomic<std::thread::id> owner_{};
};
