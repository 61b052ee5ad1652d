// Body throughput of http_open + HttpResponse::read on loopback, side by side with
// `curl -s -o /dev/null` fetching the same body from the same server in the same run.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "patcher_client/engine/http.hpp"

namespace {

constexpr std::size_t BODY = std::size_t{1} << 30;  // 1 GiB per request

// Answers every connection with BODY bytes; one connection at a time.
class BodyServer {
  public:
    // One 4 MiB block is sent over and over, so the server spends no time producing the body.
    BodyServer() : block_(4 << 20, 'x') {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The port stays zero, which lets the kernel pick a free one; getsockname then reads back
        // which it was.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(fd_, 8) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            std::abort();
        }
        port_ = ntohs(address.sin_port);
        // Started last, when the socket already listens and port_ is set. A client that connects
        // before the first accept4 waits in the backlog.
        thread_ = std::thread([this] { serve(); });
    }
    ~BodyServer() {
        // The flag is set before the shutdown, which wakes a blocked accept4 with an error. The
        // descriptor is closed only after the join, so the thread can't use a number that has been
        // given to something else.
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/body"; }

  private:
    void serve() {
        while (!stop_) {
            const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) return;
            std::string head;
            char buffer[4096];
            // The blank line may be split between two reads, so the whole head is searched each
            // time. Its content is ignored: any path gets the same body.
            while (head.find("\r\n\r\n") == std::string::npos) {
                const ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
                if (got <= 0) break;
                head.append(buffer, static_cast<std::size_t>(got));
            }
            const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(BODY) +
                                      "\r\nConnection: close\r\n\r\n";
            // MSG_NOSIGNAL turns a client that hangs up early into a failed send instead of a
            // SIGPIPE that would end the benchmark.
            bool ok = ::send(client, reply.data(), reply.size(), MSG_NOSIGNAL) > 0;
            for (std::size_t sent = 0; ok && sent < BODY;) {
                // A send may take less than it was offered, so sent grows by n. Starting again at
                // the front of the block is fine because all its bytes are equal.
                const ssize_t n = ::send(client, block_.data(),
                                         std::min(block_.size(), BODY - sent), MSG_NOSIGNAL);
                ok = n > 0;
                if (ok) sent += static_cast<std::size_t>(n);
            }
            ::close(client);
        }
    }

    std::string block_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Both clients fetch the body in the same iteration, one after the other, so they meet similar
// conditions. The framework's own time therefore covers both, and the counters hold the separate
// results.
void BM_BodyThroughputVsCurl(benchmark::State& state) {
    BodyServer server;
    const std::string command = "curl -s -o /dev/null " + server.url();
    const auto buffer = std::make_unique<char[]>(1 << 20);
    double ours = 0;
    double tool = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        patcher::engine::PreparedRequest request;
        request.url = server.url();
        auto response = patcher::engine::http_open(request);
        std::size_t total = 0;
        while (const std::size_t got = response.read(buffer.get(), 1 << 20)) total += got;
        // A body that ends early would look like a fast transfer, so the length is checked before
        // the time is used.
        if (total != BODY) state.SkipWithError("short body");
        ours += seconds_since(start);

        start = std::chrono::steady_clock::now();
        // This time also contains the start of the shell and of curl.
        if (std::system(command.c_str()) != 0) state.SkipWithError("curl failed");
        tool += seconds_since(start);
    }
    // Five iterations of 1 GiB make about 5.37 GB; if ours adds up to 2 s, ours_GBps is about
    // 2.68.
    const double gb = static_cast<double>(BODY) * static_cast<double>(state.iterations()) / 1e9;
    state.counters["ours_GBps"] = gb / ours;
    state.counters["curl_GBps"] = gb / tool;
    state.counters["ratio"] = tool / ours;  // above 1: faster than curl
}
// Real time, because the server thread and the curl process do part of the work.
BENCHMARK(BM_BodyThroughputVsCurl)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
