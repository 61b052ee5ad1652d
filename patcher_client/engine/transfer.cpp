#include "patcher_client/engine/transfer.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <limits>
#include <memory>
#include <system_error>
#include <thread>

#include "patcher_client/engine/file_write.hpp"
#include "patcher_client/engine/http_detail.hpp"
#include "patcher_client/engine/platform.hpp"
#include "patcher_client/engine/transfer_detail.hpp"
#include "patcher_client/format/sha256.hpp"

namespace fs = std::filesystem;

namespace patcher::engine {
namespace {

constexpr std::size_t PIECE = 1024 * 1024;  // bytes read and written at a time
// Sizes and rates in the log are in units of 1,048,576 bytes.
constexpr double MB = 1024.0 * 1024.0;

// White space around a number: the ASCII controls and space, plus NEL and no-break space as
// single bytes (header text is read as ISO-8859-1).
bool is_blank(unsigned char c) {
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0;
}

// A decimal integer with optional surrounding white space and one leading sign. One too large
// for a long long is nullopt, or with saturate the largest (or smallest) long long.
std::optional<long long> parse_integer(std::string_view text, bool saturate = false) {
    while (!text.empty() && is_blank(static_cast<unsigned char>(text.front())))
        text.remove_prefix(1);
    while (!text.empty() && is_blank(static_cast<unsigned char>(text.back())))
        text.remove_suffix(1);
    bool negative = false;
    // The sign is taken off by hand because from_chars does not accept a plus. The digit check
    // below then refuses a second sign, so "+-5" is no number.
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty() ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    long long value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // All characters are known to be digits here, so out of range means too large, and the sign
    // picks which end to return.
    if (ec == std::errc::result_out_of_range && saturate) {
        return negative ? std::numeric_limits<long long>::min()
                        : std::numeric_limits<long long>::max();
    }
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return negative ? -value : value;
}

std::string fixed(double value, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

// Asks for everything from offset to the end: offset 4096 gives "bytes=4096-". The caller's
// request stays unchanged, so it can still be sent without a range.
Request with_range(const Request& request, std::uint64_t offset) {
    PreparedRequest ranged = to_prepared(request);
    set_header(ranged.headers, "Range", "bytes=" + std::to_string(offset) + "-");
    return ranged;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

namespace detail {

// An absent or empty header leaves the ticket already held in place.
void capture_ticket(QueueRetryContext& context, const HttpResponse& response) {
    if (auto ticket = response.header("X-Patcher-Session"); ticket && !ticket->empty()) {
        context.session_ticket = std::move(*ticket);
    }
}

double now_seconds(const Clock& clock) {
    if (clock.now) return clock.now();
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void sleep_seconds(const Clock& clock, double seconds, const Cancellation* cancel) {
    throw_if_cancelled(cancel);
    if (clock.sleep) {
        clock.sleep(seconds);
        throw_if_cancelled(cancel);
        return;
    }
    using Clock = std::chrono::steady_clock;
    const Clock::time_point end =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(
                           std::chrono::duration<double>(std::max(seconds, 0.0)));
    for (Clock::time_point now = Clock::now(); now < end; now = Clock::now()) {
        std::this_thread::sleep_for(
            std::min<Clock::duration>(end - now, std::chrono::milliseconds(100)));
        throw_if_cancelled(cancel);
    }
}

// Text that is not a plain integer, such as the date form of Retry-After, gives the default wait,
// as does "-3". Larger numbers are cut to MAX_RETRY_AFTER.
long long retry_after_seconds(const std::optional<std::string>& value) {
    if (!value) return DEFAULT_RETRY_AFTER;
    // A number too long for a long long is still a number: the longest wait.
    const std::optional<long long> seconds = parse_integer(*value, true);
    // A negative delay cannot be waited out; it is treated like any other unusable value.
    if (!seconds || *seconds < 0) return DEFAULT_RETRY_AFTER;
    return std::min(*seconds, MAX_RETRY_AFTER);
}

// Decides whether another attempt follows; nullopt means give up. attempt is the number of
// attempts already made, counted from 1. Busy answers (429 and 503) wait as long as the server
// asks. Any other nonzero status is final, and errors without a status are retried if marked
// transient.
std::optional<RetryPlan> plan_retry(const NetworkError& error, int attempt) {
    const int status = error.status();
    if (status == 429 || status == 503) {
        if (attempt >= MAX_ATTEMPTS) return std::nullopt;
        const long long delay = retry_after_seconds(find_header(error.headers(), "Retry-After"));
        const auto position = find_header(error.headers(), "X-Patcher-Queue-Position");
        const std::string wait = "retrying in " + std::to_string(delay) + "s...";
        return RetryPlan{delay, position && !position->empty()
                                    ? "Server busy (queue position " + *position + "); " + wait
                                    : "Server busy; " + wait};
    }
    if (status != 0 || !error.transient() || attempt >= MAX_ATTEMPTS) return std::nullopt;
    // The wait grows by a second per attempt up to five: 2 s after the second attempt, 5 s from
    // the fifth on, as far as MAX_ATTEMPTS allows.
    const long long delay = std::min(5, attempt);
    return RetryPlan{delay, "Transient network error (" + std::string(error.what()) +
                                "); retrying in " + std::to_string(delay) + "s..."};
}

void TransferMeter::begin(double now, std::uint64_t downloaded) {
    start = now;
    last_time = now;
    last_bytes = downloaded;
    last_rate = 0;
    if (transfers != nullptr && *transfers) (*transfers)({label, downloaded, total, 0, false});
}

void TransferMeter::piece(std::uint64_t downloaded, double now) {
    if (!reporting() || now - last_time < 1.0) return;
    last_rate = static_cast<double>(downloaded - last_bytes) / (now - last_time);
    if (log != nullptr && *log) {
        const std::string rate = fixed(last_rate / MB, 2);
        if (total > 0) {
            (*log)(label + ": " +
                   fixed(static_cast<double>(downloaded) / static_cast<double>(total) * 100, 1) +
                   "% at " + rate + " MB/s");
        } else {
            (*log)(label + ": " + fixed(static_cast<double>(downloaded) / MB, 1) +
                   " MB downloaded at " + rate + " MB/s");
        }
    }
    if (transfers != nullptr && *transfers) {
        (*transfers)({label, downloaded, total, last_rate, false});
    }
    last_time = now;
    last_bytes = downloaded;
}

void TransferMeter::finish(std::uint64_t downloaded, double now) {
    if (!reporting()) return;
    const double elapsed = std::max(now - start, 0.000001);
    const std::uint64_t transferred = downloaded > resume_offset ? downloaded - resume_offset : 0;
    const double average = static_cast<double>(transferred) / elapsed;
    if (log != nullptr && *log) {
        (*log)(label + (total > 0 ? ": 100.0% at " : ": complete at ") + fixed(average / MB, 2) +
               " MB/s");
    }
    if (transfers != nullptr && *transfers) {
        (*transfers)({label, downloaded, total > 0 ? total : downloaded, average, true});
    }
}

nlohmann::json parse_json_reply(std::string_view body, const std::string& url) {
    // The JSON reader would skip a byte-order mark silently; a UTF-8 JSON text has none.
    if (body.starts_with("\xEF\xBB\xBF")) {
        throw PatchError("JSON reply from " + url + " begins with a UTF-8 byte-order mark");
    }
    return nlohmann::json::parse(body);  // rejects invalid UTF-8 and lone surrogates
}

HttpResponse open_with_queue(const Request& request, QueueRetryContext& context, const LogSink& log,
                             int* attempts,
                             const std::function<bool(const NetworkError&)>& give_up) {
    int own_attempts = 0;
    int& attempt = attempts ? *attempts : own_attempts;
    for (;;) {
        throw_if_cancelled(context.cancel);
        ++attempt;
        PreparedRequest prepared = to_prepared(request);
        prepared.cancel = context.cancel;
        prepared.rate_limit = context.rate_limit;
        prepared.network = context.network;
        if (context.queue_token)
            set_header(prepared.headers, "X-Patcher-Queue-Token", *context.queue_token);
        if (context.session_ticket)
            set_header(prepared.headers, "X-Patcher-Session", *context.session_ticket);
        if (context.keep_session) set_header(prepared.headers, "X-Patcher-Keep-Session", "1");
        try {
            return http_open(prepared);
        } catch (const NetworkError& error) {
            if (error.status() == 429 || error.status() == 503) {
                // Kept even when this was the last attempt: a later release uses the ticket.
                if (auto token = find_header(error.headers(), "X-Patcher-Queue-Token");
                    token && !token->empty()) {
                    context.queue_token = std::move(*token);
                }
                if (auto ticket = find_header(error.headers(), "X-Patcher-Session");
                    ticket && !ticket->empty()) {
                    context.session_ticket = std::move(*ticket);
                }
            }
            if (give_up && give_up(error)) throw;
            wait_before_retry(error, attempt, log, context);
        }
    }
}

void wait_before_retry(const NetworkError& error, int attempt, const LogSink& log,
                       const QueueRetryContext& context) {
    const std::optional<RetryPlan> plan = plan_retry(error, attempt);
    if (!plan) throw error;
    if (log) log(plan->line);
    sleep_seconds(context.clock, static_cast<double>(plan->delay_seconds), context.cancel);
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------

namespace detail {

std::string fetch_reply_body(const std::string& url, const HttpHeaders& headers,
                             QueueRetryContext& context, const LogSink& log, std::size_t limit) {
    PreparedRequest request;
    request.url = url;
    request.headers = headers;
    int attempts = 0;
    for (;;) {
        HttpResponse response = open_with_queue(request, context, log, &attempts);
        capture_ticket(context, response);
        if (response.status() != 200) {
            throw PatchError("Request failed with status " + std::to_string(response.status()));
        }
        try {
            return response.read_all(limit);
        } catch (const NetworkError& stall) {
            response.close();
            wait_before_retry(stall, attempts, log, context);
        }
    }
}

}  // namespace detail

nlohmann::json fetch_json(const std::string& url, const HttpHeaders& headers,
                          QueueRetryContext* context, const LogSink& log) {
    // Stands in when the caller passes no context: tokens still carry over between the retries of
    // this call and are dropped at its end.
    QueueRetryContext scratch;
    return detail::parse_json_reply(
        detail::fetch_reply_body(url, headers, context ? *context : scratch, log,
                                 MAX_JSON_REPLY_BYTES),
        url);
}

void download_file(const Request& request, const fs::path& destination,
                   const TransferProgress& progress, QueueRetryContext* context, const LogSink& log,
                   const std::string& label) {
    detail::download_file_through(request, destination, detail::temporary_path_for(destination),
                                  progress, context, log, label);
}

namespace {

// The digest of what a partial file holds, kept up to date as pieces are appended, so that a
// download is checked without reading it back. Bytes an earlier attempt or run left there are
// read once, when an answer continues them.
class PartialDigest {
  public:
    explicit PartialDigest(bool wanted) : wanted_(wanted) {}

    // The partial file holds `size` bytes that this attempt continues (0: it starts afresh).
    void continue_at(const fs::path& temporary, std::uint64_t size, const Cancellation* cancel) {
        if (!wanted_ || (sha_ && hashed_ == size)) return;
        sha_.emplace();
        hashed_ = 0;
        if (size == 0) return;
        std::error_code ec;
        platform::File in = platform::File::open(temporary, platform::OpenMode::read_no_follow, ec);
        if (!in) throw fs::filesystem_error("Cannot read download file", temporary, ec);
        const auto buffer = std::make_unique_for_overwrite<char[]>(format::SHA256_READ_SIZE);
        while (hashed_ < size) {
            const std::size_t want = static_cast<std::size_t>(
                std::min<std::uint64_t>(format::SHA256_READ_SIZE, size - hashed_));
            const std::size_t got = in.read(buffer.get(), want, ec);
            if (ec) throw fs::filesystem_error("Cannot read download file", temporary, ec);
            if (got == 0)
                throw PatchError("Partial file " + platform::utf8_of(temporary) +
                                 " changed while it was read");
            add(buffer.get(), got);
            throw_if_cancelled(cancel);
        }
    }

    void add(const char* data, std::size_t size) {
        if (!sha_) return;
        sha_->add(data, size);
        hashed_ += size;
    }

    // The digest of everything added; the next attempt starts afresh.
    std::string finish() {
        std::string digest = format::to_hex(sha_ ? sha_->finish() : format::Sha256::of({}));
        sha_.reset();
        return digest;
    }

  private:
    bool wanted_;
    std::optional<format::Sha256> sha_;
    std::uint64_t hashed_ = 0;
};

// The request, ranged when the partial file holds `offset` bytes. A 416 means the partial file
// does not fit the file on the server: asking for the same range again would fail the same way
// on every run, and a partial file as long as the new file may still hold an older version, so
// the whole file is asked for (offset becomes 0).
HttpResponse open_transfer(const Request& request, std::uint64_t& offset,
                           QueueRetryContext& context, const LogSink& log, int& attempts) {
    if (offset == 0) return detail::open_with_queue(request, context, log, &attempts);
    try {
        return detail::open_with_queue(with_range(request, offset), context, log, &attempts);
    } catch (const NetworkError& error) {
        if (error.status() != 416) throw;
        offset = 0;
        return detail::open_with_queue(request, context, log, &attempts);
    }
}

// Copies the body into the target; a connection that goes silent comes back as the stall to
// retry after, with the bytes so far kept. downloaded counts the bytes the target holds.
std::optional<NetworkError> copy_body(HttpResponse& response, const detail::DownloadTarget& target,
                                      const TransferProgress& progress,
                                      detail::TransferMeter& meter, std::uint64_t total,
                                      const Clock& clock, std::uint64_t& downloaded, char* buffer) {
    try {
        while (const std::size_t got = response.read(buffer, PIECE)) {
            target.write(buffer, got);
            downloaded += got;
            if (progress && total > 0) progress(downloaded, total);
            if (meter.reporting()) meter.piece(downloaded, detail::now_seconds(clock));
        }
    } catch (const NetworkError& error) {
        return error;
    }
    return std::nullopt;
}

// A new file at destination, written at temporary and checked against expected (when given)
// before it replaces the old one.
class FileTarget {
  public:
    FileTarget(const fs::path& destination, const fs::path& temporary,
               const detail::ExpectedContent* expected, const Cancellation* cancel)
        : destination_(destination),
          temporary_(temporary),
          expected_(expected),
          cancel_(cancel),
          digest_(expected != nullptr) {}

    detail::DownloadTarget target() {
        detail::DownloadTarget t;
        t.held = [this] { return detail::usable_partial_size(temporary_); };
        t.open = [this](std::uint64_t offset) {
            file_.emplace(destination_, temporary_, offset > 0);
            // The partial file changed between the look and the open: ask again for what is
            // there now.
            return file_->size() == offset;
        };
        t.begin = [this](std::uint64_t offset) {
            if (offset == 0 && file_->size() > 0) file_->empty();  // the server sent it whole
            continued_ |= offset > 0;
            digest_.continue_at(temporary_, offset, cancel_);
        };
        t.write = [this](const char* data, std::size_t size) {
            file_->write(data, size);
            digest_.add(data, size);
        };
        t.interrupted = [this] { file_.reset(); };
        t.complete = [this] { return complete(); };
        return t;
    }

  private:
    bool complete() {
        if (expected_ && digest_.finish() != expected_->sha256) {
            file_->discard();  // the old file stays
            if (continued_ && !fetched_again_) {
                // Bytes that continued an earlier partial file may hold another release.
                fetched_again_ = true;
                continued_ = false;
                return false;
            }
            throw ContentError("Content of " + std::string(expected_->name) +
                               " does not match the manifest's digest");
        }
        if (expected_ && expected_->executable) file_->make_executable();
        file_->commit();
        return true;
    }

    const fs::path& destination_;
    const fs::path& temporary_;
    const detail::ExpectedContent* expected_;
    const Cancellation* cancel_;
    std::optional<detail::ReplacementFile> file_;
    PartialDigest digest_;
    bool continued_ = false;  // the bytes continue a partial file rather than one answer
    bool fetched_again_ = false;
};

}  // namespace

void detail::download_into(const Request& request, const DownloadTarget& target,
                           const TransferProgress& progress, QueueRetryContext* context,
                           const LogSink& log, const std::string& label) {
    QueueRetryContext scratch;
    QueueRetryContext& ctx = context ? *context : scratch;
    detail::TransferMeter meter;
    meter.log = &log;
    meter.transfers = ctx.transfers;
    meter.label = label;
    bool metering = false;
    int attempts = 0;  // one limit for busy answers, failed connections and stalls
    const auto buffer = std::make_unique<char[]>(PIECE);
    for (;;) {
        std::uint64_t offset = target.held();
        HttpResponse response = open_transfer(request, offset, ctx, log, attempts);
        if (!target.open(offset)) continue;
        detail::capture_ticket(ctx, response);
        const int status = response.status();
        if (status != 200 && status != 206) {
            throw PatchError("File download failed with status " + std::to_string(status));
        }
        if (status == 200 && offset > 0) offset = 0;  // the server sent the whole body
        target.begin(offset);
        std::uint64_t total = 0;
        if (auto length = response.header("Content-Length")) {
            const std::optional<long long> value = parse_integer(*length);
            if (value && *value > 0) total = offset + static_cast<std::uint64_t>(*value);
        }

        std::uint64_t downloaded = offset;
        meter.total = total;
        if (!metering) {
            meter.resume_offset = offset;
            meter.begin(detail::now_seconds(ctx.clock), downloaded);
            metering = true;
        } else if (offset < meter.last_bytes) {
            // A retry that starts again from zero: the bytes of this call start again too.
            meter.resume_offset = 0;
            meter.last_bytes = 0;
        }

        const std::optional<NetworkError> stall = copy_body(
            response, target, progress, meter, total, ctx.clock, downloaded, buffer.get());
        response.close();
        if (stall) {
            // The connection went silent: the bytes so far stay, and the next attempt asks for
            // the rest.
            target.interrupted();
            detail::wait_before_retry(*stall, attempts, log, ctx);
            continue;
        }
        if (!target.complete()) continue;
        if (meter.reporting()) meter.finish(downloaded, detail::now_seconds(ctx.clock));
        return;
    }
}

void detail::download_file_through(const Request& request, const fs::path& destination,
                                   const fs::path& temporary, const TransferProgress& progress,
                                   QueueRetryContext* context, const LogSink& log,
                                   const std::string& label, const ExpectedContent* expected) {
    if (const fs::path parent = destination.parent_path(); !parent.empty()) {
        fs::create_directories(parent);
    }
    FileTarget file(destination, temporary, expected, context ? context->cancel : nullptr);
    download_into(request, file.target(), progress, context, log, label);
}

void release_session(const std::string& server_url, const std::string& token,
                     QueueRetryContext& context, const LogSink& log) {
    if (!context.session_ticket) return;
    try {
        PreparedRequest request;
        request.url = resolve_reference(server_url, "/release");
        request.method = "POST";
        request.body = "";
        set_header(request.headers, "X-Patcher-Session", *context.session_ticket);
        if (!token.empty()) set_header(request.headers, "X-Patcher-Token", token);
        // A stopped run makes one attempt, with a second to connect and a second of silence.
        QueueRetryContext once = context;
        once.cancel = nullptr;
        int attempts = 0;
        const bool stopped = context.cancel && context.cancel->requested();
        if (stopped) {
            once.network.limits = HttpLimits{1, 1, 1};
            attempts = detail::MAX_ATTEMPTS - 1;  // the next is the last: no retry
        }
        HttpResponse response =
            detail::open_with_queue(request, stopped ? once : context, log, &attempts);
        char discard[16384];
        while (response.read(discard, sizeof discard) > 0) {
        }
    } catch (...) {
        // Giving the session back is a courtesy; the run's outcome stands either way.
    }
}

}  // namespace patcher::engine
