#pragma once

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <pybind11/pybind11.h>

#include "interpreter_exit.hpp"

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
//
// Every guard is listed, so that the child of a fork can set free the guards
// that the parent's other threads held (resetAllInChild). An operation that
// was changing its index there leaves the child a tree caught half-way: that
// index refuses every call in the child.
class CallGuard {
public:
    // What an operation does to its index, for the child of a fork.
    enum Effect { Changes, ReadsOnly };

    CallGuard();
    ~CallGuard();
    CallGuard(const CallGuard&) = delete;
    CallGuard& operator=(const CallGuard&) = delete;

    // In the child of a fork, where only the forking thread goes on: every
    // guard that another thread held is free again, and marked unusable when
    // that thread's operation changed the index. Only plain stores, as a
    // fork's child handler requires.
    static void resetAllInChild() noexcept;

    class WorkerMark {
    public:
        WorkerMark() { ++heldByThisThread(); }
        ~WorkerMark() { --heldByThisThread(); }
        WorkerMark(const WorkerMark&) = delete;
        WorkerMark& operator=(const WorkerMark&) = delete;
    };

    class Scope {
    public:
        explicit Scope(CallGuard& guard, Effect effect = Changes) : guard_(guard) {
            if (guard_.forkedMidChange_) throw forkedMidChange();
            const std::thread::id self = std::this_thread::get_id();
            if (guard_.owner_.load(std::memory_order_relaxed) == self) throw busy();
            if (!guard_.mutex_.try_lock()) {
                if (heldByThisThread() > 0) throw busy();
                InterpreterLockReleased released;
                guard_.mutex_.lock();
            }
            guard_.changing_.store(effect == Changes, std::memory_order_relaxed);
            guard_.owner_.store(self, std::memory_order_relaxed);
            ++heldByThisThread();
        }
        ~Scope() {
            --heldByThisThread();
            guard_.changing_.store(false, std::memory_order_relaxed);
            guard_.owner_.store(std::thread::id(), std::memory_order_relaxed);
            guard_.mutex_.unlock();
        }
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        static std::runtime_error busy() {
            return std::runtime_error("The index is busy with an operation in progress.");
        }
        static std::runtime_error forkedMidChange() {
            return std::runtime_error(
                "This index was being changed by another thread when the process forked: this process's copy "
                "of it is incomplete and cannot be used. Make it again, or load it, in this process.");
        }

        CallGuard& guard_;
    };

private:
    static int& heldByThisThread() {
        thread_local int held = 0;
        return held;
    }

    void resetInChild() noexcept;

    std::mutex mutex_;
    std::atomic<std::thread::id> owner_{};
    // Whether the operation holding the guard changes the index.
    std::atomic<bool> changing_{false};
    // Set in a fork's child only, before any other thread exists there.
    bool forkedMidChange_ = false;
    // The list of every guard.
    CallGuard* previous_ = nullptr;
    CallGuard* next_ = nullptr;
};
