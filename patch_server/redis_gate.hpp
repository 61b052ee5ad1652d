// The session gate kept in Redis, so that several patch-server processes (on one machine or many,
// behind one load balancer) share one set of slots and one first-come first-served queue.
//
// Every call is one Lua script run atomically by Redis (EVALSHA, EVAL when Redis has not seen it
// yet), on Redis's clock: the processes' own clocks never have to agree. The rules are those of
// the in-process SessionGate; what differs is how a timeout is kept. A session and a queue place
// each carry a deadline in a sorted set that every script sweeps first, and each session's hash
// expires in Redis a little after its deadline, so nothing is left behind when no process is.
// A session with a request running holds a short lease that its process renews while the request
// lasts: a process that is killed gives its slots back when their leases run out.
//
// Calls block on the network for at most the command timeout; the HTTP layer makes them on its
// worker threads (blocks() is true). When Redis cannot be reached the calls throw GateUnavailable
// at once (one connection attempt per retry interval), and one line goes to the warning sink when
// Redis goes away and one when it is back. The process must ignore SIGPIPE (patch-server does):
// hiredis writes to a socket whose peer may be gone.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "patch_server/session_gate.hpp"

namespace patcher::server {

// Where Redis listens, from redis://[[USER]:PASSWORD@]HOST[:PORT][/DB] or
// unix://[[USER]:PASSWORD@]/PATH[?db=DB]. The password is held for AUTH and never shown.
struct RedisTarget {
    std::string host;  // empty for a unix socket
    int port = 6379;
    std::string socket_path;  // unix socket
    std::string user;         // empty: the default user
    std::string password;     // empty: no AUTH
    int db = 0;

    // The address without user or password, for log lines.
    std::string describe() const;
};

// Throws std::invalid_argument with a message that never repeats the URL (it may hold a password).
RedisTarget parse_redis_url(std::string_view url);

struct RedisGateSettings {
    RedisTarget target;
    // Keys are "<prefix>:slots", "<prefix>:queue", "<prefix>:session:<ticket>", ...
    std::string prefix = "patcher:gate";
    std::chrono::milliseconds connect_timeout{1000};
    std::chrono::milliseconds command_timeout{2000};
    // After a failure, further calls fail at once for this long before Redis is tried again.
    std::chrono::milliseconds retry_interval{500};
    // Lease of a session with a request running, renewed every quarter of it while the request
    // lasts; what a killed process's sessions hold their slots for at most.
    std::chrono::milliseconds active_lease{4000};
};

class RedisSessionGate : public AdmissionGate {
  public:
    using LineSink = std::function<void(const std::string&)>;

    // Connects once to check the address and the credentials; throws GateUnavailable when that
    // fails. All processes sharing a prefix must use the same gate settings.
    RedisSessionGate(GateSettings gate, RedisGateSettings redis, LineSink warnings);
    RedisSessionGate(const RedisSessionGate&) = delete;
    RedisSessionGate& operator=(const RedisSessionGate&) = delete;
    ~RedisSessionGate() override;

    // now is ignored: Redis's clock is the one all processes share.
    Admission admit(const std::optional<std::string>& session,
                    const std::optional<std::string>& queue_token, bool keep_session,
                    GateClock::time_point now) override;
    // Never throws: when Redis is away the session's lease or idle timeout ends it.
    void finish(const std::string& session, bool succeeded, GateClock::time_point now) override;
    bool release(const std::string& session, GateClock::time_point now) override;
    GateCounts counts(GateClock::time_point now) override;
    bool blocks() const override { return true; }
    // One round trip to Redis (the "counts" script, which also sweeps what has expired).
    void check() override;
    std::uint64_t store_errors() const override;

    // Stops renewing leases, as a killed process would (for tests).
    void stop_renewing();

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace patcher::server
