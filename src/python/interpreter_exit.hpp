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
// begins, marks the interpreter closing and waits until every lock-free
// operation has taken the lock back, which each does at its next interrupt
// check, finishing its work holding the lock; from then on no operation
// gives the lock up. A thread that was waiting without the lock (for an
// index's guard, or for readers of points to finish) and comes back after
// that has nothing left to do in a closing process: it waits there until
// the process ends, instead of asking for the lock.

// Requires the lock. Counts this thread among the lock-free operations that
// the exit waits for.
PyThreadState* releaseForOperation();
void retakeAfterOperation(PyThreadState* saved);
// At an interrupt check of a lock-free operation off the exiting thread,
// once the interpreter is closing: never returns.
[[noreturn]] void stopOperationForExit();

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
