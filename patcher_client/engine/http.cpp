#include "patcher_client/engine/http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "patcher_client/engine/http_detail.hpp"
#include "patcher_client/engine/platform.hpp"
#include "patcher_client/engine/rate_limit.hpp"
#include "patcher_client/format/ascii.hpp"

#ifndef PATCHER_VERSION
#define PATCHER_VERSION "0"
#endif

namespace patcher::engine {
namespace {

struct EasyDeleter {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct MultiDeleter {
    void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct UrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct CurlStringDeleter {
    void operator()(char* text) const { curl_free(text); }
};
using EasyPtr = std::unique_ptr<CURL, EasyDeleter>;
using MultiPtr = std::unique_ptr<CURLM, MultiDeleter>;
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;
using UrlPtr = std::unique_ptr<CURLU, UrlDeleter>;
using CurlString = std::unique_ptr<char, CurlStringDeleter>;

constexpr const char* USER_AGENT = "PatcherClient/" PATCHER_VERSION;
// libcurl hands the body over in pieces of this size at most.
constexpr long RECEIVE_BUFFER = 256 * 1024;

// The function-local static runs curl_global_init once, even when several threads arrive together.
// Its status is kept, so after a failed start each later call throws again instead of going on
// with an unusable library.
void ensure_curl_initialised() {
    static const CURLcode status = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (status != CURLE_OK) {
        throw NetworkError(std::string("libcurl failed to start: ") + curl_easy_strerror(status),
                           false);
    }
}

// The two ends differ: only blanks go from the front, while the back also loses CR and LF, so a
// raw header line or a libcurl message that ends in a newline comes out as a single line.
std::string_view trim_blanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() &&
           (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
        s.remove_suffix(1);
    }
    return s;
}

// The parts of a URL that decide where a request goes.
struct Origin {
    std::string scheme;
    std::string host;
    std::string port;
    friend bool operator==(const Origin&, const Origin&) = default;
};

// Returns an empty string for a part that is missing or cannot be read. The text belongs to
// libcurl, so it is copied into the result before the owner frees it.
std::string url_part(CURLU* url, CURLUPart part, unsigned flags = 0) {
    char* text = nullptr;
    if (curl_url_get(url, part, &text, flags) != CURLUE_OK || text == nullptr) return {};
    CurlString owned(text);
    return owned.get();
}

// True when the URL has a non-empty authority after "scheme://". libcurl would read
// "http:///x" or "http:x" as the host "x"; RFC 3986 reads no host there.
bool has_authority(std::string_view url) {
    const std::size_t colon = url.find(':');
    if (colon == std::string_view::npos || url.substr(colon + 1, 2) != "//") return false;
    std::string_view authority = url.substr(colon + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
        authority.remove_prefix(at + 1);
    }
    return !authority.empty() && authority.front() != ':';
}

// Parses an absolute http/https URL; anything else is a request that cannot be made.
Origin parse_origin(const std::string& url) {
    if (!has_authority(url)) throw NetworkError("Unusable URL '" + url + "': no host", false);
    UrlPtr parsed(curl_url());
    if (!parsed) throw std::bad_alloc();
    const CURLUcode status = curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0);
    if (status != CURLUE_OK) {
        throw NetworkError("Unusable URL '" + url + "': " + curl_url_strerror(status), false);
    }
    Origin origin{url_part(parsed.get(), CURLUPART_SCHEME), url_part(parsed.get(), CURLUPART_HOST),
                  url_part(parsed.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT)};
    origin.host = format::ascii_lowercase(origin.host);
    if (origin.scheme != "http" && origin.scheme != "https") {
        throw NetworkError("Unusable URL '" + url + "': only http and https are supported", false);
    }
    if (origin.host.empty()) throw NetworkError("Unusable URL '" + url + "': no host", false);
    return origin;
}

std::string describe(const Origin& origin) {
    return origin.host + ":" + origin.port;
}

void check_header_name(std::string_view name) {
    // The explicit length 6 keeps the NUL in the set; built from the plain literal, the view would
    // end there and miss the colon and the blanks.
    if (name.empty() || name.find_first_of(std::string_view("\r\n\0: \t", 6)) != name.npos) {
        throw PatchError("Invalid request header name: '" + std::string(name) + "'");
    }
}

void check_header(const HttpHeader& header) {
    // The name is checked first, because the message below quotes it.
    check_header_name(header.name);
    // The value is never quoted: it may be the shared token.
    if (header.value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
        throw PatchError("Invalid value for request header " + header.name +
                         ": it holds a line break or a NUL byte");
    }
}

// Other 3xx codes, such as 304, are not followed; http_open reports them as a NetworkError like
// any status outside 200 to 299.
bool is_redirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

namespace detail {

FailureKind classify_failure(int curl_code, bool request_sent) {
    switch (static_cast<CURLcode>(curl_code)) {
        // Resolving, connecting and sending: OS-level trouble on the way out.
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_CONNECT:
        case CURLE_SEND_ERROR:
        case CURLE_PROXY:
            return FailureKind::transient;
        // A certificate that does not verify or a handshake the server refuses fails the same
        // way on every attempt: said at once, with libcurl's reason.
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_ENGINE_INITFAILED:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_SHUTDOWN_FAILED:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_CLIENTCERT:
            return FailureKind::permanent;
        default:
            break;
    }
    if (request_sent) return FailureKind::broken;
    switch (static_cast<CURLcode>(curl_code)) {
        // Before the request went out these are the connection failing, not the answer.
        case CURLE_OPERATION_TIMEDOUT:
        case CURLE_RECV_ERROR:
        case CURLE_GOT_NOTHING:
            return FailureKind::transient;
        default:
            return FailureKind::permanent;
    }
}

bool body_break_is_transient(int curl_code) {
    switch (static_cast<CURLcode>(curl_code)) {
        case CURLE_PARTIAL_FILE:  // closed before the announced length
        case CURLE_RECV_ERROR:    // reset, or a TLS record that never arrived whole
        case CURLE_SEND_ERROR:
        case CURLE_GOT_NOTHING:
        case CURLE_OPERATION_TIMEDOUT:
            return true;
        default:
            return false;
    }
}

bool SpeedWindow::too_slow(double waited, std::uint64_t bytes) {
    if (samples_.empty() || waited - samples_.back().first >= seconds_ / 16) {
        samples_.emplace_back(waited, bytes);
    }
    // The oldest sample kept is the newest one at least a window back.
    while (samples_.size() >= 2 && samples_[1].first <= waited - seconds_) samples_.pop_front();
    const auto [since, bytes_then] = samples_.front();
    const double span = waited - since;
    return span >= seconds_ && static_cast<double>(bytes - bytes_then) < bytes_per_second_ * span;
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------

PreparedRequest to_prepared(const Request& request) {
    // A bare string is taken as the URL, with the other fields left at PreparedRequest's defaults.
    if (const auto* url = std::get_if<std::string>(&request)) {
        PreparedRequest get;
        get.url = *url;
        return get;
    }
    return std::get<PreparedRequest>(request);
}

struct ConnectionPool::Impl {
    CURLSH* share = nullptr;
    std::mutex locks[CURL_LOCK_DATA_LAST];

    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
        static_cast<Impl*>(self)->locks[data].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* self) {
        static_cast<Impl*>(self)->locks[data].unlock();
    }
};

ConnectionPool::ConnectionPool() : impl_(std::make_unique<Impl>()) {
    ensure_curl_initialised();
    impl_->share = curl_share_init();
    if (impl_->share == nullptr) throw std::bad_alloc();
    curl_share_setopt(impl_->share, CURLSHOPT_LOCKFUNC, &Impl::lock);
    curl_share_setopt(impl_->share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock);
    curl_share_setopt(impl_->share, CURLSHOPT_USERDATA, impl_.get());
    curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
}

// Every response holds its pool, so none is still attached here.
ConnectionPool::~ConnectionPool() {
    curl_share_cleanup(impl_->share);
}

struct HttpResponse::Impl {
    std::shared_ptr<ConnectionPool> pool;  // first: it outlives the handles that use it
    MultiPtr multi;
    SlistPtr header_list;
    EasyPtr easy;
    bool attached = false;
    Origin origin;
    std::string body;  // libcurl sends it from here without a copy
    char error[CURL_ERROR_SIZE] = {};
    HttpLimits limits;
    const Cancellation* cancel = nullptr;
    RateLimit* rate = nullptr;

