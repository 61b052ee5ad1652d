#include "patcher_client/app/background.hpp"

#include <thread>
#include <utility>

namespace patcher::app {

BackgroundThreads::BackgroundThreads() : alive_(std::make_shared<std::atomic<int>>(0)) {}

std::shared_ptr<const std::atomic<bool>> BackgroundThreads::start(std::function<void()> body) {
    auto running = std::make_shared<std::atomic<bool>>(true);
    alive_->fetch_add(1);
    try {
        std::thread([body = std::move(body), running, alive = alive_]() mutable {
            // Marked finished however body ends; an escaping exception still ends the program.
            struct Finish {
                std::atomic<bool>& running;
                std::atomic<int>& alive;
                ~Finish() {
                    running.store(false);
                    alive.fetch_sub(1);
                }
            } finish{*running, *alive};
            {
                // Whatever the body holds is released before the thread counts as finished.
                auto task = std::move(body);
                task();
            }
        }).detach();
    } catch (...) {
        alive_->fetch_sub(1);
        throw;
    }
    return running;
}

int BackgroundThreads::alive() const noexcept {
    return alive_->load();
}

}  // namespace patcher::app
