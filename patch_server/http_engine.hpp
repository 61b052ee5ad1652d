// An event-driven HTTP/1.1 server: a few threads wait on every socket at once, so idle or slow
// connections cost a little memory each and no thread. Requests are matched against a table of
// routes; a route's handler runs on a small worker pool (it may scan folders or read files),
// and its answer's body is streamed from a ByteSource in bounded pieces.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace patcher::server {

// Reads bytes of a representation at any offset; returns 0 only at its end. May throw: the
// connection is then dropped, so the client sees a broken transfer, never wrong bytes.
using ByteSource =
    std::function<std::size_t(std::uint64_t offset, unsigned char* out, std::size_t capacity)>;

struct HttpRequest {
    std::string method;
    std::string target;     // as sent
    std::string path;       // the target's path, percent-decoded
    std::string query;      // after "?", as sent
    std::string remote;     // peer address
    unsigned version = 11;  // 10 or 11, as HTTP/1.0 and HTTP/1.1
    std::vector<std::pair<std::string, std::string>> headers;

    // First value of a header (names compare case-insensitively); nullopt when absent or empty.
    std::optional<std::string> header(std::string_view name) const;
    // First value of a form-encoded query field ("+" is a space); empty when absent.
    std::string query_param(std::string_view name) const;
};

struct HttpReply {
    unsigned status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string content_type = "text/plain";
    std::string body;  // sent when there is no source
    // A streamed body of length bytes, read from offset 0 of the source.
    ByteSource source;
    std::uint64_t length = 0;
    // Whether reading the source may take long (deflating, cold files): read on the worker pool.
    bool source_blocks = false;
    // Kept until the last bytes of the body are handed to the socket, or the answer is dropped.
    std::shared_ptr<void> hold;
    // Whether letting go of hold may wait (on the network): then done on the worker pool.
    bool hold_blocks = false;
    // Appended to the access-log line.
    std::string log_note;

    static HttpReply text(unsigned status, std::string body);
};

// Consumes a request body as it arrives.
class RequestBody {
  public:
    virtual ~RequestBody() = default;
    // False when the bytes so far already make the request invalid (answered with bad_request).
    virtual bool feed(std::string_view bytes) = 0;
    // Called once the whole body has arrived; false makes the request invalid.
    virtual bool finish() = 0;
};

struct Route {
    std::string method;
    std::string path;
    // Largest body accepted (413 beyond), however it is sent: with a length or chunked.
    std::uint64_t body_limit = 1 << 20;
    // Makes the body's consumer; without one the body is read and dropped.
    std::function<std::unique_ptr<RequestBody>(const HttpRequest&)> body;
    // Answer when the body's consumer refused it.
    std::function<HttpReply()> bad_request;
    std::function<HttpReply(const HttpRequest&, RequestBody*)> handle;
    // Whether the handler may take long (scans, many files): run on the worker pool. Quick ones
    // run on the socket's thread and save two thread hand-overs per request.
    bool blocking = true;
};

struct HttpSettings {
    std::string host = "127.0.0.1";
    int port = 0;
    // Header and body limits are enforced while reading.
    std::size_t header_limit = 16 << 10;
    // Per-stage limits: the whole header once its first byte has come, the whole body, a wait
    // for the next request on a kept-alive connection (and for the first byte of a new one), and
    // each write of the answer.
    std::chrono::milliseconds header_timeout{10'000};
    std::chrono::milliseconds body_timeout{60'000};
    std::chrono::milliseconds idle_timeout{5'000};
    std::chrono::milliseconds write_timeout{30'000};
    // Connections open at once; further ones are closed as soon as they are accepted, so a flood
    // of sockets cannot grow memory without end (each costs a few KiB).
    std::size_t max_connections = 10'000;
    int io_threads = 2;
    int worker_threads = 4;
    // Largest piece of a streamed body held per connection.
    std::size_t transfer_piece = 256 << 10;
    // Sees every answer, the engine's own included, just before its head is written.
    std::function<void(HttpReply&)> finish_reply;
};

// A request as it ended: answered in full, cut short, or closed before an answer.
struct CompletedRequest {
    const HttpRequest& request;  // method and target empty when the header never came whole
    int route = -1;              // index in the route table; -1 when none matched
    unsigned status = 0;
    std::uint64_t body_bytes = 0;                    // body bytes actually sent
    std::uint64_t body_length = 0;                   // body bytes the answer announced
    std::chrono::steady_clock::duration duration{};  // from the request's first byte
    std::string_view note;                           // the reply's log_note
    // The answer ended before its last byte: the client went away or stalled, the source failed,
    // or the server stopped before the transfer was done.
    bool cut() const { return body_bytes < body_length; }
};

class HttpEngine {
  public:
    using Gatekeeper = std::function<std::optional<HttpReply>(const HttpRequest&)>;
    using LogSink = std::function<void(const std::string&)>;
    using Observer = std::function<void(const CompletedRequest&)>;

    // gatekeeper runs first on every request (before the body is read); a reply it returns is
    // the answer. observer hears of every request once, when it has ended (it may run on any
    // socket thread, also while the engine is destroyed); notices gets lines about failed
    // handlers and transfers stopped by their source.
    HttpEngine(HttpSettings settings, std::vector<Route> routes, Gatekeeper gatekeeper,
               Observer observer, LogSink notices);
    HttpEngine(const HttpEngine&) = delete;
    HttpEngine& operator=(const HttpEngine&) = delete;
    ~HttpEngine();

    // Binds the listening socket and returns the port; throws when it cannot.
    int bind();
    // Serves until stop(); bind() first.
    void serve();
    // Safe from any thread, before or during serve().
    void stop();
    // Stops accepting (new connections are refused), lets the requests under way finish, for at
    // most limit, and then stops; connections between requests are closed. From any thread but
    // a socket thread; returns the number of requests still running when it stopped.
    std::size_t drain(std::chrono::milliseconds limit);

    std::size_t open_connections() const;
    // Requests from their first byte until their answer has gone out.
    std::size_t running_requests() const;

    struct Impl;

  private:
    std::shared_ptr<Impl> impl_;
};

// Keeps log lines on one line and readable whatever a client sent.
std::string printable(std::string_view text, std::size_t limit);

}  // namespace patcher::server
