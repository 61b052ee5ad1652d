// The pieces of a chain client -> cache -> origin on loopback, for tests and figures of what a
// cache costs each side:
// - CountingProxy: a TCP relay that counts the bytes each way, optionally pacing what flows
//   towards the side that connected (so that a client can be killed half way through a file);
// - start_nginx_cache: the shipped nginx caching front (nginx_front.hpp's NginxProcess; the
//   static host for an export is its StaticHost);
// - VarnishProcess: varnishd in the foreground with a given VCL, its own working folder.
// Each started() is false (with why()) when its program is missing or does not come up; every
// process is stopped on destruction.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/patch_server/child_process.hpp"
#include "tests/patch_server/nginx_front.hpp"
#include "tests/support/temp_dir.hpp"

namespace patcher::test {

class CountingProxy {
  public:
    explicit CountingProxy(int target_port) : target_(target_port) {
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listen_fd_, 128);
        socklen_t length = sizeof address;
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        acceptor_ = std::thread([this] { accept_loop(); });
    }
    CountingProxy(const CountingProxy&) = delete;
    CountingProxy& operator=(const CountingProxy&) = delete;
    ~CountingProxy() {
        stopping_ = true;
        acceptor_.join();
        ::close(listen_fd_);
        std::lock_guard lock(mutex_);
        for (std::thread& t : relays_) t.join();
    }

