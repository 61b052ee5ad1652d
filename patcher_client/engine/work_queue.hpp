// A few worker threads that run tasks in the order they were added, so that hashing a tree
// uses more than one core and overlaps with the network or with extraction.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace patcher::engine::detail {

// How many workers a queue starts: one per core, at most four (more readers only make a disk
// seek between files).
inline unsigned default_worker_count() {
    return std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
}

// Tasks are started in the order they were added; take(i) waits for the i-th task and hands
// back its result or rethrows its exception. Destruction drops the tasks not yet started and
// waits for the running ones, so no task outlives what it refers to.
template <typename T>
class WorkQueue {
  public:
    explicit WorkQueue(unsigned workers = default_worker_count()) : worker_count_(workers) {}
    WorkQueue(const WorkQueue&) = delete;
    WorkQueue& operator=(const WorkQueue&) = delete;

    ~WorkQueue() {
        {
            const std::lock_guard lock(mutex_);
            stopping_ = true;
            pending_.clear();
        }
        work_ready_.notify_all();
        for (std::thread& worker : workers_) worker.join();
    }

    // Returns the task's index for take().
    std::size_t add(std::function<T()> task) {
        std::size_t index;
        {
            const std::lock_guard lock(mutex_);
            index = slots_.size();
            slots_.emplace_back();
            pending_.emplace_back(index, std::move(task));
            // Threads start with the first tasks, so a queue that gets none costs nothing. One
            // that cannot be started is done without: take() runs tasks itself when no worker
            // exists.
            if (workers_.size() < worker_count_ && workers_.size() < pending_.size() + busy_) {
                try {
                    workers_.emplace_back([this] { work(); });
                } catch (const std::system_error&) {
                }
            }
        }
        work_ready_.notify_one();
        return index;
    }

    // Waits for task `index`; each index may be taken once.
    T take(std::size_t index) {
        std::unique_lock lock(mutex_);
        Slot& slot = slots_.at(index);
        while (!slot.done && workers_.empty() && !pending_.empty()) run_next(lock);
        slot_done_.wait(lock, [&] { return slot.done; });
        if (slot.error) std::rethrow_exception(std::exchange(slot.error, nullptr));
        return std::move(*std::exchange(slot.value, std::nullopt));
    }

  private:
    struct Slot {
        bool done = false;
        std::optional<T> value;
        std::exception_ptr error;
    };

    void work() {
        std::unique_lock lock(mutex_);
        for (;;) {
            work_ready_.wait(lock, [&] { return stopping_ || !pending_.empty(); });
            if (stopping_) return;
            run_next(lock);
        }
    }

    // Runs the first pending task with the lock released, and records its outcome.
    void run_next(std::unique_lock<std::mutex>& lock) {
        auto [index, task] = std::move(pending_.front());
        pending_.pop_front();
        ++busy_;
        lock.unlock();
        std::optional<T> value;
        std::exception_ptr error;
        try {
            value.emplace(task());
        } catch (...) {
            error = std::current_exception();
        }
        lock.lock();
        --busy_;
        Slot& slot = slots_[index];
        slot.value = std::move(value);
        slot.error = std::move(error);
        slot.done = true;
        slot_done_.notify_all();
    }

    const unsigned worker_count_;
    std::mutex mutex_;
    std::condition_variable work_ready_;
    std::condition_variable slot_done_;
    std::deque<std::pair<std::size_t, std::function<T()>>> pending_;
    std::deque<Slot> slots_;  // a deque: references stay valid while tasks are added
    std::size_t busy_ = 0;
    bool stopping_ = false;
    std::vector<std::thread> workers_;
};

}  // namespace patcher::engine::detail
