#include "call_guard.hpp"

#include <new>

namespace {

// Every live guard, newest first.
std::mutex& listMutex() {
    static std::mutex mutex;
    return mutex;
}
CallGuard* newest = nullptr;

}  // namespace

CallGuard::CallGuard() {
    std::lock_guard<std::mutex> hold(listMutex());
    next_ = newest;
    if (newest) newest->previous_ = this;
    newest = this;
}

CallGuard::~CallGuard() {
    std::lock_guard<std::mutex> hold(listMutex());
    if (previous_) previous_->next_ = next_;
    else newest = next_;
    if (next_) next_->previous_ = previous_;
}

void CallGuard::resetInChild() noexcept {
    // The forking thread's own operation goes on in the child and ends as usual.
    if (owner_.load(std::memory_order_relaxed) == std::this_thread::get_id()) return;
    // Readers leave the tree as it was; a change stopped half-way does not.
    if (changing_.load(std::memory_order_relaxed)) forkedMidChange_ = true;
    new (&mutex_) std::mutex();
    changing_.store(false, std::memory_order_relaxed);
    owner_.store(std::thread::id(), std::memory_order_relaxed);
}

void CallGuard::resetAllInChild() noexcept {
    // The list's mutex may have been held by a thread of the parent.
    new (&listMutex()) std::mutex();
    for (CallGuard* guard = newest; guard != nullptr; guard = guard->next_) guard->resetInChild();
}
