// Requests of a patch run: the retrying opener with queue and session handling, JSON fetches,
// and resumable downloads with transfer reporting.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "patcher_client/engine/cancellation.hpp"
#include "patcher_client/engine/errors.hpp"
#include "patcher_client/engine/http.hpp"

namespace patcher::engine {

class RateLimit;

// Where one download stands, for a front end that shows it (the window's status line and bar).
struct TransferStatus {
    std::string label;            // "Downloading bundle", "Downloading <rel>"
    std::uint64_t done = 0;       // bytes of the file now on disk, resumed bytes included
    std::uint64_t total = 0;      // the whole file's size; 0: unknown
    double bytes_per_second = 0;  // over the last second (the rate lines' figure); 0 at the start
    bool finished = false;        // the last report: bytes_per_second is then the average
};
// Called when a download starts, about once a second while it runs (beside each rate line) and
// when it is complete; on the downloading thread, which may be one of several of a run.
using TransferSink = std::function<void(const TransferStatus&)>;

// Where the requests of a run read the time and how they wait: seconds (only differences
// matter), and a sleep that blocks the calling thread. A member left empty is the real one
// (the steady clock, a real sleep); tests pass a clock that moves only when they sleep.
struct Clock {
    std::function<double()> now;
    std::function<void(double seconds)> sleep;
};

// The per-run request context. Created once by a run, passed to every request it makes.
struct QueueRetryContext {
    std::optional<std::string> queue_token;
    std::optional<std::string> session_ticket;
    bool keep_session = false;
    // The run's stop request, checked by every request made with this context: before each
    // attempt, during waits and while the transfer waits for the network (Cancelled).
    const Cancellation* cancel = nullptr;
    // The run's bandwidth cap, shared by all its requests; none: no cap.
    RateLimit* rate_limit = nullptr;
    // Told how each download of the run goes; none: nobody is.
    const TransferSink* transfers = nullptr;
    // The time and the waits of the run's requests, and the settings of its network layer.
    Clock clock{};
    NetworkSettings network{};
};

// (downloaded, total): bytes now in the partial file, and the expected size of the whole file.
using TransferProgress = std::function<void(std::uint64_t downloaded, std::uint64_t total)>;

// Far above any real manifest (about 150 bytes a file), yet a reply that never ends fails
// before it can take the machine's memory.
inline constexpr std::size_t MAX_JSON_REPLY_BYTES = std::size_t{256} << 20;

// GET url (with the given headers) through the retrying opener; the reply must be 200 and its
// body UTF-8 JSON of at most MAX_JSON_REPLY_BYTES.
nlohmann::json fetch_json(const std::string& url, const HttpHeaders& headers = {},
                          QueueRetryContext* context = nullptr, const LogSink& log = {});

// Downloads into "<destination>.tmp", resuming an earlier partial file with a Range request,
// then renames it over destination.
void download_file(const Request& request, const std::filesystem::path& destination,
                   const TransferProgress& progress = {}, QueueRetryContext* context = nullptr,
                   const LogSink& log = {}, const std::string& label = {});

// POSTs "/release" at the server's root when the context holds a session ticket. Never fails.
// After a stop request it makes one attempt, bounded to about two seconds, so that a stopped
// run still gives its session back without keeping the player waiting.
void release_session(const std::string& server_url, const std::string& token,
                     QueueRetryContext& context, const LogSink& log = {});

namespace detail {

inline constexpr int MAX_ATTEMPTS = 20;

// Opens the request, waiting out busy answers (429/503) and retrying transient network
// failures, up to MAX_ATTEMPTS attempts; sets the queue and session headers from the context.
// With attempts, the count continues from *attempts and is left there, so that the retries of
// a stalled body share the request's one limit. A failure for which give_up holds propagates at
// once, without a wait.
HttpResponse open_with_queue(const Request& request, QueueRetryContext& context, const LogSink& log,
                             int* attempts = nullptr,
                             const std::function<bool(const NetworkError&)>& give_up = {});

// What a download must hold before it may replace its destination.
struct ExpectedContent {
    std::string_view name;    // the relative path, for the message
    std::string_view sha256;  // the manifest's digest, 64 lowercase hex digits
    bool executable = false;  // the new file gets an execute bit beside each read bit
};

// download_file with the partial file at temporary instead of "<destination>.tmp". With
// expected, the bytes are hashed as they are written, and the partial file replaces the
// destination only when its digest matches; otherwise it is removed, the destination stays,
// and ContentError "Content of <name> does not match the manifest's digest" is thrown. Bytes
// that continued an earlier partial file (which may hold another release) are first fetched
// once more from the start.
void download_file_through(const Request& request, const std::filesystem::path& destination,
                           const std::filesystem::path& temporary, const TransferProgress& progress,
                           QueueRetryContext* context, const LogSink& log, const std::string& label,
                           const ExpectedContent* expected = nullptr);

// Where a download's body goes, as a struct of callables. The download asks for what follows
// the bytes the target holds (a ranged request when it holds some), and then:
struct DownloadTarget {
    // Bytes already held that a ranged request may continue; 0 to start from the beginning.
    std::function<std::uint64_t()> held;
    // An answer has come to the request that continues after offset bytes (0: from the start),
    // before its status is looked at. False when the target no longer holds that many bytes:
    // the request is then made again.
    std::function<bool(std::uint64_t offset)> open;
    // The body follows: it continues after offset bytes, or (0) brings everything from the
    // start, and what the target held is dropped.
    std::function<void(std::uint64_t offset)> begin;
    std::function<void(const char* data, std::size_t size)> write;
    // The body broke off (the connection went silent); a later attempt continues after what the
    // target then holds.
    std::function<void()> interrupted;
    // The body is complete. False when it must be fetched once more from the start (held()
    // then gives 0).
    std::function<bool()> complete;
};

// The download behind download_file_through, for any target: the retrying opener, resumption
// with Range, the attempt limit shared with stalls, the transfer progress and the rate lines.
void download_into(const Request& request, const DownloadTarget& target,
                   const TransferProgress& progress, QueueRetryContext* context, const LogSink& log,
                   const std::string& label);

// After the failed attempt number `attempt`: writes the retry line and waits, or rethrows the
// error when it is not worth another attempt or the attempts are used up. A stop request ends
// the wait with Cancelled.
void wait_before_retry(const NetworkError& error, int attempt, const LogSink& log,
                       const QueueRetryContext& context);

// The body of a 200 answer to a GET of url ("Request failed with status <status>" otherwise),
// at most limit bytes; a stalled body is asked for again within the attempt limit.
std::string fetch_reply_body(const std::string& url, const HttpHeaders& headers,
                             QueueRetryContext& context, const LogSink& log, std::size_t limit);

}  // namespace detail
}  // namespace patcher::engine
