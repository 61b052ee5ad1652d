// build/bin/patch-server as an operator runs it: its command line, its signals and what it tells
// systemd, as processes on loopback.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "patcher_version.h"
#include "tests/patch_server/child_process.hpp"
#include "tests/support/temp_dir.hpp"

namespace patcher::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const fs::path SERVER = fs::path(PATCHER_BIN_DIR) / "patch-server";

// A loopback connection; -1 with errno set when it is refused.
int connect_to(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        const int saved = errno;
        ::close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

// Reads up to n bytes (fewer when the server closes first).
std::size_t read_bytes(int fd, std::size_t n) {
    std::vector<char> buffer(1 << 16);
    std::size_t got = 0;
    while (got < n) {
        const ssize_t r = ::recv(fd, buffer.data(), std::min(buffer.size(), n - got), 0);
        if (r <= 0) break;
        got += static_cast<std::size_t>(r);
    }
    return got;
}

// The head of an answer, read byte by byte so that no body byte is taken with it.
std::string read_head(int fd) {
    std::string head;
    char c;
    while (!head.ends_with("\r\n\r\n") && ::recv(fd, &c, 1, 0) == 1) head += c;
    return head;
}

std::uint64_t content_length(const std::string& head) {
    std::smatch m;
    if (!std::regex_search(head, m, std::regex("Content-Length: (\\d+)"))) return 0;
    return std::stoull(m[1]);
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    const auto deadline = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

class ServerProcess : public testing::Test {
  protected:
    ServerProcess() {
        dir_.write("client/Vornik.exe", "MZ");
        dir_.write("client/Data/pack.bin", random_bytes(48 << 20, 5));
    }

    std::unique_ptr<ChildProcess> start(std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {"--root", (dir_.path() / "client").string(), "--port",
                                         "0"};
        args.insert(args.end(), extra.begin(), extra.end());
        auto server = std::make_unique<ChildProcess>(SERVER, args);
        port_ = server->listening_port();
        return server;
    }

    // A bundle of the whole client asked for on a raw connection whose reader stalls.
    int ask_for_bundle() {
        const int fd = connect_to(port_);
        const int small = 64 << 10;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        const std::string request = "GET /bundle HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
        EXPECT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(request.size()));
        return fd;
    }

    TempDir dir_;
    int port_ = 0;
};

TEST_F(ServerProcess, VersionAndOneLineUsageErrors) {
    const ProcessResult version = run_process(SERVER, {"--version"});
    EXPECT_EQ(version.exit_code, 0);
    EXPECT_EQ(version.out, std::string("patch-server ") + PATCHER_VERSION + "\n");
    EXPECT_EQ(version.err, "");

    const ProcessResult bogus = run_process(SERVER, {"--root", "r", "--bogus"});
    EXPECT_EQ(bogus.exit_code, 2);
    EXPECT_EQ(bogus.out, "");
    EXPECT_EQ(bogus.err,
              "patch-server: unrecognised option '--bogus'\nTry 'patch-server --help'.\n");
    const ProcessResult missing = run_process(SERVER, {"--port", "0"});
    EXPECT_EQ(missing.exit_code, 2);
    EXPECT_EQ(missing.err, "patch-server: --root is required\nTry 'patch-server --help'.\n");
}

// SIGTERM: the listening socket closes at once, the bundle under way goes out whole, and the
// process exits when it is done, well within the drain time.
TEST_F(ServerProcess, TermLetsTheBundleInFlightFinishAndRefusesNewConnections) {
    auto server = start({"--drain-seconds", "20", "--metrics-listen", "127.0.0.1:0"});
    const auto metrics_line = server->wait_for_line(
        [](const std::string& l) { return l.rfind("Metrics on http://127.0.0.1:", 0) == 0; });
    ASSERT_TRUE(metrics_line) << server->out();
    const int metrics_port =
        std::stoi(metrics_line->substr(std::strlen("Metrics on http://127.0.0.1:")));
    httplib::Client probe("127.0.0.1", metrics_port);
    ASSERT_EQ(probe.Get("/healthz")->status, 200);
    const int idle = connect_to(port_);  // a kept-alive client between requests holds up nothing
    ASSERT_GE(idle, 0);
    const int fd = ask_for_bundle();
    const std::string head = read_head(fd);
    ASSERT_EQ(head.rfind("HTTP/1.1 200", 0), 0u) << head;
    const std::uint64_t length = content_length(head);
    ASSERT_GT(length, 48u << 20);
    ASSERT_EQ(read_bytes(fd, 1 << 20), 1u << 20);

    server->signal(SIGTERM);
    const auto signalled = Clock::now();
    EXPECT_TRUE(wait_until([&] {
        const int probe = connect_to(port_);
        if (probe >= 0) ::close(probe);
        return probe < 0 && errno == ECONNREFUSED;
    })) << "new connections are still accepted";
    // Probes learn that it is going away while it drains.
    const auto draining = probe.Get("/healthz");
    ASSERT_TRUE(draining);
    EXPECT_EQ(draining->status, 503);
    EXPECT_NE(draining->body.find("\"reason\":\"stopping\""), std::string::npos) << draining->body;
    std::this_thread::sleep_for(500ms);  // the transfer outlives the signal
    EXPECT_EQ(::kill(server->pid(), 0), 0) << "the process left before its transfer was done";

    EXPECT_EQ(read_bytes(fd, length), length - (1 << 20));
    ::close(fd);
    EXPECT_EQ(server->wait(), 0) << server->err();
    EXPECT_LT(Clock::now() - signalled, 20s);
    ::close(idle);
    const std::string out = server->out();
    EXPECT_NE(out.find("\"GET /bundle HTTP/1.1\" 200 " + std::to_string(length) + " "),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find(" CUT "), std::string::npos) << out;
    EXPECT_TRUE(out.ends_with("Stopped\n")) << out;
    EXPECT_NE(server->err().find("Stopping: no new connections"), std::string::npos)
        << server->err();
}

// A transfer that outlasts the drain time is cut when it ends, and its line says so.
TEST_F(ServerProcess, DrainEndsAtItsTimeAndTheCutTransferIsLogged) {
    auto server = start({"--drain-seconds", "1"});
    const int fd = ask_for_bundle();
    ASSERT_EQ(read_head(fd).rfind("HTTP/1.1 200", 0), 0u);
    const auto signalled = Clock::now();
    server->signal(SIGTERM);
    EXPECT_EQ(server->wait(), 0) << server->err();
    const auto took = Clock::now() - signalled;
    EXPECT_GE(took, 900ms);
    EXPECT_LT(took, 10s);
    ::close(fd);
    const std::regex cut(R"(.*"GET /bundle HTTP/1\.1" 200 \d+ "-" "-" \d+\.\d{3} CUT length=\d+)");
    const auto lines = server->out_lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [&](const std::string& l) { return std::regex_match(l, cut); }),
              1)
        << server->out();
    EXPECT_NE(server->err().find("1 requests cut"), std::string::npos) << server->err();
}

