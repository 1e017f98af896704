/*
 * Has a forked child reset the point access lock and the call guards.
 */
#include "fork_handlers.hpp"

#include <pthread.h>

#include <stdexcept>

#include "call_guard.hpp"
#include "compiled_work.hpp"

namespace {

void resetLocksInChild() noexcept {
    resetPointAccessInChild();
    CallGuard::resetAllInChild();
}

}  // namespace

void installForkHandlers() {
    // The static registers the handler once; a failure code is kept, so later calls throw too.
    static const int installed = pthread_atfork(nullptr, nullptr, resetLocksInChild);
    if (installed != 0) throw std::runtime_error("Could not install the module's fork handler.");
}
