// nginx as the READMEs deploy it, on loopback ports of the test's own:
// - NginxFront: the shipped patch-day configuration (patch_server/nginx/patch-day.conf) in front
//   of the given patch-server ports, optionally answering from an exported layout itself;
// - StaticHost: the nginx-site.conf that `patch-server --export` writes for its layout;
// - NginxProcess: nginx with any one site file (the two above, a shipped caching front).
// One process (master_process off), so a test that fails half way leaves nothing running.
// started() is false (with why()) when nginx is missing or does not come up.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/patch_server/child_process.hpp"
#include "tests/support/temp_dir.hpp"

namespace patcher::test {

inline bool accepts_on(int port) {
    const int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(sock, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(sock);
    return ok;
}

// Up to 10 s: a loaded machine may take that long to start a server.
inline bool wait_until_accepting(int port) {
    for (int i = 0; i < 200 && !accepts_on(port); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return accepts_on(port);
}

// A file shipped under patch_server/ in the source tree.
inline std::filesystem::path shipped_file(const std::string& relative) {
    return std::filesystem::path(PATCHER_TEST_DATA_DIR).parent_path().parent_path() /
           "patch_server" / relative;
}

// The shipped nginx configuration's folder in the source tree.
inline std::filesystem::path shipped_nginx_folder() {
    return shipped_file("nginx");
}

// text with `pattern` replaced, as a site edits a shipped file; why gets a message (unless it
// has one already) when the text has no such part.
inline std::string replaced_in(std::string text, const std::string& pattern,
                               const std::string& with, std::string& why) {
    const std::string before = text;
    text = std::regex_replace(text, std::regex(pattern), with);
    if (text == before && why.empty()) why = "the shipped configuration has no " + pattern;
    return text;
}

// nginx with an http {} block that includes one site file; serves on port.
class NginxProcess {
  public:
    NginxProcess(const std::filesystem::path& work, const std::filesystem::path& site, int port)
        : port_(port) {
        namespace fs = std::filesystem;
        const fs::path program = "/usr/sbin/nginx";
        if (!fs::exists(program)) {
            why_ = "nginx is not installed (Debian package nginx-light, scripts/install-deps)";
            return;
        }
        fs::create_directories(work);
        const std::string w = work.string();
        write_file(work / "nginx.conf",
                   std::string(::geteuid() == 0 ? "user root root;\n" : "") +
                       "daemon off;\nmaster_process off;\npid " + w + "/nginx.pid;\nerror_log " +
                       w + "/error.log;\nevents { worker_connections 1024; }\nhttp {\n" +
                       "  access_log " + w + "/access.log;\n  client_body_temp_path " + w +
                       "/body;\n  proxy_temp_path " + w + "/proxy;\n  fastcgi_temp_path " + w +
                       "/fastcgi;\n  uwsgi_temp_path " + w + "/uwsgi;\n  scgi_temp_path " + w +
                       "/scgi;\n  include " + site.string() + ";\n}\n");
        process_ = std::make_unique<ChildProcess>(
            program, std::vector<std::string>{"-c", w + "/nginx.conf", "-p", w + "/", "-e",
                                              w + "/error.log"});
        if (!wait_until_accepting(port_)) {
            why_ = "nginx did not start: " + read_file(work / "error.log");
            process_.reset();
        }
    }
    ~NginxProcess() {
        if (process_) {
            process_->signal(SIGTERM);
            process_->wait();
        }
    }

    bool started() const { return process_ != nullptr; }
    const std::string& why() const { return why_; }
    int port() const { return port_; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

    static int free_port() {
        const int sock = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address);
        socklen_t length = sizeof address;
        ::getsockname(sock, reinterpret_cast<sockaddr*>(&address), &length);
        ::close(sock);
        return ntohs(address.sin_port);
    }

  private:
    int port_ = 0;
    std::unique_ptr<ChildProcess> process_;
    std::string why_;
};

class NginxFront {
  public:
    // patch-day.conf edited where a site edits it: the upstream's lines, the listen port and
    // (with a layout) the two export includes uncommented.
    NginxFront(const std::filesystem::path& work, const std::vector<int>& upstream_ports,
               const std::optional<std::filesystem::path>& layout = std::nullopt) {
        const std::filesystem::path shipped = shipped_nginx_folder();
        std::string site = read_file(shipped / "patch-day.conf");
        const int port = NginxProcess::free_port();
        const auto swap = [&](const std::string& pattern, const std::string& to) {
            site = replaced_in(site, pattern, to, why_);
        };
        swap("listen 56565 ", "listen 127.0.0.1:" + std::to_string(port) + " ");
        std::string servers;
        for (const int p : upstream_ports)
            servers += "    server 127.0.0.1:" + std::to_string(p) + ";\n";
        swap("( *server 127\\.0\\.0\\.1:[0-9]+;\n)+", servers);
        // Where the package installs the fixed part; here it is read from the source tree.
        swap("/usr/share/patch-server/nginx/", shipped.string() + "/");
        if (layout) {
            swap("# include /srv/patch-client/file-map\\.conf;",
                 "include " + layout->string() + "/file-map.conf;");
            swap("# include /srv/patch-client/nginx-locations\\.conf;",
                 "include " + layout->string() + "/nginx-locations.conf;");
        }
        if (!why_.empty()) return;
        std::filesystem::create_directories(work);
        write_file(work / "patch-day.conf", site);
        nginx_ = std::make_unique<NginxProcess>(work, work / "patch-day.conf", port);
        if (!nginx_->started()) why_ = nginx_->why();
    }

    bool started() const { return nginx_ && nginx_->started(); }
    const std::string& why() const { return why_; }
    int port() const { return nginx_->port(); }
    std::string url() const { return nginx_->url(); }
    static int free_port() { return NginxProcess::free_port(); }

  private:
    std::unique_ptr<NginxProcess> nginx_;
    std::string why_;
};

// nginx serving a layout that `patch-server --export LAYOUT --host 127.0.0.1 --port PORT` wrote,
// from the nginx-site.conf in it, unedited.
class StaticHost {
  public:
    StaticHost(const std::filesystem::path& work, const std::filesystem::path& layout, int port)
        : nginx_(work, layout / "nginx-site.conf", port) {}

    bool started() const { return nginx_.started(); }
    const std::string& why() const { return nginx_.why(); }
    int port() const { return nginx_.port(); }
    std::string url() const { return nginx_.url(); }

  private:
    NginxProcess nginx_;
};

}  // namespace patcher::test
