// nginx started with the shipped patch-day configuration (patch_server/deploy/), in front of the
// given patch-server ports on loopback; optionally serving an exported layout itself. One
// process (master_process off), so a test that fails half way leaves nothing running.
// started() is false (with why()) when nginx is missing or does not come up.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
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

class NginxFront {
  public:
    NginxFront(const std::filesystem::path& work, const std::vector<int>& upstream_ports,
               const std::optional<std::filesystem::path>& layout = std::nullopt) {
        namespace fs = std::filesystem;
        const fs::path program = "/usr/sbin/nginx";
        if (!fs::exists(program)) {
            why_ = "nginx is not installed (Debian package nginx-light, scripts/install-deps)";
            return;
        }
        const fs::path source = fs::path(PATCHER_TEST_DATA_DIR).parent_path().parent_path() / "patch_server";
        std::string site = read_file(source / "deploy/patch-day.nginx.conf");
        port_ = free_port();
        const auto swap = [&](const std::string& pattern, const std::string& to) {
            const std::string before = site;
            site = std::regex_replace(site, std::regex(pattern), to);
            if (site == before) why_ = "the shipped configuration has no " + pattern;
        };
        swap("listen 0\\.0\\.0\\.0:56565", "listen 127.0.0.1:" + std::to_string(port_));
        std::string servers;
        for (const int p : upstream_ports) servers += "    server 127.0.0.1:" + std::to_string(p) + ";\n";
        swap("( *server 127\\.0\\.0\\.1:[0-9]+;\n)+", servers);
        fs::create_directories(work);
        const std::string w = work.string();
        if (layout) {
            const std::regex layout_path("/srv/patch-client");
            write_file(work / "export-locations.conf",
                       std::regex_replace(read_file(source / "nginx/export-locations.conf"), layout_path,
                                          layout->string()));
            swap("# include /srv/patch-client/", "include " + layout->string() + "/");
            swap("# include /etc/nginx/patcher/", "include " + w + "/");
        }
        if (!why_.empty()) return;
        write_file(work / "site.conf", site);
        write_file(work / "nginx.conf",
                   std::string(::geteuid() == 0 ? "user root root;\n" : "") + "daemon off;\nmaster_process off;\npid " +
                       w + "/nginx.pid;\nerror_log " + w + "/error.log;\nevents { worker_connections 512; }\nhttp {\n" +
                       "  access_log " + w + "/access.log;\n  client_body_temp_path " + w + "/body;\n  proxy_temp_path " +
                       w + "/proxy;\n  fastcgi_temp_path " + w + "/fastcgi;\n  uwsgi_temp_path " + w +
                       "/uwsgi;\n  scgi_temp_path " + w + "/scgi;\n  include " + w + "/site.conf;\n}\n");
        process_ = std::make_unique<ChildProcess>(
            program, std::vector<std::string>{"-c", w + "/nginx.conf", "-p", w + "/", "-e", w + "/error.log"});
        for (int i = 0; i < 100 && !accepts(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (!accepts()) {
            why_ = "nginx did not start: " + read_file(work / "error.log");
            process_.reset();
        }
    }
    ~NginxFront() {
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
    bool accepts() const {
        const int sock = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port_));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool ok = ::connect(sock, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        ::close(sock);
        return ok;
    }

    int port_ = 0;
    std::unique_ptr<ChildProcess> process_;
    std::string why_;
};

}  // namespace patcher::test
