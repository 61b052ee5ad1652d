// A throwaway redis-server on a unix socket inside a test's folder: no port to collide with
// other tests, nothing saved to disk. started() is false (with why()) when redis-server is not
// installed or does not come up.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "tests/patch_server/child_process.hpp"

namespace patcher::test {

class RedisServer {
  public:
    static constexpr const char* PROGRAM = "/usr/bin/redis-server";

    explicit RedisServer(std::filesystem::path dir, std::string password = {})
        : dir_(std::move(dir)), password_(std::move(password)) {
        std::filesystem::create_directories(dir_);
        start();
    }
    ~RedisServer() { stop(); }

    bool started() const { return process_ != nullptr; }
    const std::string& why() const { return why_; }
    std::string socket_path() const { return (dir_ / "redis.sock").string(); }
    // With the password when there is one.
    std::string url() const {
        return "unix://" + (password_.empty() ? "" : ":" + password_ + "@") + socket_path();
    }

    void start() {
        if (process_) return;
        if (!std::filesystem::exists(PROGRAM)) {
            why_ =
                "redis-server is not installed (Debian package redis-server, scripts/install-deps)";
            return;
        }
        std::vector<std::string> args = {"--port",           "0",   "--unixsocket", socket_path(),
                                         "--unixsocketperm", "700", "--save",       "",
                                         "--appendonly",     "no",  "--dir",        dir_.string()};
        if (!password_.empty()) args.insert(args.end(), {"--requirepass", password_});
        process_ = std::make_unique<ChildProcess>(PROGRAM, args);
        for (int i = 0; i < 200 && !accepts(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (!accepts()) {
            why_ = "redis-server did not start: " + process_->out() + process_->err();
            stop();
        }
    }

    // Gone as if the machine running it went away.
    void stop() {
        if (!process_) return;
        process_->signal(SIGKILL);
        process_->wait();
        process_.reset();
        std::error_code ec;
        std::filesystem::remove(socket_path(), ec);
    }

  private:
    bool accepts() const {
        const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string path = socket_path();
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        const bool ok = ::connect(sock, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        ::close(sock);
        return ok;
    }

    std::filesystem::path dir_;
    std::string password_;
    std::unique_ptr<ChildProcess> process_;
    std::string why_;
};

}  // namespace patcher::test
