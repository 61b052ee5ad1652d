// Internals of the request layer, visible to tests: the time seam, the retry decision and the
// transfer meter behind the rate lines.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "patcher_client/engine/cancellation.hpp"
#include "patcher_client/engine/errors.hpp"
#include "patcher_client/engine/transfer.hpp"

namespace patcher::engine::detail {

// Keeps the session ticket an answer hands out (a non-empty X-Patcher-Session) for the run's
// later requests.
void capture_ticket(QueueRetryContext& context, const HttpResponse& response);

// The clock's time, in seconds.
double now_seconds(const Clock& clock);
// Waits, in slices of a tenth of a second so that a stop request (Cancelled) ends the wait at
// once; a clock of a test's own is asked for the whole wait in one call.
void sleep_seconds(const Clock& clock, double seconds, const Cancellation* cancel = nullptr);

inline constexpr long long DEFAULT_RETRY_AFTER = 2;
// The longest wait for one busy answer: a server asking for more is asked again after an hour.
inline constexpr long long MAX_RETRY_AFTER = 3600;

// Retry-After of a busy answer in seconds: a decimal integer, white space around it and a
// leading sign allowed, at most MAX_RETRY_AFTER (larger numbers, however long, give that).
// Absent, empty, fractional, a date or negative: 2.
long long retry_after_seconds(const std::optional<std::string>& value);

struct RetryPlan {
    long long delay_seconds;
    std::string line;  // for the log sink
};

// What follows a failed attempt (attempts count from 1): a wait and another attempt, or
// nullopt when the failure propagates. Busy answers (429/503) wait Retry-After; transient
// network errors wait min(5, attempt); both stop at MAX_ATTEMPTS.
std::optional<RetryPlan> plan_retry(const NetworkError& error, int attempt);

// Rate lines about once a second and the completion line of one download, and the same moments
// told to the run's transfer sink.
struct TransferMeter {
    const LogSink* log = nullptr;
    const TransferSink* transfers = nullptr;
    std::string label;
    std::uint64_t total = 0;          // 0: unknown
    std::uint64_t resume_offset = 0;  // bytes that were on disk before this transfer
    double start = 0;
    double last_time = 0;
    std::uint64_t last_bytes = 0;
    double last_rate = 0;  // bytes per second

    bool reporting() const {
        return !label.empty() && ((log != nullptr && *log) || (transfers != nullptr && *transfers));
    }
    void begin(double now, std::uint64_t downloaded);
    void piece(std::uint64_t downloaded, double now);
    void finish(std::uint64_t downloaded, double now);
};

// The body of a JSON reply: UTF-8 without a byte-order mark (PatchError), then the JSON reader
// (nlohmann::json::parse_error on invalid UTF-8, lone surrogates or bad syntax). url names the
// source in messages.
nlohmann::json parse_json_reply(std::string_view body, const std::string& url);

}  // namespace patcher::engine::detail