    // The answer being received. Each status line starts a new block (1xx, then the final one).
    int status = 0;
    std::string reason;
    HttpHeaders headers;
    // True before the first line and after each blank line. A status line is recognised only in
    // this state.
    bool at_block_start = true;
    // Set by the blank line that closes the first block outside 1xx. Header lines arriving after
    // that are trailers and leave status and headers unchanged.
    bool headers_done = false;

    // Body delivery into the reader's buffer; a piece that does not fit waits in libcurl
    // (paused) or, when the reader's buffer is smaller than one piece, in spill.
    char* dest = nullptr;
    std::size_t dest_size = 0;
    std::size_t dest_filled = 0;
    std::vector<char> spill;
    std::size_t spill_pos = 0;
    bool paused = false;

    bool done = false;
    CURLcode result = CURLE_OK;
    std::uint64_t received = 0;  // header and body bytes, for the stall limit
    std::uint64_t body_received = 0;
    // The time read() has spent waiting for the network, for the low-speed limit.
    double body_waited = 0;
    std::optional<detail::SpeedWindow> speed;

    Impl() = default;
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;
    ~Impl() {
        // libcurl wants an easy handle taken out of its multi handle before either is cleaned up.
        // The destructor body runs before the members are destroyed, so the order holds.
        if (attached) curl_multi_remove_handle(multi.get(), easy.get());
    }

