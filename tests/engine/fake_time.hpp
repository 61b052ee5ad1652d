// A clock that moves only when the code under test sleeps, and records every sleep.
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <numeric>
#include <vector>

#include "patcher_client/engine/transfer.hpp"

namespace patcher::engine::testing {

struct FakeTime {
    double now = 1000;
    std::vector<double> sleeps;
    // Called after each sleep with the number of sleeps so far.
    std::function<void(std::size_t)> on_sleep;

    double slept() const { return std::accumulate(sleeps.begin(), sleeps.end(), 0.0); }

    // The clock to give the code under test (a run's threads may share it).
    Clock clock() {
        return {[this] {
                    const std::lock_guard lock(mutex_);
                    return now;
                },
                [this](double seconds) {
                    std::size_t count = 0;
                    {
                        const std::lock_guard lock(mutex_);
                        sleeps.push_back(seconds);
                        now += seconds;
                        count = sleeps.size();
                    }
                    if (on_sleep) on_sleep(count);
                }};
    }

  private:
    std::mutex mutex_;
};

}  // namespace patcher::engine::testing
