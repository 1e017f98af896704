#include "interpreter_exit.hpp"

#include <atomic>
#include <chrono>
#include <thread>

#include <pybind11/pybind11.h>

namespace py = pybind11;

namespace {

std::atomic<bool> closing{false};
// The thread that runs the exit (and the callbacks after the hook), which
// must never stop in a wait.
std::atomic<std::thread::id> exitingThread{};
// Lock-free operations between releaseForOperation and the end of
// retakeAfterOperation.
std::atomic<int> operations{0};
// Waits without the lock that are taking it back (past their look at
// `closing`). A wait and the exit each write, then read the other's word,
// so at least one of them sees the other: the wait stops, or the exit waits
// until the wait has its lock.
std::atomic<int> returning{0};

// A bound on the exit's wait, should an operation never reach an interrupt
// check (a compiled function that does not return, or a long one).
constexpr auto kLongestExitWait = std::chrono::seconds(10);

void waitForOperations() {
    // Set under the lock, which a thread holds when it decides whether to
    // give it up: no operation gives it up after this.
    exitingThread.store(std::this_thread::get_id(), std::memory_order_relaxed);
    closing.store(true);
    PyThreadState* self = PyEval_SaveThread();
    const auto deadline = std::chrono::steady_clock::now() + kLongestExitWait;
    while ((operations.load() > 0 || returning.load() > 0) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    PyEval_RestoreThread(self);
}

[[noreturn]] void waitForProcessEnd() {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

}  // namespace

PyThreadState* releaseForOperation() {
    operations.fetch_add(1, std::memory_order_acq_rel);
    return PyEval_SaveThread();
}

void stopOperationForExit() {
    operations.fetch_sub(1);
    waitForProcessEnd();
}

void stopIfClosing() {
    if (!closing.load() || std::this_thread::get_id() == exitingThread.load(std::memory_order_relaxed)) return;
    PyEval_SaveThread();
    waitForProcessEnd();
}

void retakeAfterOperation(PyThreadState* saved) {
    PyEval_RestoreThread(saved);
    operations.fetch_sub(1, std::memory_order_acq_rel);
}

InterpreterLockReleased::~InterpreterLockReleased() {
    returning.fetch_add(1);
    if (closing.load() && std::this_thread::get_id() != exitingThread.load(std::memory_order_relaxed)) {
        returning.fetch_sub(1);
        waitForProcessEnd();
    }
    PyEval_RestoreThread(saved_);
    returning.fetch_sub(1);
}

bool interpreterClosing() { return closing.load(std::memory_order_acquire); }

void installExitHook() { py::module_::import("atexit").attr("register")(py::cpp_function(&waitForOperations)); }

void resetOperationsInChild(int own) noexcept {
    operations.store(own, std::memory_order_relaxed);
    returning.store(0, std::memory_order_relaxed);
}