    static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self);
    static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self);

    void start(const PreparedRequest& request);
    void pump();
    template <class Ready>
    void run_until(Ready ready, double silence_limit, bool in_body = false);
    bool request_sent() const;
    [[noreturn]] void fail_before_headers();
    [[noreturn]] void fail_in_body();
};

// libcurl calls this with one complete header line at a time. Returning anything but the full
// length would make it abort the transfer, so ignored lines return length too.
std::size_t HttpResponse::Impl::on_header(char* data, std::size_t size, std::size_t count,
                                          void* self) {
    auto& s = *static_cast<Impl*>(self);
    const std::size_t length = size * count;
    // Counted before the check for trailers, so that they also keep the stall timer from running
    // out.
    s.received += length;
    if (s.headers_done) return length;  // trailers
    std::string_view line(data, length);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);

    if (s.at_block_start && line.starts_with("HTTP/")) {
        // "HTTP/1.1 404 Not Found": the reason is everything after the code and one space.
        s.at_block_start = false;
        // Drops what a 1xx block left behind, so that only the final block's headers remain.
        s.headers.clear();
        s.reason.clear();
        s.status = 0;
        const std::size_t space = line.find(' ');
        if (space != std::string_view::npos) {
            std::string_view rest = line.substr(space + 1);
            // At most three digits are read. For "HTTP/1.1 404 Not Found" rest is "404 Not Found":
            // status grows 4, 40, 404, then the digits and one space go and the reason is "Not
            // Found". A status line without a code leaves status 0.
            std::size_t digits = 0;
            while (digits < rest.size() && digits < 3 && rest[digits] >= '0' &&
                   rest[digits] <= '9') {
                s.status = s.status * 10 + (rest[digits] - '0');
                ++digits;
            }
            rest.remove_prefix(digits);
            if (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
            s.reason = trim_blanks(rest);
        }
        return length;
    }
    if (line.empty()) {
        s.at_block_start = true;
        // A block such as 100 Continue leaves headers_done false, so the next status line starts
        // over. Status 0 does end the headers, and http_open then rejects it as not being a
        // success.
        if (s.status < 100 || s.status >= 200) s.headers_done = true;
        return length;
    }
    if ((line.front() == ' ' || line.front() == '\t') && !s.headers.empty()) {
        // Obsolete line folding (RFC 7230 section 3.2.4): a continuation of the last value.
        s.headers.back().value += ' ';
        s.headers.back().value += trim_blanks(line);
        return length;
    }
    const std::size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
        s.headers.push_back({std::string(trim_blanks(line.substr(0, colon))),
                             std::string(trim_blanks(line.substr(colon + 1)))});
    }
    return length;
}