// SIGHUP: the folder is scanned at once and the access log opened again under its name, as
// logrotate needs after it moved the file away; the process goes on serving.
TEST_F(ServerProcess, HupRescansTheFolderAndReopensTheAccessLog) {
    const fs::path log = dir_.path() / "access.log";
    auto server = start({"--access-log", log.string()});
    httplib::Client client("127.0.0.1", port_);
    ASSERT_EQ(client.Get("/manifest")->status, 200);
    ASSERT_TRUE(wait_until(
        [&] { return fs::exists(log) && read_file(log).find("/manifest") != std::string::npos; }));
    EXPECT_EQ(server->out().find("/manifest"), std::string::npos)
        << "the log went to the file only";

    fs::rename(log, dir_.path() / "access.log.1");
    dir_.write("client/added.txt", "new");
    server->signal(SIGHUP);
    ASSERT_TRUE(wait_until([&] { return server->err().find("Rescanned ") != std::string::npos; }))
        << server->err();
    EXPECT_NE(server->err().find(": 3 files (48.0 MiB); access log reopened"), std::string::npos)
        << server->err();

    ASSERT_EQ(client.Get("/file?path=added.txt")->status, 200);
    ASSERT_TRUE(wait_until(
        [&] { return fs::exists(log) && read_file(log).find("added.txt") != std::string::npos; }));
    EXPECT_EQ(read_file(dir_.path() / "access.log.1").find("added.txt"), std::string::npos);
    EXPECT_EQ(::kill(server->pid(), 0), 0);
    server->signal(SIGTERM);
    EXPECT_EQ(server->wait(), 0);
}

// Under systemd (Type=notify): READY=1 once the port accepts, RELOADING=1 and READY=1 around a
// SIGHUP, STOPPING=1 when it starts to drain.
TEST_F(ServerProcess, TellsSystemdWhenReadyReloadingAndStopping) {
    const std::string path = (dir_.path() / "notify").string();
    const int sock = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(path.size(), sizeof address.sun_path);
    std::strcpy(address.sun_path, path.c_str());
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    timeval limit{10, 0};
    ::setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    const auto next_message = [&] {
        char buffer[4096];
        const ssize_t n = ::recv(sock, buffer, sizeof buffer, 0);
        return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string("(nothing)");
    };

    ::setenv("NOTIFY_SOCKET", path.c_str(), 1);
    auto server = start();
    ::unsetenv("NOTIFY_SOCKET");
    const std::string ready = next_message();
    EXPECT_EQ(ready.rfind("READY=1\nSTATUS=Serving 2 files", 0), 0u) << ready;
    const int probe = connect_to(port_);
    EXPECT_GE(probe, 0);
    ::close(probe);

    server->signal(SIGHUP);
    EXPECT_EQ(next_message(), "RELOADING=1");
    EXPECT_EQ(next_message(), "READY=1");
    server->signal(SIGTERM);
    EXPECT_EQ(next_message(), "STOPPING=1");
    EXPECT_EQ(server->wait(), 0);
    ::close(sock);
}

}  // namespace
}  // namespace patcher::test
