#include "patcher_client/engine/work_queue.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using patcher::engine::detail::WorkQueue;

// Results come back by index whatever order the tasks finish in: here the first task cannot
// finish before the last one has run, which also shows that two workers run at once.
TEST(WorkQueue, ResultsByIndexWhateverOrderTasksFinish) {
    WorkQueue<std::string> queue(2);
    std::promise<void> last_ran;
    std::shared_future<void> last_done = last_ran.get_future().share();
    const std::size_t first = queue.add([last_done] {
        if (last_done.wait_for(10s) != std::future_status::ready) throw std::runtime_error("alone");
        return std::string("first");
    });
    const std::size_t last = queue.add([&last_ran] {
        last_ran.set_value();
        return std::string("last");
    });
    EXPECT_EQ(queue.take(first), "first");
    EXPECT_EQ(queue.take(last), "last");
}

TEST(WorkQueue, AFailingTaskRethrowsAtItsOwnIndexOnly) {
    WorkQueue<int> queue(3);
    for (int i = 0; i < 20; ++i) {
        queue.add([i] {
            if (i == 7) throw std::runtime_error("task 7 failed");
            return i * i;
        });
    }
    for (int i = 0; i < 20; ++i) {
        if (i == 7) {
            EXPECT_THROW(
                {
                    try {
                        queue.take(7);
                    } catch (const std::runtime_error& e) {
                        EXPECT_STREQ(e.what(), "task 7 failed");
                        throw;
                    }
                },
                std::runtime_error);
        } else {
            EXPECT_EQ(queue.take(static_cast<std::size_t>(i)), i * i);
        }
    }
}

// When no thread can be started (a process at its thread limit), the tasks still get done: the
// caller runs them, in order, as it takes their results.
TEST(WorkQueue, WithoutWorkersTheCallerRunsTheTasks) {
    WorkQueue<std::thread::id> queue(0);
    std::vector<std::size_t> order;
    for (std::size_t i = 0; i < 3; ++i) {
        queue.add([&order, i] {
            order.push_back(i);
            return std::this_thread::get_id();
        });
    }
    EXPECT_EQ(queue.take(1), std::this_thread::get_id());
    EXPECT_EQ(order, (std::vector<std::size_t>{0, 1}));
    EXPECT_EQ(queue.take(0), std::this_thread::get_id());
    EXPECT_EQ(queue.take(2), std::this_thread::get_id());
    EXPECT_EQ(order, (std::vector<std::size_t>{0, 1, 2}));
}

// A run that fails half-way must not wait for, or keep running, the work it no longer needs:
// destruction waits only for the task in progress.
TEST(WorkQueue, DestructionDropsTasksNotYetStarted) {
    std::atomic<int> started{0};
    std::atomic<bool> release{false};
    std::thread releaser;
    {
        WorkQueue<int> queue(1);
        queue.add([&] {
            ++started;
            while (!release) std::this_thread::sleep_for(1ms);
            return 0;
        });
        for (int i = 0; i < 100; ++i) {
            queue.add([&] { return ++started; });
        }
        while (started == 0) std::this_thread::sleep_for(1ms);
        releaser = std::thread([&] {
            std::this_thread::sleep_for(50ms);
            release = true;
        });
    }
    releaser.join();
    EXPECT_EQ(started, 1);
}

}  // namespace
