// The server's counters, written in Prometheus' text exposition format (version 0.0.4) for
// GET /metrics. Debian 12 packages no C++ client library for it, and the format is a few lines:
//
//   # HELP patch_server_requests_total Requests answered, by route and status.
//   # TYPE patch_server_requests_total counter
//   patch_server_requests_total{method="GET",route="/file",status="200"} 1027
//
// Every count is a relaxed atomic, so the request path takes no lock.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "patch_server/http_engine.hpp"

namespace patcher::server {

// Cumulative buckets with upper bounds in seconds, as Prometheus histograms are.
class Histogram {
  public:
    explicit Histogram(std::vector<double> bounds);
    void observe(std::chrono::duration<double> value);
    // The _bucket, _sum and _count lines of name.
    void render(std::string& out, const std::string& name, const std::string& help) const;

  private:
    std::vector<double> bounds_;
    std::unique_ptr<std::atomic<std::uint64_t>[]> counts_;  // one per bound, then +Inf
    std::atomic<std::uint64_t> sum_us_{0};
};

// Values read when a scrape comes, not counted.
struct MetricsSnapshot {
    std::optional<std::size_t> sessions;  // absent when the gate's store cannot be reached
    std::optional<std::size_t> queued;
    std::size_t session_slots = 0;  // 0: no limit
    std::size_t open_connections = 0;
    std::size_t running_requests = 0;
    std::size_t catalog_files = 0;
    std::uint64_t catalog_bytes = 0;
    std::optional<bool> redis_up;  // absent without --redis
    std::uint64_t redis_errors = 0;
    bool draining = false;
};

class ServerMetrics {
  public:
    struct RouteName {
        std::string method;
        std::string path;
        bool bundle = false;  // GET or POST /bundle: its answers are bundles
    };
    explicit ServerMetrics(std::vector<RouteName> routes);
    ServerMetrics(const ServerMetrics&) = delete;
    ServerMetrics& operator=(const ServerMetrics&) = delete;

    // A request has ended (from the HTTP engine's observer).
    void request_done(const CompletedRequest& done);
    // The gate let a request in; queue_wait when it came from a place in the line.
    void admitted(bool new_session, std::optional<std::chrono::milliseconds> queue_wait);
    // The gate answered busy.
    void turned_away();
    void bundle_laid_out(std::size_t files);

    std::string render(const MetricsSnapshot& now) const;

  private:
    static constexpr unsigned FIRST_STATUS = 100;
    static constexpr unsigned STATUSES = 500;  // 100 to 599

    struct RouteCounts {
        std::unique_ptr<std::atomic<std::uint64_t>[]> by_status {
            new std::atomic<std::uint64_t>[ STATUSES ]()
        };
        std::atomic<std::uint64_t> bytes{0};
        std::atomic<std::uint64_t> cut{0};
    };

    std::vector<RouteName> routes_;
    std::vector<RouteCounts> counts_;  // one per route, then one for requests no route took
    std::atomic<std::uint64_t> admitted_new_{0};
    std::atomic<std::uint64_t> admitted_existing_{0};
    std::atomic<std::uint64_t> turned_away_{0};
    std::atomic<std::uint64_t> bundles_built_{0};
    std::atomic<std::uint64_t> bundle_files_{0};
    std::array<std::atomic<std::uint64_t>, 2> bundles_sent_{};  // whole, cut
    Histogram queue_wait_;
    Histogram bundle_seconds_;
    std::chrono::system_clock::time_point started_;
};

}  // namespace patcher::server
