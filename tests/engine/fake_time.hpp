// A clock that moves only when the code under test sleeps, and records every sleep.
#pragma once

#include <cstddef>
#include <functional>
#include <numeric>
#include <vector>

#include "patcher_client/engine/transfer_detail.hpp"

namespace patcher::engine::testing {

struct FakeTime {
    double now = 1000;
    std::vector<double> sleeps;
    // Called after each sleep with the number of sleeps so far.
    std::function<void(std::size_t)> on_sleep;

    double slept() const { return std::accumulate(sleeps.begin(), sleeps.end(), 0.0); }

  private:
    detail::ScopedTimeSource scope_{{[this] { return now; },
                                     [this](double seconds) {
                                         sleeps.push_back(seconds);
                                         now += seconds;
                                         if (on_sleep) on_sleep(sleeps.size());
                                     }}};
};

}  // namespace patcher::engine::testing
