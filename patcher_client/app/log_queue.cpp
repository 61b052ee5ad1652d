/*
 * A mutex-guarded FIFO: push appends at the tail, try_pop moves out the head or returns nothing,
 * and each holds the lock for the whole call.
 */
#include "patcher_client/app/log_queue.hpp"

#include <utility>

namespace patcher::app {

void LogQueue::push(std::string line) {
    const std::lock_guard lock(mutex_);
    lines_.push_back(std::move(line));
}

std::optional<std::string> LogQueue::try_pop() {
    const std::lock_guard lock(mutex_);
    if (lines_.empty()) {
        return std::nullopt;
    }
    std::string line = std::move(lines_.front());
    lines_.pop_front();
    return line;
}

void queue_log(LogQueue& queue, std::string line) {
    queue.push(std::move(line));
}

}  // namespace patcher::app
