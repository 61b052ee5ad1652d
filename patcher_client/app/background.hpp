// Background threads of the window: detached, never joined, counted so that the program can
// tell at exit whether one is still running (and then end without waiting for it).
#pragma once

#include <atomic>
#include <functional>
#include <memory>

namespace patcher::app {

class BackgroundThreads {
  public:
    BackgroundThreads();

    // Runs body on a new detached thread. The returned flag stays true until body has returned
    // (or thrown). Throws std::system_error when no thread can be created.
    std::shared_ptr<const std::atomic<bool>> start(std::function<void()> body);

    // Threads started here whose body has not finished yet.
    int alive() const noexcept;

  private:
    // Shared with the threads: they may outlive this object.
    std::shared_ptr<std::atomic<int>> alive_;
};

}  // namespace patcher::app
