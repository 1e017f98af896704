#pragma once

#include <cstddef>
#include <thread>
#include <type_traits>
#include <utility>

namespace nnds {

// Below this many items, starting a thread costs more than it saves.
constexpr std::size_t kItemsWorthAThread = std::size_t(1) << 16;

// Takes `doomed`, which holds `items` things, and destroys it: when they
// are many, on a thread of its own, so that the caller goes on at once. An
// interrupted batch of millions of points takes a tenth of a second and more
// to drop (a free or a count per point), which Ctrl-C would otherwise wait
// for. Only for what may be destroyed on any thread, as points may (never
// anything that holds a Python object). Without a thread to be had, it is
// destroyed here.
template <typename Doomed>
void releaseInBackground(Doomed&& doomed, std::size_t items) noexcept {
    static_assert(!std::is_lvalue_reference_v<Doomed>, "pass what is to be destroyed with std::move");
    Doomed owned(std::move(doomed));
    if (items < kItemsWorthAThread) return;
    try {
        std::thread([kept = std::move(owned)]() mutable { Doomed gone(std::move(kept)); }).detach();
    } catch (...) {
        // What held it is gone already, and it with it.
    }
}

}  // namespace nnds