    int port() const { return port_; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // Bytes the target sent towards those who connected, and the other way.
    std::uint64_t downstream() const { return down_; }
    std::uint64_t upstream() const { return up_; }
    // At most this many bytes a second towards those who connected, on each connection; 0: no
    // limit.
    void pace(std::uint64_t bytes_per_second) { rate_ = bytes_per_second; }

  private:
    void accept_loop() {
        while (!stopping_) {
            pollfd p{listen_fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            const int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(static_cast<std::uint16_t>(target_));
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (::connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
                ::close(server);
                ::close(client);
                continue;
            }
            std::lock_guard lock(mutex_);
            relays_.emplace_back([this, client, server] { relay(client, server); });
        }
    }

    static bool send_all(int fd, const char* data, std::size_t size) {
        while (size > 0) {
            const ssize_t put = ::send(fd, data, size, MSG_NOSIGNAL);
            if (put <= 0) return false;
            data += put;
            size -= static_cast<std::size_t>(put);
        }
        return true;
    }

    void relay(int client, int server) {
        std::vector<char> buffer(64 << 10);
        bool client_open = true;
        bool server_open = true;
        while (!stopping_ && (client_open || server_open)) {
            pollfd fds[2] = {{client_open ? client : -1, POLLIN, 0},
                             {server_open ? server : -1, POLLIN, 0}};
            if (::poll(fds, 2, 50) <= 0) continue;
            if (fds[0].revents != 0) {
                const ssize_t got = ::recv(client, buffer.data(), buffer.size(), 0);
                if (got <= 0 || !send_all(server, buffer.data(), static_cast<std::size_t>(got))) {
                    client_open = false;
                    ::shutdown(server, SHUT_WR);
                } else {
                    up_ += static_cast<std::uint64_t>(got);
                }
            }
            if (fds[1].revents != 0) {
                const std::uint64_t rate = rate_;
                const std::size_t want =
                    rate > 0 ? std::min<std::size_t>(buffer.size(), 16 << 10) : buffer.size();
                const ssize_t got = ::recv(server, buffer.data(), want, 0);
                if (got <= 0 || !send_all(client, buffer.data(), static_cast<std::size_t>(got))) {
                    server_open = false;
                    ::shutdown(client, SHUT_WR);
                } else {
                    down_ += static_cast<std::uint64_t>(got);
                    if (rate > 0) {
                        std::this_thread::sleep_for(std::chrono::microseconds(
                            static_cast<std::uint64_t>(got) * 1'000'000 / rate));
                    }
                }
            }
        }
        ::close(client);
        ::close(server);
    }

    int target_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<std::uint64_t> down_{0};
    std::atomic<std::uint64_t> up_{0};
    std::atomic<std::uint64_t> rate_{0};
    std::thread acceptor_;
    std::mutex mutex_;
    std::vector<std::thread> relays_;
};

// The shipped caching front (deploy/cache-front.nginx.conf) in front of origin_port.
inline std::unique_ptr<NginxProcess> start_nginx_cache(const std::filesystem::path& work,
                                                       int origin_port, std::string& why) {
    const int port = NginxProcess::free_port();
    std::string site = read_file(shipped_file("deploy/cache-front.nginx.conf"));
    site = replaced_in(site, "server 127\\.0\\.0\\.1:56566;",
                       "server 127.0.0.1:" + std::to_string(origin_port) + ";", why);
    site = replaced_in(site, "listen 0\\.0\\.0\\.0:56565 backlog=4096;",
                       "listen 127.0.0.1:" + std::to_string(port) + ";", why);
    site = replaced_in(site, "/var/cache/nginx/patcher", (work / "cache").string(), why);
    if (!why.empty()) return nullptr;
    std::filesystem::create_directories(work);
    write_file(work / "site.conf", site);
    return std::make_unique<NginxProcess>(work, work / "site.conf", port);
}

class VarnishProcess {
  public:
    // Its folder is one of its own that every user may enter: started by root, varnishd compiles
    // the configuration as an unprivileged user.
    explicit VarnishProcess(const std::string& vcl) {
        namespace fs = std::filesystem;
        const fs::path program = "/usr/sbin/varnishd";
        if (!fs::exists(program)) {
            why_ = "varnishd is not installed (Debian package varnish, scripts/install-deps)";
            return;
        }
        folder_ = make_temporary_folder();
        fs::permissions(folder_, fs::perms::owner_all | fs::perms::group_read |
                                     fs::perms::group_exec | fs::perms::others_read |
                                     fs::perms::others_exec);
        write_file(folder_ / "cache.vcl", vcl);
        port_ = NginxProcess::free_port();
        process_ = std::make_unique<ChildProcess>(
            program,
            std::vector<std::string>{"-F", "-n", (folder_ / "varnish").string(), "-a",
                                     "127.0.0.1:" + std::to_string(port_), "-T", "127.0.0.1:0",
                                     "-f", (folder_ / "cache.vcl").string(), "-s", "malloc,256m"});
        // It compiles the configuration first: a few seconds on a loaded machine.
        for (int i = 0;
             i < 600 && !accepts_on(port_) && process_->err().find("Error") == std::string::npos;
             ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (!accepts_on(port_)) {
            why_ = "varnishd did not start: " + process_->err() + process_->out();
            process_->signal(SIGTERM);
            process_->wait();
            process_.reset();
        }
    }
    ~VarnishProcess() {
        if (process_) {
            process_->signal(SIGTERM);
            process_->wait();
        }
        std::error_code ignored;
        if (!folder_.empty()) std::filesystem::remove_all(folder_, ignored);
    }
    bool started() const { return process_ != nullptr; }
    const std::string& why() const { return why_; }
    int port() const { return port_; }

    // The shipped VCL (deploy/cache-front.vcl) with its backend at origin_port.
    static std::string shipped_vcl(int origin_port, std::string& why) {
        return replaced_in(read_file(shipped_file("deploy/cache-front.vcl")),
                           "\\.port = \"56566\";",
                           ".port = \"" + std::to_string(origin_port) + "\";", why);
    }
    // Varnish's default configuration: a backend and nothing else (its built-in rules decide).
    static std::string default_vcl(int origin_port) {
        return "vcl 4.1;\nbackend origin { .host = \"127.0.0.1\"; .port = \"" +
               std::to_string(origin_port) + "\"; }\n";
    }

  private:
    std::filesystem::path folder_;
    int port_ = 0;
    std::unique_ptr<ChildProcess> process_;
    std::string why_;
};

}  // namespace patcher::test
