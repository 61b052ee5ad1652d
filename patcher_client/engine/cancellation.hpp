// The one way to stop a run early: a flag the caller sets from any thread (a Cancel button, a
// signal handler) and the run checks at safe points: between files and bundle members, while a
// transfer waits for the network, while it waits for a busy server or before a retry. A run
// that sees it ends with Cancelled; what it has finished stays, and a partial download stays
// for the next run to resume.
#pragma once

#include <atomic>

#include "patcher_client/engine/errors.hpp"

namespace patcher::engine {

class Cancellation {
  public:
    // Lock-free, so that a signal handler may call request().
    static_assert(std::atomic<bool>::is_always_lock_free);

    void request() noexcept { requested_.store(true, std::memory_order_relaxed); }
    bool requested() const noexcept { return requested_.load(std::memory_order_relaxed); }

  private:
    std::atomic<bool> requested_ = false;
};

// Throws Cancelled when cancel is set and has been requested.
inline void throw_if_cancelled(const Cancellation* cancel) {
    if (cancel != nullptr && cancel->requested()) throw Cancelled();
}

}  // namespace patcher::engine
