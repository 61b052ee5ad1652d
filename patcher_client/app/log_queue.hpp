// The window's log queue: worker threads put lines in, the window thread takes them out.
#pragma once

#include <deque>
#include <mutex>
#include <optional>
#include <string>

namespace patcher::app {

// Unbounded FIFO, safe for any number of producers; nothing in it ever waits for the consumer.
class LogQueue {
  public:
    void push(std::string line);
    // The line at the head, or nothing when the queue is empty; never waits for a line.
    std::optional<std::string> try_pop();

  private:
    std::mutex mutex_;
    std::deque<std::string> lines_;
};

// The log sink a patch run gets from the window: queues the line and returns at once.
void queue_log(LogQueue& queue, std::string line);

}  // namespace patcher::app