std::size_t HttpResponse::Impl::on_body(char* data, std::size_t size, std::size_t count,
                                        void* self) {
    auto& s = *static_cast<Impl*>(self);
    const std::size_t length = size * count;
    if (s.dest == nullptr || s.dest_filled == s.dest_size) {
        s.paused = true;
        return CURL_WRITEFUNC_PAUSE;  // libcurl keeps the piece and hands it over again later
    }
    const std::size_t room = s.dest_size - s.dest_filled;
    if (length <= room) {
        std::memcpy(s.dest + s.dest_filled, data, length);
        s.dest_filled += length;
        s.received += length;
        s.body_received += length;
        return length;
    }
    if (s.dest_filled > 0) {
        s.paused = true;
        return CURL_WRITEFUNC_PAUSE;
    }
    // The reader asked for less than one piece: fill its buffer and keep the rest.
    std::memcpy(s.dest, data, room);
    s.dest_filled = room;
    s.spill.assign(data + room, data + length);
    s.spill_pos = 0;
    s.received += length;
    s.body_received += length;
    return length;
}

void HttpResponse::Impl::start(const PreparedRequest& request) {
    multi.reset(curl_multi_init());
    easy.reset(curl_easy_init());
    if (!multi || !easy) throw std::bad_alloc();
    CURL* e = easy.get();

    HttpHeaders outgoing = request.headers;
    for (const auto& header : outgoing) check_header(header);
    // libcurl writes Content-Length from the body size; "Expect:" keeps it from waiting for a
    // 100 Continue before large bodies.
    remove_header(outgoing, "Content-Length");
    remove_header(outgoing, "Expect");
    if (request.accept_gzip) {
        remove_header(outgoing, "Accept-Encoding");  // libcurl sends its own, and decodes
    } else {
        set_header(outgoing, "Accept-Encoding", "identity");
    }
    if (request.connections) {
        pool = request.connections;
    } else {
        set_header(outgoing, "Connection", "close");
    }
    curl_slist* list = nullptr;
    auto append = [&](const std::string& line) {
        curl_slist* grown = curl_slist_append(list, line.c_str());
        if (grown == nullptr) {
            curl_slist_free_all(list);
            throw std::bad_alloc();
        }
        list = grown;
    };
    for (const auto& header : outgoing) {
        // "Name;" is libcurl's way to send a header with an empty value.
        append(header.value.empty() ? header.name + ";" : header.name + ": " + header.value);
    }
    append("Expect:");
    header_list.reset(list);

    curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);  // keeps the reason phrase
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);  // http_open follows redirects itself
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(limits.connect_seconds * 1000));
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(e, CURLOPT_USERAGENT, USER_AGENT);
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, header_list.get());
    if (request.accept_gzip) {
        curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip");
    } else {
        curl_easy_setopt(e, CURLOPT_HTTP_CONTENT_DECODING, 0L);
    }
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    rate = request.rate_limit;
    // Under a cap, pieces of about an eighth of a second's worth keep the transfers that share
    // it taking turns rather than bursts.
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE,
                     rate != nullptr
                         ? std::min<long>(RECEIVE_BUFFER, static_cast<long>(rate->piece_size()))
                         : RECEIVE_BUFFER);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Impl::on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Impl::on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
    if (pool) curl_easy_setopt(e, CURLOPT_SHARE, pool->impl().share);
    if (!request.network.ca_file.empty()) {
        curl_easy_setopt(e, CURLOPT_CAINFO, request.network.ca_file.c_str());
        curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
    }
    cancel = request.cancel;

    const std::string& method = request.method;
    if (request.body || method == "POST") {
        body = request.body.value_or("");
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.data());
        if (method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
    } else if (method == "GET") {
        curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else if (method == "HEAD") {
        curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else {
        check_header_name(method);
        curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
    }

    if (curl_multi_add_handle(multi.get(), e) != CURLM_OK) throw std::bad_alloc();
    attached = true;
}

// Does whatever work is possible without waiting. on_header and on_body run inside
// curl_multi_perform, so status, headers and the reader's buffer may have changed when it returns.
void HttpResponse::Impl::pump() {
    int running = 0;
    const CURLMcode status = curl_multi_perform(multi.get(), &running);
    if (status != CURLM_OK) {
        throw PatchError(std::string("HTTP transfer failed: ") + curl_multi_strerror(status));
    }
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi.get(), &left)) {
        if (message->msg == CURLMSG_DONE) {
            done = true;
            result = message->data.result;
        }
    }
}

