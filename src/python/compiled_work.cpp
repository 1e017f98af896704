#include "compiled_work.hpp"

#include <chrono>
#include <stdexcept>

#include <pythread.h>

#include "interpreter_exit.hpp"
#include "point_access_lock.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// What this thread's interrupt checks do.
enum class Mode {
    Holding,  // no lock-free operation runs here
    Caller,   // a lock-free operation runs here; `saved` holds its thread state
    Worker,   // a worker of a parallel batch, watching `stop`
};

struct PollState {
    Mode mode = Mode::Holding;
    PyThreadState* saved = nullptr;
    bool mainThread = false;
    Clock::time_point next{};
    const std::atomic<bool>* stop = nullptr;
};

thread_local PollState state;

// Readers: every lock-free operation. Writers: the Vector methods that
// change a point.
// Never destroyed: daemon threads may still wait on it while the process
// exits, and destroying a condition variable with waiters blocks for ever.
PointAccessLock& pointAccess() {
    static PointAccessLock* access = new PointAccessLock;
    return *access;
}

// The main thread's identity, found on first use. After a fork the forking
// thread is the child's main thread, whichever it was in the parent.
std::atomic<unsigned long> mainThreadIdent{0};

void lookForSignalsWithoutLock() {
    if (!state.mainThread) return;
    const Clock::time_point now = Clock::now();
    if (now < state.next) return;
    state.next = now + std::chrono::milliseconds(kSignalPollMilliseconds);
    PyEval_RestoreThread(state.saved);
    if (PyErr_CheckSignals() != 0) {
        py::error_already_set raised;
        state.saved = PyEval_SaveThread();
        throw raised;
    }
    state.saved = PyEval_SaveThread();
}

}  // namespace

bool onMainThread() {
    unsigned long mainIdent = mainThreadIdent.load(std::memory_order_relaxed);
    if (mainIdent == 0) {
        mainIdent = py::module_::import("threading").attr("main_thread")().attr("ident").cast<unsigned long>();
        mainThreadIdent.store(mainIdent, std::memory_order_relaxed);
    }
    return PyThread_get_thread_ident() == mainIdent;
}

// Once the interpreter is closing, operations keep the lock (see
// interpreter_exit.hpp).
CompiledWork::CompiledWork(bool release)
    : released_(release && state.mode == Mode::Holding && !interpreterClosing()) {
    if (release) stopIfClosing();
    if (!released_) return;
    state.mainThread = onMainThread();
    state.next = Clock::now() + std::chrono::milliseconds(kSignalPollMilliseconds);
    state.saved = releaseForOperation();
    // Waited for without the lock: a writer waiting here holds none either.
    pointAccess().lockShared();
    state.mode = Mode::Caller;
}

CompiledWork::~CompiledWork() {
    if (!released_) return;
    state.mode = Mode::Holding;
    pointAccess().unlockShared();
    retakeAfterOperation(state.saved);
    state.saved = nullptr;
}

void CompiledWork::yieldToWriters() {
    if (!released_ || !pointAccess().writerWaiting()) return;
    pointAccess().unlockShared();
    pointAccess().lockShared();
}

bool CompiledWork::active() { return state.mode != Mode::Holding; }

void pollInterrupts() {
    switch (state.mode) {
        case Mode::Worker:
            if (state.stop->load(std::memory_order_relaxed)) throw WorkStopped();
            return;
        case Mode::Caller:
            // A compiled function that calls back into Python holds the lock
            // while it does; an index call it makes polls from there.
            if (PyGILState_Check()) {
                if (state.mainThread) checkSignalsHoldingLock();
                return;
            }
            if (!state.mainThread && interpreterClosing()) stopOperationForExit();
            lookForSignalsWithoutLock();
            return;
        case Mode::Holding:
            if (PyGILState_Check()) checkSignalsHoldingLock();
            return;
    }
}

WorkerThreadScope::WorkerThreadScope(const std::atomic<bool>& stop) {
    state.mode = Mode::Worker;
    state.stop = &stop;
}

WorkerThreadScope::~WorkerThreadScope() {
    state.mode = Mode::Holding;
    state.stop = nullptr;
}

PointWriteScope::PointWriteScope(const Point& point) {
    if (point.heldByOneHandle()) return;
    if (CompiledWork::active())
        throw std::runtime_error("The index is busy with an operation in progress.");
    {
        InterpreterLockReleased released;
        pointAccess().lock();
    }
    locked_ = true;
}

PointWriteScope::~PointWriteScope() {
    if (locked_) pointAccess().unlock();
}

void resetPointAccessInChild() noexcept {
    // A thread that forks from inside its own lock-free operation (from a
    // compiled function calling Python) still holds its read.
    pointAccess().resetInChild(state.mode == Mode::Caller ? 1 : 0);
    resetOperationsInChild(state.mode == Mode::Caller ? 1 : 0);
    mainThreadIdent.store(0, std::memory_order_relaxed);
}
