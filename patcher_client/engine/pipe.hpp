// A bounded hand-over between two threads, and a thread joined however its scope is left: the
// parts of a pipeline whose stages run at their own pace (the network, the disk, a digest).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace patcher::engine::detail {

// A bounded hand-over from one thread to another: push waits while more than `capacity` bytes
// wait; close() ends it, with an error that pop rethrows on the other side.
template <typename T>
class Pipe {
  public:
    explicit Pipe(std::size_t capacity) : capacity_(capacity) {}

    // False once the pipe is closed: the other side has given up.
    bool push(T value, std::size_t weight) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock,
                      [&] { return closed_ || items_.empty() || waiting_ + weight <= capacity_; });
        if (closed_) return false;
        waiting_ += weight;
        items_.emplace_back(std::move(value), weight);
        changed_.notify_all();
        return true;
    }
    // The next item; nullopt once the pipe is closed and empty.
    std::optional<T> pop() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return closed_ || !items_.empty(); });
        if (error_) std::rethrow_exception(error_);
        return take_front();
    }
    // An item if one waits, without blocking.
    std::optional<T> try_pop() {
        const std::lock_guard lock(mutex_);
        return take_front();
    }
    void close(std::exception_ptr error = nullptr) {
        const std::lock_guard lock(mutex_);
        closed_ = true;
        if (error && !error_) error_ = std::move(error);
        changed_.notify_all();
    }

  private:
    // Called with the mutex held.
    std::optional<T> take_front() {
        if (items_.empty()) return std::nullopt;
        auto [value, weight] = std::move(items_.front());
        items_.pop_front();
        waiting_ -= weight;
        changed_.notify_all();
        return std::move(value);
    }

    const std::size_t capacity_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::pair<T, std::size_t>> items_;
    std::size_t waiting_ = 0;
    bool closed_ = false;
    std::exception_ptr error_;
};

// Joins a thread however the scope is left, after closing the pipes it works with.
class ThreadGuard {
  public:
    ThreadGuard(std::function<void()> stop, std::function<void()> body)
        : stop_(std::move(stop)), thread_(std::move(body)) {}
    ThreadGuard(const ThreadGuard&) = delete;
    ThreadGuard& operator=(const ThreadGuard&) = delete;
    ~ThreadGuard() { join(); }
    void join() {
        if (!thread_.joinable()) return;
        stop_();
        thread_.join();
    }

  private:
    std::function<void()> stop_;
    std::thread thread_;
};

}  // namespace patcher::engine::detail