// Drives the transfer until ready() holds or it ends. Silence (nothing received or sent) for
// silence_limit seconds ends it with a transient NetworkError: a stalled connection is retried
// like one that could not be made. In the body, so does the low-speed limit.
template <class Ready>
void HttpResponse::Impl::run_until(Ready ready, double silence_limit, bool in_body) {
    using Clock = std::chrono::steady_clock;
    const auto stall = std::chrono::duration<double>(silence_limit);
    const auto called = Clock::now();
    const double waited_before = body_waited;
    struct AddWait {
        Impl& s;
        Clock::time_point called;
        bool in_body;
        ~AddWait() {
            if (in_body)
                s.body_waited += std::chrono::duration<double>(Clock::now() - called).count();
        }
    } add_wait{*this, called, in_body};
    auto activity = [&] {
        curl_off_t sent = 0;
        curl_easy_getinfo(easy.get(), CURLINFO_SIZE_UPLOAD_T, &sent);
        return received + static_cast<std::uint64_t>(sent);
    };
    std::uint64_t seen = activity();
    auto last_change = Clock::now();
    for (;;) {
        pump();
        if (ready() || done) return;
        throw_if_cancelled(cancel);
        const auto now = Clock::now();
        if (const std::uint64_t current = activity(); current != seen) {
            seen = current;
            last_change = now;
        } else if (now - last_change >= stall) {
            char seconds[32];
            std::snprintf(seconds, sizeof seconds, "%g", silence_limit);
            throw NetworkError("No data from " + describe(origin) + " for " + seconds + " seconds",
                               true);
        }
        if (in_body && limits.low_speed_seconds > 0 &&
            speed->too_slow(waited_before + std::chrono::duration<double>(now - called).count(),
                            body_received)) {
            char text[96];
            std::snprintf(text, sizeof text, " slower than %g bytes per second for %g seconds",
                          limits.low_speed_bytes_per_second, limits.low_speed_seconds);
            throw NetworkError("Transfer from " + describe(origin) + text, true);
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(stall - (now - last_change));
        // With a stop request possible, the wait is short enough to notice it soon.
        const int wait_ms = static_cast<int>(
            std::clamp<long long>(left.count() + 1, 1, cancel != nullptr ? 100 : 1000));
        if (const CURLMcode status = curl_multi_poll(multi.get(), nullptr, 0, wait_ms, nullptr);
            status != CURLM_OK) {
            throw PatchError(std::string("HTTP transfer failed: ") + curl_multi_strerror(status));
        }
    }
}

// Relies on libcurl's count of request bytes, which stays 0 while it is still resolving,
// connecting or doing the TLS handshake.
bool HttpResponse::Impl::request_sent() const {
    long size = 0;
    curl_easy_getinfo(easy.get(), CURLINFO_REQUEST_SIZE, &size);
    return size > 0;
}

void HttpResponse::Impl::fail_before_headers() {
    std::string cause(trim_blanks(error[0] != '\0' ? error : curl_easy_strerror(result)));
    long os_error = 0;
    if (curl_easy_getinfo(easy.get(), CURLINFO_OS_ERRNO, &os_error) == CURLE_OK && os_error != 0) {
        // libcurl says "Couldn't connect to server"; the OS says why.
        cause += " (" + platform::os_error_message(static_cast<int>(os_error)) + ")";
    }
    switch (detail::classify_failure(result, request_sent())) {
        case detail::FailureKind::transient:
            throw NetworkError(cause, true);
        case detail::FailureKind::permanent:
            throw NetworkError(cause, false);
        case detail::FailureKind::broken:
            break;
    }
    throw PatchError("Connection to " + describe(origin) +
                     " failed before the response arrived: " + cause);
}

void HttpResponse::Impl::fail_in_body() {
    const std::string cause(trim_blanks(error[0] != '\0' ? error : curl_easy_strerror(result)));
    const std::string description =
        "Connection to " + describe(origin) + " broke while the response body was read: " + cause;
    if (detail::body_break_is_transient(result)) throw NetworkError(description, true);
    throw PatchError(description);
}

// ---------------------------------------------------------------------------------------------

HttpResponse::HttpResponse() = default;
HttpResponse::HttpResponse(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpResponse::HttpResponse(HttpResponse&&) noexcept = default;
HttpResponse& HttpResponse::operator=(HttpResponse&&) noexcept = default;
// Defaulted here, where Impl is a complete type, as unique_ptr needs to delete it.
HttpResponse::~HttpResponse() = default;

namespace {
// impl_ is null in a default-constructed or moved-from response and after close(). Using one is a
// programming error, hence logic_error and not a network failure.
const HttpResponse::Impl& open_impl(const std::unique_ptr<HttpResponse::Impl>& impl) {
    if (!impl) throw std::logic_error("HTTP response used after it was closed");
    return *impl;
}
}  // namespace

int HttpResponse::status() const {
    return open_impl(impl_).status;
}
const std::string& HttpResponse::reason() const {
    return open_impl(impl_).reason;
}
const HttpHeaders& HttpResponse::headers() const {
    return open_impl(impl_).headers;
}
std::optional<std::string> HttpResponse::header(std::string_view name) const {
    return find_header(open_impl(impl_).headers, name);
}

std::size_t HttpResponse::read(char* buffer, std::size_t size) {
    open_impl(impl_);
    Impl& s = *impl_;
    if (size == 0) return 0;
    if (s.spill_pos < s.spill.size()) {
        const std::size_t n = std::min(size, s.spill.size() - s.spill_pos);
        std::memcpy(buffer, s.spill.data() + s.spill_pos, n);
        s.spill_pos += n;
        if (s.spill_pos == s.spill.size()) {
            s.spill.clear();
            s.spill_pos = 0;
        }
        return n;
    }
    // The bytes come off the network from here on: under a cap, only in the run's turn, and no
    // more at once than one piece (libcurl hands over as much as fits, several reads' worth).
    if (s.rate != nullptr) {
        size = std::min(size, s.rate->piece_size());
        if (!s.done) s.rate->wait_for_turn(s.cancel);
    }
    const std::uint64_t body_before = s.body_received;
    s.dest = buffer;
    s.dest_size = size;
    s.dest_filled = 0;
    struct Detach {
        Impl& s;
        std::uint64_t body_before;
        ~Detach() {
            s.dest = nullptr;
            s.dest_size = 0;
            if (s.rate != nullptr) s.rate->take(s.body_received - body_before);
        }
    } detach{s, body_before};
    if (s.paused && !s.done) {
        // Hands the held piece to on_body at once.
        s.paused = false;
        if (const CURLcode status = curl_easy_pause(s.easy.get(), CURLPAUSE_CONT);
            status != CURLE_OK) {
            s.done = true;
            s.result = status;
        }
    }
    if (s.dest_filled == 0 && !s.done) {
        if (!s.speed) {
            s.speed.emplace(s.limits.low_speed_bytes_per_second, s.limits.low_speed_seconds);
        }
        s.run_until([&s] { return s.dest_filled > 0; }, s.limits.stall_seconds, true);
    }
    if (s.dest_filled > 0) return s.dest_filled;
    if (s.done && s.result != CURLE_OK) s.fail_in_body();
    return 0;
}

std::string HttpResponse::read_all(std::size_t limit) {
    std::string content;
    // Room for the announced length at once: growing by doubling would hold up to three times
    // a large body while it is copied.
    if (const auto length = header("Content-Length")) {
        std::uint64_t announced = 0;
        const auto [end, ec] =
            std::from_chars(length->data(), length->data() + length->size(), announced);
        if (ec == std::errc() && end == length->data() + length->size()) {
            // A body announced longer than the limit is refused before any of it is read.
            if (announced > limit) throw ReplyTooLarge(limit);
            content.reserve(static_cast<std::size_t>(announced));
        }
    }
    std::vector<char> buffer(RECEIVE_BUFFER);
    while (const std::size_t got = read(buffer.data(), buffer.size())) {
        if (got > limit - content.size()) throw ReplyTooLarge(limit);
        content.append(buffer.data(), got);
    }
    return content;
}

void HttpResponse::close() {
    // Drops the connection even when part of the body is unread. A second call does nothing.
    impl_.reset();
}

// ---------------------------------------------------------------------------------------------

HttpResponse http_open(const PreparedRequest& request) {
    ensure_curl_initialised();
    const Origin first = parse_origin(request.url);
    PreparedRequest current = request;
    Origin origin = first;
    for (int redirects = 0;; ++redirects) {
        auto impl = std::make_unique<HttpResponse::Impl>();
        impl->limits = current.network.limits;
        impl->origin = origin;
        impl->start(current);
        impl->run_until([&s = *impl] { return s.headers_done; },
                        current.slow_answer
                            ? std::max(impl->limits.slow_answer_seconds, impl->limits.stall_seconds)
                            : impl->limits.stall_seconds);
        if (!impl->headers_done) {
            if (impl->result == CURLE_OK) {
                throw PatchError("Connection to " + describe(origin) +
                                 " ended without a complete response");
            }
            impl->fail_before_headers();
        }
        const int status = impl->status;
        char* location = nullptr;
        if (is_redirect(status) &&
            curl_easy_getinfo(impl->easy.get(), CURLINFO_REDIRECT_URL, &location) == CURLE_OK &&
            location != nullptr) {
            if (redirects == detail::MAX_REDIRECTS) {
                throw NetworkError("Too many redirects (more than " +
                                       std::to_string(detail::MAX_REDIRECTS) + ") from " +
                                       request.url,
                                   false);
            }
            current.url = location;
            origin = parse_origin(current.url);
            // A run that starts on https stays there: the manifest, its digests and the files
            // never come over a connection that anyone on the way may read and change.
            if (first.scheme == "https" && origin.scheme != "https") {
                throw NetworkError("Refused to follow a redirect from https to " + origin.scheme +
                                       ": " + current.url,
                                   false);
            }
            // RFC 9110 section 15.4: 303 asks for a GET; 301/302 turn a POST into a GET as
            // browsers do. 307/308 repeat the request as it was.
            if ((status == 303 && current.method != "HEAD") ||
                ((status == 301 || status == 302) && current.method == "POST")) {
                current.method = "GET";
                current.body.reset();
                remove_header(current.headers, "Content-Type");
            }
            if (!(origin == first)) {
                // The shared token and the session headers stay with the patch server.
                std::erase_if(current.headers, [](const HttpHeader& h) {
                    return format::starts_with_ignoring_case(h.name, "X-Patcher-");
                });
            }
            continue;
        }
        if (status < 200 || status > 299) {
            throw NetworkError(status, impl->reason, impl->headers);
        }
        return HttpResponse(std::move(impl));
    }
}

std::string resolve_reference(const std::string& base_url, std::string_view absolute_path) {
    const std::string reference(absolute_path);
    UrlPtr url(curl_url());
    if (!url) throw std::bad_alloc();
    // A base without scheme and authority leaves the reference as it is (RFC 3986 section 5.2
    // needs an absolute base); the request then fails as an unusable URL.
    if (curl_url_set(url.get(), CURLUPART_URL, base_url.c_str(), CURLU_NON_SUPPORT_SCHEME) !=
        CURLUE_OK) {
        return reference;
    }
    if (curl_url_set(url.get(), CURLUPART_URL, reference.c_str(), CURLU_NON_SUPPORT_SCHEME) !=
        CURLUE_OK) {
        return reference;
    }
    std::string resolved = url_part(url.get(), CURLUPART_URL);
    return resolved.empty() ? reference : resolved;
}

std::string form_encode(std::string_view value) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string out;
    // Worst case: each byte becomes three characters.
    out.reserve(value.size() * 3);
    for (const char c : value) {
        // As a signed char, a byte above 127 would be negative and the shift below would index
        // outside HEX.
        const auto byte = static_cast<unsigned char>(c);
        if ((byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
            (byte >= '0' && byte <= '9') || byte == '_' || byte == '.' || byte == '-' ||
            byte == '~') {
            out += c;
        } else if (byte == ' ') {
            out += '+';
        } else {
            out += '%';
            // The high half comes first: '/' is 0x2F and gives "%2F". Text is encoded byte by
            // byte, so a UTF-8 "é" (C3 A9) becomes "%C3%A9".
            out += HEX[byte >> 4];
            out += HEX[byte & 15];
        }
    }
    return out;
}

}  // namespace patcher::engine
