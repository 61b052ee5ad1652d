// HTTP/1.1 client over libcurl: prepared requests, streamed responses, redirects followed.
#pragma once

#include <cstddef>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "patcher_client/engine/cancellation.hpp"
#include "patcher_client/engine/errors.hpp"

namespace patcher::engine {

class RateLimit;

// Time limits of one request: connecting (resolve, TCP and TLS), and silence while the request
// goes out or the answer comes in. A request marked slow_answer (a bundle the server may build
// before it replies) waits up to slow_answer_seconds for its status line. A body that brings
// less than low_speed_bytes_per_second over the last low_speed_seconds spent waiting for it is
// a stall too (a server that drips a byte now and then is never silent); time the reader spends
// elsewhere (writing, hashing, waiting for the run's bandwidth cap) does not count.
struct HttpLimits {
    double connect_seconds = 30;
    double stall_seconds = 60;
    double slow_answer_seconds = 600;
    double low_speed_bytes_per_second = 1024;
    double low_speed_seconds = 60;
};

// What the network layer takes from its surroundings instead of fixing it itself: the time
// limits of each request and the certificates TLS servers are verified against. The defaults
// are the real ones; tests pass shorter limits and an authority of their own.
struct NetworkSettings {
    HttpLimits limits{};
    std::string ca_file{};  // a PEM file; empty: the system's certificates
};

// Connections kept open between the requests that share this pool, so that each does not
// open its own (the requests of one delta download). A request without a pool asks the server
// to close the connection after the reply, as every request of the plain protocol does. A
// connection serves one request at a time; a reply left before its end closes its connection.
class ConnectionPool {
  public:
    ConnectionPool();
    ~ConnectionPool();
    ConnectionPool(const ConnectionPool&) = delete;
    ConnectionPool& operator=(const ConnectionPool&) = delete;

    struct Impl;
    Impl& impl() { return *impl_; }

  private:
    std::unique_ptr<Impl> impl_;
};

struct PreparedRequest {
    std::string url;
    std::string method = "GET";
    HttpHeaders headers;
    // Present for requests with a body; Content-Length is always sent with it.
    std::optional<std::string> body;
    // The server may take long to build the answer (a bundle): the wait for its status line
    // gets the longer limit (HttpLimits::slow_answer_seconds).
    bool slow_answer = false;
    // Absent: "Connection: close", a connection of its own.
    std::shared_ptr<ConnectionPool> connections = nullptr;
    // Checked about ten times a second while the request waits for the network: a stop
    // request ends it (and a body being read) with Cancelled.
    const Cancellation* cancel = nullptr;
    // Ask for a gzip body ("Accept-Encoding: gzip") and read it decoded; otherwise every request
    // asks for "identity". A server that sends the body as it is changes nothing.
    bool accept_gzip = false;
    // The run's bandwidth cap, which every body it receives draws on (rate_limit.hpp); none:
    // as fast as the network goes.
    RateLimit* rate_limit = nullptr;
    NetworkSettings network{};
};

// A plain URL stands for a GET without extra headers.
using Request = std::variant<std::string, PreparedRequest>;

PreparedRequest to_prepared(const Request& request);

// An answer whose status line and headers have arrived; the body is read in pieces.
// Move-only; closing (or destroying) it ends the transfer.
class HttpResponse {
  public:
    HttpResponse();
    HttpResponse(HttpResponse&&) noexcept;
    HttpResponse& operator=(HttpResponse&&) noexcept;
    ~HttpResponse();

    int status() const;
    // Reason phrase of the final status line ("" when the server sent none).
    const std::string& reason() const;
    const HttpHeaders& headers() const;
    std::optional<std::string> header(std::string_view name) const;

    // Reads up to size bytes of the body; 0 means the body has ended. A connection that breaks
    // while the body is read (reset, closed before the announced length), one that stays silent
    // for the stall limit and one slower than the low-speed limit throw a transient NetworkError:
    // worth another attempt that asks for the rest. Other failures in the body throw PatchError.
    std::size_t read(char* buffer, std::size_t size);
    // The whole body. One longer than limit bytes throws ReplyTooLarge as soon as it passes the
    // limit (at once when its Content-Length says so), so a server that never stops sending
    // cannot exhaust memory.
    std::string read_all(std::size_t limit = std::numeric_limits<std::size_t>::max());
    void close();

    struct Impl;
    explicit HttpResponse(std::unique_ptr<Impl> impl);

  private:
    std::unique_ptr<Impl> impl_;
};

// Sends the request and returns once the final answer's status line and headers are in.
// Statuses outside 200-299 throw NetworkError carrying status, reason and headers; failures to
// resolve, connect, send or negotiate TLS throw NetworkError too, and so does silence for the
// stall limit (transient). A certificate that does not verify, a TLS handshake that fails and a
// redirect from https to another scheme are not transient. A connection that drops after the
// request was sent (before the status line) throws PatchError.
HttpResponse http_open(const PreparedRequest& request);

// RFC 3986 section 5 resolution of an absolute-path reference such as "/manifest".
std::string resolve_reference(const std::string& base_url, std::string_view absolute_path);

// "application/x-www-form-urlencoded" encoding of one value: unreserved bytes stay, space
// becomes "+", everything else "%XX" with uppercase hex.
std::string form_encode(std::string_view value);

}  // namespace patcher::engine
