#pragma once

#include <Python.h>

// Giving the interpreter lock up around work and waits that need no Python,
// and taking it back, in a way that lets the interpreter exit while daemon
// threads are inside them.
//
// Once the interpreter is finalizing, a thread that asks for the lock is
// ended on the spot by a forced unwind, and one ended from a destructor
// (where the lock is taken back) aborts the process ("terminate called
// without an active exception"). So an exit hook, run before finalization
// begins (every thread left then is a daemon thread), marks the interpreter
// closing and waits until every lock-free operation has stopped at its next
// interrupt check. A daemon thread stopped so, one that starts an operation
// later, and one that comes back from a wait without the lock (for an
// index's guard, or for readers of points to finish) has nothing left to do
// in a closing process: it waits there for the process to end instead of
// asking for the lock. What it holds (an index's guard, a read of points)
// stays held; the exit itself never needs them.

// Requires the lock. Counts this thread among the lock-free operations that
// the exit waits for.
PyThreadState* releaseForOperation();
void retakeAfterOperation(PyThreadState* saved);
// At an interrupt check of a lock-free operation off the exiting thread,
// once the interpreter is closing: never returns.
[[noreturn]] void stopOperationForExit();

// Requires the lock. Once the interpreter is closing, on any thread but the
// exiting one (a daemon thread starting an operation): gives the lock up and
// waits for the process to end, so that the exit need not wait for the
// operation, which would keep the lock to its end.
void stopIfClosing();

// Whether the exit hook has run (or runs now): no operation gives the lock up.
bool interpreterClosing();

// Registers the exit hook with the interpreter's atexit callbacks.
void installExitHook();

// In the child of a fork: the operations the count held are gone there,
// except the forking thread's own when it forked from inside one (`own`).
void resetOperationsInChild(int own) noexcept;

// A wait without the lock.
class InterpreterLockReleased {
public:
    InterpreterLockReleased() : saved_(PyEval_SaveThread()) {}
    ~InterpreterLockReleased();
    InterpreterLockReleased(const InterpreterLockReleased&) = delete;
    InterpreterLockReleased& operator=(const InterpreterLockReleased&) = delete;

private:
    PyThreadState* saved_;
};
