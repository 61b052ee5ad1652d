// Admission of requests to a limited number of session slots, with a first-come first-served
// queue for the rest.
//
// A session occupies one slot. A request that carries the ticket of a live session runs in
// that session; any other request needs a free slot and starts a new session. A new session
// ends with its request unless the request asked to keep it; a kept session is held, with its
// slot, until it is released or has been idle for the idle timeout. When no slot is free the
// request is told its place in the queue and when to ask again; it keeps its place by sending
// back its queue token, and a freed slot goes to the head of the queue before any newcomer.
// The time to ask again is about the expected wait for the place: the places ahead times the
// average time a session holds its slot (or the average age of the sessions in the slots, when
// that is longer), over the number of slots. A place not asked about for
// two of those periods is given up, so a client that went away does not hold up the line.
//
// Clients poll, so nothing here waits or runs on its own: expiry is applied on each call, with
// the time the caller passes in.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

namespace patcher::server {

using GateClock = std::chrono::steady_clock;

struct GateSettings {
    std::size_t max_sessions = 0;  // 0: no limit
    std::chrono::seconds idle_timeout{30};
    // Bounds of the Retry-After told to queued clients, in seconds.
    int min_retry_after = 2;
    int max_retry_after = 60;
    // Hold time assumed until sessions have ended (then a running average of theirs).
    std::chrono::milliseconds initial_hold{2000};
};

struct Admission {
    bool admitted = false;
    // Admitted: the session the request runs in.
    std::string session;
    bool new_session = false;
    // Admitted from a place in the queue: how long since the client first joined the line.
    std::optional<std::chrono::milliseconds> queue_wait;
    // Not admitted: the place kept for the client.
    std::string queue_token;
    std::size_t position = 0;  // 1 = next in line
    int retry_after = 0;       // seconds
};

struct GateCounts {
    std::size_t sessions = 0;
    std::size_t queued = 0;
};

// Random 128-bit identifier as 32 lowercase hex characters.
std::string random_ticket();

// The store behind a gate cannot be reached (a shared gate whose server went away); the request
// is answered 503 and retried later. Never thrown by the in-process gate.
class GateUnavailable : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// What the HTTP handlers need of a gate. The in-process SessionGate below serves one process; a
// gate kept in Redis (redis_gate.hpp) lets several processes share one set of slots and one queue.
class AdmissionGate {
  public:
    virtual ~AdmissionGate() = default;

    virtual Admission admit(const std::optional<std::string>& session,
                            const std::optional<std::string>& queue_token, bool keep_session,
                            GateClock::time_point now) = 0;
    // The admitted request has ended. succeeded: its answer handed the session to the client;
    // a new session whose answer failed is never kept, since the client never learnt its ticket.
    virtual void finish(const std::string& session, bool succeeded, GateClock::time_point now) = 0;
    // Ends a session at once, or when its running requests end; false when there is no such
    // session (never started, released, or expired).
    virtual bool release(const std::string& session, GateClock::time_point now) = 0;
    virtual GateCounts counts(GateClock::time_point now) = 0;
    // Whether a call may wait on the network: the HTTP layer then makes it on a worker thread,
    // never on a socket thread.
    virtual bool blocks() const = 0;
    // Throws GateUnavailable when the gate's store cannot be reached now (a health check).
    virtual void check() {}
    // Calls that failed because the store could not be reached, since the start.
    virtual std::uint64_t store_errors() const { return 0; }
};

class SessionGate : public AdmissionGate {
  public:
    explicit SessionGate(GateSettings settings);

    Admission admit(const std::optional<std::string>& session,
                    const std::optional<std::string>& queue_token, bool keep_session,
                    GateClock::time_point now) override;
    void finish(const std::string& session, bool succeeded, GateClock::time_point now) override;
    bool release(const std::string& session, GateClock::time_point now) override;
    GateCounts counts(GateClock::time_point now) override;
    bool blocks() const override { return false; }

    // Average time a session held its slot, as Retry-After is computed from it.
    std::chrono::milliseconds average_hold();
    const GateSettings& settings() const { return settings_; }

  private:
    struct Session {
        bool kept = false;
        bool handed_out = false;
        int active = 0;
        GateClock::time_point last_used;
        GateClock::time_point started;
    };
    struct Place {
        std::string token;
        GateClock::time_point last_seen;
        int retry_after = 0;  // seconds, as last told
        GateClock::time_point joined;
    };
    using Sessions = std::map<std::string, Session, std::less<>>;

    void expire(GateClock::time_point now);
    std::size_t free_slots() const;
    Sessions::iterator end_session(Sessions::iterator it, GateClock::time_point now);
    int retry_after_for(std::size_t position, GateClock::time_point now) const;

    GateSettings settings_;
    std::mutex mutex_;
    Sessions sessions_;
    std::deque<Place> queue_;
    double average_hold_ms_;
};

}  // namespace patcher::server
