#pragma once

#include <atomic>
#include <exception>

#include <pybind11/pybind11.h>

#include "index/point.hpp"

namespace py = pybind11;

// Work under a compiled metric runs without the interpreter lock: another
// Python thread (a server's, a counter's) keeps running, and so do other
// indexes. The lock is taken back only to build Python results, to look for
// signals, or to raise. A Python metric needs the lock for every distance,
// so its operations keep it throughout, as they always have.
//
// What may touch the index meanwhile: another call on the same index waits
// on the index's guard (without the lock), and a Vector's push_back or clear
// on a point that more than one handle holds waits until no lock-free
// operation reads points (PointWriteScope below), since a stored point is
// read in place by the kernels. A waiting change goes first: operations that
// start meanwhile wait behind it (see PointAccessLock).
class CompiledWork {
public:
    // Releases the lock when `release` (the index's metric is compiled);
    // otherwise does nothing. Requires the lock.
    explicit CompiledWork(bool release);
    ~CompiledWork();
    CompiledWork(const CompiledWork&) = delete;
    CompiledWork& operator=(const CompiledWork&) = delete;

    // Between the items of a batch, where no point is being read: lets a
    // waiting push_back or clear go first. Does nothing unless this work
    // released the lock.
    void yieldToWriters();

    // Whether this thread is running an operation without the lock.
    static bool active();

private:
    bool released_;
};

// The interrupt check of compiled metrics and of the long loops that run
// without distances. Every so many items:
// - in a lock-free operation on the main thread, at most every
//   kSignalPollInterval, takes the lock back briefly and runs the signal
//   handlers (Ctrl-C), throwing what they raise;
// - on a worker thread of a parallel batch, throws WorkStopped once the batch
//   was told to stop;
// - holding the lock (a Python metric, or no lock-free operation), runs the
//   signal handlers at once.
// Off the main thread no handler can run, so nothing is checked there.
void pollInterrupts();

// How often a lock-free operation on the main thread looks for signals:
// taking the lock back waits while another thread runs Python, up to the
// interpreter's switch interval (5 ms), so looking at every poll would stall
// the work; Ctrl-C still answers within a tenth of a second.
constexpr int kSignalPollMilliseconds = 40;

// Thrown inside a worker of a parallel batch that was told to stop (another
// worker failed, or the caller was interrupted). Never reaches Python.
struct WorkStopped : std::exception {
    const char* what() const noexcept override { return "batch stopped"; }
};

// Marks a worker thread of a parallel batch for its lifetime: its interrupt
// checks watch `stop`, and any index call made on it (by a compiled function
// that calls back into Python) is refused as one from inside a running
// operation would be.
class WorkerThreadScope {
public:
    explicit WorkerThreadScope(const std::atomic<bool>& stop);
    ~WorkerThreadScope();
    WorkerThreadScope(const WorkerThreadScope&) = delete;
    WorkerThreadScope& operator=(const WorkerThreadScope&) = delete;
};

// Held by the Vector methods that change a point (push_back, clear): they
// wait, without the lock, until no lock-free operation is reading points.
// Refused (RuntimeError) on a thread that runs such an operation itself,
// where waiting would never end. A point that its Vector alone holds is in
// no index and no running operation, and none can take it while this thread
// holds the interpreter lock: it is changed at once, on any thread.
class PointWriteScope {
public:
    // Requires the lock.
    explicit PointWriteScope(const Point& point);
    ~PointWriteScope();
    PointWriteScope(const PointWriteScope&) = delete;
    PointWriteScope& operator=(const PointWriteScope&) = delete;

private:
    bool locked_ = false;
};

// In the child of a fork: forgets the reads and writes of points that the
// parent's other threads held or waited for, since those threads do not go
// on there. Only plain stores, as a fork's child handler requires.
void resetPointAccessInChild() noexcept;

// Whether the calling thread is the interpreter's main thread, the only one
// that runs signal handlers. Requires the lock.
bool onMainThread();

// Runs the signal handlers now, with the lock held; throws what they raise.
inline void checkSignalsHoldingLock() {
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
}
