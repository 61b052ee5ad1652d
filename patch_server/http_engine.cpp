/*
 * Serves HTTP/1.1 over Asio and Beast. Each accepted socket becomes a Connection tied to one event
 * loop, and it moves through waiting, header, body and answer by callbacks, returning to the wait
 * when the connection is kept. Handlers marked blocking, blocking sources and blocking releases go
 * to a worker pool, which posts its result back to the connection's loop. Impl holds what the
 * connections share: settings, routes, callbacks, counters and the stop and drain flags. bind()
 * must come before serve(), which blocks until stop() or drain() ends the loops.
 */
#include "patch_server/http_engine.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <future>
#include <thread>

#include "patcher_client/format/ascii.hpp"

namespace patcher::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr std::size_t LOGGED_TARGET_MAX = 300;
// Body bytes handed to a route's consumer per read.
constexpr std::size_t BODY_PIECE = 64 << 10;
// After an answer that leaves request bytes unread, they are read and dropped for a while
// before the socket closes: closing with unread data sends a reset that can destroy the answer
// before the client has read it.
constexpr auto LINGER_TIME = std::chrono::seconds(2);
// Either limit ends the lingering. The byte count is checked after a read, so it can be passed by
// up to one read of 16 KiB.
constexpr std::size_t LINGER_BYTES = 4 << 20;

// Returns -1 for anything but a hex digit, which lets decode() tell a real escape from a stray
// "%".
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Percent-decoding; a "%" not followed by two hex digits stands as it is.
std::string decode(std::string_view text, bool plus_is_space) {
    // Decodes once, left to right: "%2541" gives "%41", not "A". With plus_is_space, "a+b%2B"
    // gives "a b+", because only a literal "+" is turned into a space.
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // Both digits must lie inside the text: for "%41" at i = 0, 2 < 3 holds, while "%4" fails
        // the test and is copied unchanged.
        if (c == '%' && i + 2 < text.size()) {
            const int hi = hex_digit(text[i + 1]);
            const int lo = hex_digit(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(plus_is_space && c == '+' ? ' ' : c);
    }
    return out;
}

}  // namespace

// Replaces control bytes, DEL and spaces by "?"; bytes from 0x80 up pass unchanged. The limit
// counts input bytes and the "..." comes on top: "ab cd ef" with limit 5 gives "ab?cd...".
std::string printable(std::string_view text, std::size_t limit) {
    std::string out;
    for (const char c : text.substr(0, limit)) {
        const auto u = static_cast<unsigned char>(c);
        out.push_back(u < 0x20 || u == 0x7f || c == ' ' ? '?' : c);
    }
    if (text.size() > limit) out += "...";
    return out;
}

std::optional<std::string> HttpRequest::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (format::equals_ignoring_case(key, name)) {
            // An empty first match ends the search, so a later header of the same name is not
            // looked at.
            if (value.empty()) return std::nullopt;
            return value;
        }
    }
    return std::nullopt;
}

// Splits the raw query first and decodes afterwards, so an encoded "%26" or "%3D" inside a value
// does not act as a separator. For "a=1&b=x+y%26z", the name "b" gives "x y&z". A field without
// "=" gives an empty string, the same as an absent one.
std::string HttpRequest::query_param(std::string_view name) const {
    std::string_view rest = query;
    while (!rest.empty()) {
        const std::size_t amp = rest.find('&');
        const std::string_view field = rest.substr(0, amp);
        rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
        const std::size_t eq = field.find('=');
        // When eq is npos, substr takes the whole field as the name.
        if (decode(field.substr(0, eq), true) != name) continue;
        return eq == std::string_view::npos ? std::string() : decode(field.substr(eq + 1), true);
    }
    return {};
}

HttpReply HttpReply::text(unsigned status, std::string body) {
    HttpReply reply;
    reply.status = status;
    reply.body = std::move(body);
    return reply;
}

struct HttpEngine::Impl {
    Impl(HttpSettings s, std::vector<Route> r, Gatekeeper g, Observer o, LogSink n)
        : settings(std::move(s)),
          routes(std::move(r)),
          gatekeeper(std::move(g)),
          observer(std::move(o)),
          notices(std::move(n)),
          contexts(make_contexts(settings.io_threads)),
          acceptor(*contexts[0]),
          accept_retry(*contexts[0]),
          pool(static_cast<std::size_t>(std::max(1, settings.worker_threads))) {
        // The largest limit of the table bounds a Content-Length while the header is parsed,
        // before the route is known. With routes of 1 MiB and 8 MiB this is 8 MiB.
        for (const Route& route : routes) max_body = std::max(max_body, route.body_limit);
    }

    void accept();

    // One event loop per socket thread, each connection on one of them: its handlers never
    // change threads and no loop is shared (a shared one costs a lock and a wake-up per event).
    static std::vector<std::unique_ptr<asio::io_context>> make_contexts(int threads) {
        std::vector<std::unique_ptr<asio::io_context>> made;
        // At least one loop is made even for a count of 0 or less, since the acceptor and its
        // retry timer use contexts[0]. The argument 1 tells Asio that a single thread runs the
        // loop; serve() keeps to that.
        for (int i = 0; i < std::max(1, threads); ++i)
            made.push_back(std::make_unique<asio::io_context>(1));
        return made;
    }

    // Members are initialized in this order: settings must precede contexts, which is sized from
    // it, and contexts must precede the acceptor and timer. The callbacks and counters also stand
    // before contexts because connections destroyed together with a loop still use them.
    HttpSettings settings;
    std::vector<Route> routes;
    Gatekeeper gatekeeper;
    Observer observer;
    LogSink notices;
    std::uint64_t max_body = 0;
    // Set once and never cleared, so a stopped engine cannot serve again.
    std::atomic<bool> stopped{false};
    // Draining: no new connections, no further requests on kept-alive ones.
    std::atomic<bool> draining{false};
    std::atomic<std::size_t> connections{0};
    // Raised and lowered by Connection::set_running(); drain() polls it to see whether requests
    // are still under way.
    std::atomic<std::size_t> running{0};
    // Destroyed in reverse: the pool is joined while the io_context still holds the
    // connections its tasks refer to.
    std::vector<std::unique_ptr<asio::io_context>> contexts;
    std::atomic<std::size_t> next_context{0};
    tcp::acceptor acceptor;
    asio::steady_timer accept_retry;
    asio::thread_pool pool;
};

namespace {

// One client connection, kept alive by the shared_ptr that each pending callback or pool task
// captures. No list owns it: when a callback returns without starting another step, the last
// reference goes and the destructor settles the counters, the held slot and the log line. The
// steps follow one another, so its fields need no lock even when a step runs on the pool.
class Connection : public std::enable_shared_from_this<Connection> {
  public:
    // The constructor runs inside the accept handler, so the new connection is counted before the
    // next one is accepted. The buffer may grow to twice the header limit, 32 KiB for the default
    // 16 KiB.
    Connection(HttpEngine::Impl& engine, tcp::socket socket)
        : engine_(engine),
          settings_(engine.settings),
          stream_(std::move(socket)),
          buffer_(settings_.header_limit * 2) {
        engine_.connections += 1;
        // A peer that has already gone makes this fail; the address then stays empty and the first
        // read reports the failure.
        beast::error_code ec;
        const auto peer = stream_.socket().remote_endpoint(ec);
        if (!ec) remote_ = peer.address().to_string();
        // Without this option a small write could be held back until the client acknowledges
        // earlier data.
        stream_.socket().set_option(tcp::no_delay(true), ec);
    }

    ~Connection() {
        engine_.connections -= 1;
        set_running(false);
        // A dropped answer gives its slot back on the worker pool too (inline once stopping,
        // when the pool may be gone).
        if (reply_.hold && reply_.hold_blocks && !engine_.stopped) {
            asio::post(engine_.pool, [hold = std::move(reply_.hold)]() mutable { hold.reset(); });
        }
        // An answer dropped half way still gets its line, also one the server abandons as it
        // stops.
        if (in_request_ && responding_) write_log();
    }

    void start() { wait_for_request(); }

  private:
    using Clock = std::chrono::steady_clock;

    // A request runs from its first byte until its connection is idle again or closed; draining
    // waits for the running ones.
    void set_running(bool running) {
        // Repeated calls with the same value change nothing, so a pipelined request that starts
        // without an idle phase, or a close after going idle, cannot count twice.
        if (running == running_) return;
        running_ = running;
        if (running) {
            engine_.running += 1;
        } else {
            engine_.running -= 1;
        }
    }

    // Stage 1: the first byte of a request (idle limit).
    void wait_for_request() {
        // Bytes left from the previous read belong to a pipelined request. Waiting for the socket
        // here could stall, as the client may have nothing more to send.
        if (buffer_.size() > 0) return read_header();
        set_running(false);
        stream_.expires_after(settings_.idle_timeout);
        stream_.async_read_some(buffer_.prepare(2048),
                                [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                                    if (ec) return self->close_now();
                                    // prepare() only lends room; without commit() the parser would
                                    // not see the bytes just read.
                                    self->buffer_.commit(n);
                                    self->read_header();
                                });
    }

    // Stage 2: the whole header (header limit and time).
    void read_header() {
        // Resets the per-request state before parsing. The parser is built anew because a Beast
        // parser handles a single message, while buffer_ is kept since it already holds the first
        // bytes.
        set_running(true);
        in_request_ = true;
        responding_ = false;
        start_ = Clock::now();
        bytes_sent_ = 0;
        request_ = HttpRequest{};
        request_.remote = remote_;
        route_ = nullptr;
        body_.reset();
        parser_.emplace();
        parser_->header_limit(static_cast<std::uint32_t>(settings_.header_limit));
        // A Content-Length is checked against the route's own limit once the route is known.
        parser_->body_limit(std::max<std::uint64_t>(engine_.max_body, 1));
        // Starts at the first byte and covers the whole header, so a client sending it byte by
        // byte does not extend its time.
        stream_.expires_after(settings_.header_timeout);
        http::async_read_header(stream_, buffer_, *parser_,
                                [self = shared_from_this()](beast::error_code ec, std::size_t) {
                                    self->on_header(ec);
                                });
    }

    void on_header(beast::error_code ec) {
        // The header did not parse to its end, so fill_request() is skipped and the log sees a
        // request with only the peer address. Where the next request would begin is unknown, hence
        // no keep-alive.
        if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
            keep_alive_ = false;
            return respond(HttpReply::text(431, "Request header too large\n"));
        }
        // The announced length exceeds even the largest route limit. The header fields have been
        // read by then, so the request can still be filled in for the log.
        if (ec == http::error::body_limit) {
            fill_request();
            keep_alive_ = false;
            return respond(HttpReply::text(413, "Request body too large\n"));
        }
        if (ec == beast::error::timeout || ec == http::error::end_of_stream ||
            ec == asio::error::eof || ec == asio::error::connection_reset ||
            ec == asio::error::operation_aborted) {
            in_request_ = false;
            return close_now();
        }
        if (ec) {
            keep_alive_ = false;
            return respond(HttpReply::text(400, "Bad request\n"));
        }
        fill_request();
        keep_alive_ = parser_->get().keep_alive();

        // Runs before route matching and before any body is read. A refusal with an unread body
        // still ends the connection, as answer_done() checks for the remains.
        if (engine_.gatekeeper) {
            if (auto reply = engine_.gatekeeper(request_)) return respond(std::move(*reply));
        }
        // The first match wins, so a specific path must stand before a "/"-ended one that covers
        // it. For "/files/", the path "/files/a" matches as below and "/files/" itself by
        // equality. Comparison uses the decoded path.
        for (const Route& route : engine_.routes) {
            // A route path ending in "/" takes every path below it.
            const bool below = route.path.ends_with('/') &&
                               request_.path.size() > route.path.size() &&
                               request_.path.starts_with(route.path);
            if (route.method == request_.method && (route.path == request_.path || below)) {
                // Points into engine_.routes, which is not changed after construction; write_log()
                // derives the route's index from this pointer.
                route_ = &route;
                break;
            }
        }
        if (route_ == nullptr) return respond(HttpReply::text(404, "Not found\n"));

        const auto length = parser_->content_length();
        // A body sent with a length is refused before any of it is read. A chunked one has no
        // length here, so the limit set on the parser below stops it while it arrives and
        // on_body() answers 413.
        if (length && *length > route_->body_limit) {
            keep_alive_ = false;
            return respond(HttpReply::text(413, "Request body too large\n"));
        }
        parser_->body_limit(route_->body_limit);
        if (route_->body) body_ = route_->body(request_);
        // Requests without a body go straight on; the consumer then gets finish() without any
        // feed().
        if (parser_->is_done()) return body_done();

        body_piece_.resize(BODY_PIECE);
        // One deadline for the whole body, fixed here and reused for every read, so slow pieces do
        // not renew it.
        body_deadline_ = Clock::now() + settings_.body_timeout;
        // The client is waiting for permission to send. It is given after the gatekeeper, route
        // and length checks, so a refused client can spare itself the upload.
        const auto expect = request_.header("Expect");
        if (expect && format::equals_ignoring_case(*expect, "100-continue")) {
            // Static because the buffer must outlive this function until the asynchronous write
            // ends.
            static const std::string CONTINUE = "HTTP/1.1 100 Continue\r\n\r\n";
            stream_.expires_after(settings_.write_timeout);
            asio::async_write(stream_, asio::buffer(CONTINUE),
                              [self = shared_from_this()](beast::error_code ec, std::size_t) {
                                  if (ec) return self->close_now();
                                  self->read_body();
                              });
            return;
        }
        read_body();
    }

    // Copies out of the parser into plain strings. "/a%20b+c?x=1" gives the path "/a b+c" and the
    // query "x=1": "+" is a space only in queries, and the query stays encoded for query_param().
    // Repeated headers remain separate entries, in order.
    void fill_request() {
        const auto& message = parser_->get();
        request_.method = std::string(message.method_string());
        request_.target = std::string(message.target());
        request_.version = message.version();
        const std::string_view target = request_.target;
        const std::size_t question = target.find('?');
        request_.path = decode(target.substr(0, question), false);
        if (question != std::string_view::npos) request_.query = target.substr(question + 1);
        for (const auto& field : message) {
            request_.headers.emplace_back(std::string(field.name_string()),
                                          std::string(field.value()));
        }
    }

    // Stage 3: the body, in pieces handed to the route's consumer (body limit and time).
    void read_body() {
        if (parser_->is_done()) return body_done();
        auto& body = parser_->get().body();
        // The parser moves data and size forward as it fills the buffer, so both are set again
        // before each read.
        body.data = body_piece_.data();
        body.size = body_piece_.size();
        stream_.expires_at(body_deadline_);
        http::async_read_some(
            stream_, buffer_, *parser_,
            [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_body(ec); });
    }

    void on_body(beast::error_code ec) {
        // size now holds the room left: of 65536 bytes with 60000 left, 5536 arrived.
        const std::size_t got = body_piece_.size() - parser_->get().body().size;
        // Beast reports a full buffer as an error; here it only means that the piece is ready and
        // another read follows.
        if (ec == http::error::need_buffer) ec = {};
        // Fed before the other errors are looked at, since bytes may arrive together with one. A
        // refusal by the consumer therefore wins over a 413 from the same read. With no consumer
        // the bytes are dropped.
        if (got > 0 && body_ && !body_->feed(std::string_view(body_piece_.data(), got))) {
            keep_alive_ = false;
            return respond(refused());
        }
        if (ec == http::error::body_limit) {
            keep_alive_ = false;
            return respond(HttpReply::text(413, "Request body too large\n"));
        }
        if (ec == beast::error::timeout) {
            // The stream has closed the socket already: the line is all that is left to write.
            reply_ = HttpReply::text(408, "");
            write_log();
            in_request_ = false;
            return close_now();
        }
        if (ec == http::error::partial_message || ec == asio::error::eof ||
            ec == asio::error::connection_reset) {
            return close_now();
        }
        if (ec) {
            keep_alive_ = false;
            return respond(HttpReply::text(400, "Bad request\n"));
        }
        read_body();
    }

    HttpReply refused() const {
        return route_->bad_request ? route_->bad_request() : HttpReply::text(400, "Bad request\n");
    }

    void body_done() {
        // Frees the 64 KiB piece before the handler runs, which may take long.
        body_piece_ = {};
        // The body has been read to its end here, so a refusal can leave the connection open,
        // unlike one from feed() midway.
        if (body_ && !body_->finish()) return respond(refused());
        // Quick handlers run on the loop itself and hold up its other connections until they
        // return.
        if (!route_->blocking) return respond(run_handler());
        // The handler may scan the folder: it runs on the worker pool, never on a socket thread.
        asio::post(engine_.pool, [self = shared_from_this()] {
            HttpReply reply = self->run_handler();
            // The reply returns to the connection's own loop because the stream may only be used
            // there. The captured self keeps the connection alive between the two threads.
            asio::dispatch(
                self->stream_.get_executor(),
                [self, reply = std::move(reply)]() mutable { self->respond(std::move(reply)); });
        });
    }

    // Turns an exception into a 500; its text goes to the notices and not to the client. The
    // handler gets a null body pointer when its route has no consumer. May run on a pool or a
    // socket thread.
    HttpReply run_handler() {
        try {
            return route_->handle(request_, body_.get());
        } catch (const std::exception& error) {
            log("Request " + printable(request_.target, LOGGED_TARGET_MAX) +
                " failed: " + error.what());
            return HttpReply::text(500, "Internal error\n");
        }
    }

    // Stage 4: the answer. Head and first piece go out in one write.
    void respond(HttpReply reply) {
        responding_ = true;
        reply_ = std::move(reply);
        if (engine_.draining) keep_alive_ = false;
        body_.reset();
        if (settings_.finish_reply) settings_.finish_reply(reply_);
        const std::uint64_t length = reply_.source ? reply_.length : reply_.body.size();
        std::string& head = head_;
        head.clear();
        head += "HTTP/1.1 ";
        head += std::to_string(reply_.status);
        head += ' ';
        head += std::string(http::obsolete_reason(static_cast<http::status>(reply_.status)));
        head += "\r\nContent-Type: " + reply_.content_type;
        // A 304 has no body; a length there would describe the representation (RFC 9110 8.6).
        if (reply_.status != 304) head += "\r\nContent-Length: " + std::to_string(length);
        for (const auto& [name, value] : reply_.headers) head += "\r\n" + name + ": " + value;
        // HTTP/1.1 keeps connections open by default and needs a header only to close; HTTP/1.0 is
        // the other way round and must be told of keep-alive.
        if (!keep_alive_) {
            head += "\r\nConnection: close";
        } else if (parser_ && parser_->get().version() < 11) {
            head += "\r\nConnection: keep-alive";
        }
        head += "\r\n\r\n";
        offset_ = 0;
        if (!reply_.source || length == 0) {
            // The slot is free before the client holds the answer.
            return release_hold([self = shared_from_this()] { self->write_whole(); });
        }
        // Never larger than the body: a 10 KiB answer allocates 10 KiB, not the full
        // transfer_piece.
        piece_.resize(static_cast<std::size_t>(
            std::min<std::uint64_t>(reply_.length, settings_.transfer_piece)));
        next_piece();
    }

    void write_whole() {
        stream_.expires_after(settings_.write_timeout);
        // The buffers only point at head_ and reply_.body, so both stay untouched until the
        // callback.
        const std::array<asio::const_buffer, 2> pieces = {asio::buffer(head_),
                                                          asio::buffer(reply_.body)};
        asio::async_write(stream_, pieces,
                          [self = shared_from_this()](beast::error_code ec, std::size_t) {
                              if (ec) return self->close_now();
                              self->bytes_sent_ = self->reply_.body.size();
                              self->answer_done();
                          });
    }

    // Gives back what the answer holds (a session's slot), then goes on; a release that may wait
    // on the network is made on the worker pool.
    template <class Next>
    void release_hold(Next next) {
        // Without a hold, or with one that releases quickly, next runs at once on this thread.
        if (!reply_.hold || !reply_.hold_blocks) {
            reply_.hold.reset();
            return next();
        }
        // Moving the hold out leaves reply_.hold null, so next can come back through write_piece()
        // without releasing again. The hold is let go before next is queued, which keeps the order
        // the callers rely on.
        asio::post(engine_.pool, [self = shared_from_this(), hold = std::move(reply_.hold),
                                  next = std::move(next)]() mutable {
            hold.reset();
            asio::dispatch(self->stream_.get_executor(), std::move(next));
        });
    }

    void next_piece() {
        // Reads one piece at a time and asks for the next after the write has ended, so a slow
        // client holds a single piece in memory.
        if (reply_.source_blocks) {
            asio::post(engine_.pool, [self = shared_from_this()] {
                const std::size_t n = self->read_piece();
                asio::dispatch(self->stream_.get_executor(), [self, n] { self->write_piece(n); });
            });
        } else {
            write_piece(read_piece());
        }
    }

    // Returns 0 when the promised bytes cannot be produced.
    std::size_t read_piece() {
        // Limits the last piece to what remains. A length of 614400 with pieces of 262144 gives
        // 262144, 262144 and 90112.
        const std::size_t want = static_cast<std::size_t>(
            std::min<std::uint64_t>(piece_.size(), reply_.length - offset_));
        try {
            std::size_t n = 0;
            // A source may return fewer bytes than asked for; the loop goes on until the piece is
            // full or the source reports its end with 0.
            while (n < want) {
                const std::size_t got = reply_.source(offset_ + n, piece_.data() + n, want - n);
                if (got == 0) break;
                n += got;
            }
            if (n < want) throw std::runtime_error("the body ended early");
            return n;
        } catch (const std::exception& error) {
            log("Transfer of " + printable(request_.target, LOGGED_TARGET_MAX) +
                " stopped: " + error.what());
            // 0 can only mean failure, because a piece is requested only while bytes remain to be
            // sent.
            return 0;
        }
    }

    void write_piece(std::size_t n) {
        // No error answer is possible once the head with its length has gone out, so the
        // connection is cut and the client sees a short body. The destructor then writes the log
        // line.
        if (n == 0) return close_now();
        const bool last = offset_ + n == reply_.length;
        // The slot is free by the time the client holds the whole answer, so its next request
        // never finds its own finished session still counted.
        if (last && reply_.hold) {
            // Comes back with the same n once the hold is gone; reply_.hold is then null and the
            // write goes ahead.
            return release_hold([self = shared_from_this(), n] { self->write_piece(n); });
        }
        std::array<asio::const_buffer, 2> pieces = {asio::buffer(head_),
                                                    asio::buffer(piece_.data(), n)};
        stream_.expires_after(settings_.write_timeout);
        asio::async_write(stream_, pieces,
                          [self = shared_from_this(), n, last](beast::error_code ec, std::size_t) {
                              if (ec) return self->close_now();
                              // The head goes out with the first piece only; for later ones it is
                              // an empty buffer.
                              self->head_.clear();
                              self->offset_ += n;
                              // Counts finished writes, so a piece cut off midway is not included
                              // in the logged bytes.
                              self->bytes_sent_ = self->offset_;
                              if (last) return self->answer_done();
                              self->next_piece();
                          });
    }

    void answer_done() {
        // Must precede the resets below, since the line is built from reply_. Clearing in_request_
        // afterwards keeps the destructor from reporting the request again.
        write_log();
        in_request_ = false;
        reply_ = HttpReply{};
        piece_ = {};
        head_ = {};
        // A connection with an unread body cannot be reused: its remaining bytes would be parsed
        // as the next request.
        const bool body_left = parser_ && !parser_->is_done();
        if (keep_alive_ && !body_left && !engine_.stopped && !engine_.draining) {
            parser_.reset();
            return wait_for_request();
        }
        // Unread request bytes would turn the close into a reset: read them away first.
        if (body_left || buffer_.size() > 0 || !parser_ || !parser_->is_header_done()) {
            return linger();
        }
        beast::error_code ec;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
        close_now();
    }

    // Half-closes and reads what the client still sends, for a while, before closing.
    void linger() {
        beast::error_code ec;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
        if (ec) return close_now();
        // Drops buffered bytes to make room for the reads that follow.
        buffer_.consume(buffer_.size());
        // Set once here and not renewed by drain(), so the time covers the lingering as a whole.
        stream_.expires_after(LINGER_TIME);
        drain();
    }

    void drain() {
        // Nothing is committed to the buffer, so each read overwrites the one before and memory
        // does not grow.
        stream_.async_read_some(
            buffer_.prepare(std::min<std::size_t>(buffer_.max_size(), 16 << 10)),
            [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                self->drained_ += n;
                if (ec || self->drained_ > LINGER_BYTES) return self->close_now();
                self->drain();
            });
    }

    // Closing cancels operations still pending; their callbacks then drop the references that keep
    // the connection alive.
    void close_now() {
        beast::error_code ec;
        stream_.socket().close(ec);
    }

    void write_log() {
        // The start time marks the request: a second call for the same one returns here. Before
        // the first request both times are equal, so nothing is reported.
        if (logged_for_ == start_) return;
        logged_for_ = start_;
        if (!engine_.observer) return;
        // Holds a reference to request_ and, in note, a view into reply_; an observer that needs
        // them after its call must copy them.
        CompletedRequest done{request_, -1, 0, 0, 0, {}, {}};
        done.route = route_ == nullptr ? -1 : static_cast<int>(route_ - engine_.routes.data());
        done.status = reply_.status;
        done.body_bytes = bytes_sent_;
        done.body_length = responding_ ? (reply_.source ? reply_.length : reply_.body.size()) : 0;
        done.duration = Clock::now() - start_;
        done.note = reply_.log_note;
        engine_.observer(done);
    }

    void log(const std::string& line) {
        // Called from socket and pool threads alike, so the sink must cope with concurrent calls.
        if (engine_.notices) engine_.notices(line);
    }

    HttpEngine::Impl& engine_;
    // Declared before buffer_, whose size is taken from it during construction.
    const HttpSettings& settings_;
    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    std::string remote_;

    std::optional<http::request_parser<http::buffer_body>> parser_;
    HttpRequest request_;
    const Route* route_ = nullptr;
    std::unique_ptr<RequestBody> body_;
    std::vector<char> body_piece_;
    Clock::time_point body_deadline_;
    bool keep_alive_ = true;

    HttpReply reply_;
    std::string head_;
    std::vector<unsigned char> piece_;
    std::uint64_t offset_ = 0;
    std::uint64_t bytes_sent_ = 0;
    std::size_t drained_ = 0;

    bool in_request_ = false;
    bool responding_ = false;
    bool running_ = false;
    Clock::time_point start_;
    Clock::time_point logged_for_;
};

}  // namespace

void HttpEngine::Impl::accept() {
    // Hands out loops in turn: with two, connections go to 0, 1, 0 and so on. The loop is chosen
    // before the connection arrives, and its socket is created on it.
    asio::io_context& loop = *contexts[next_context++ % contexts.size()];
    acceptor.async_accept(loop.get_executor(), [this](beast::error_code ec, tcp::socket socket) {
        // A closed acceptor ends the chain here; otherwise each accept starts the next one.
        if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
        if (ec) {
            // Out of descriptors (or a similar passing fault): wait a little instead of spinning.
            accept_retry.expires_after(std::chrono::milliseconds(50));
            accept_retry.async_wait([this](beast::error_code wait_ec) {
                if (!wait_ec) accept();
            });
            return;
        }
        // Accepts follow one another and only they add connections, so the limit cannot be overrun
        // by two at once.
        if (connections >= settings.max_connections) {
            beast::error_code ignored;
            socket.close(ignored);
        } else {
            // Started on its own loop's thread, where all its handlers run.
            auto executor = socket.get_executor();
            asio::dispatch(executor, [connection = std::make_shared<Connection>(
                                          *this, std::move(socket))] { connection->start(); });
        }
        accept();
    });
}

HttpEngine::HttpEngine(HttpSettings settings, std::vector<Route> routes, Gatekeeper gatekeeper,
                       Observer observer, LogSink notices)
    : impl_(std::make_shared<Impl>(std::move(settings), std::move(routes), std::move(gatekeeper),
                                   std::move(observer), std::move(notices))) {}

// Expects serve() to have returned. Joining waits for pool tasks already queued, which may still
// use Impl; connections left in the loops are destroyed with it afterwards.
HttpEngine::~HttpEngine() {
    stop();
    impl_->pool.join();
}

int HttpEngine::bind() {
    Impl& s = *impl_;
    tcp::resolver resolver(*s.contexts[0]);
    beast::error_code ec;
    // Only the first address found is used, so a name with several addresses listens on one of
    // them.
    const auto found =
        resolver.resolve(s.settings.host, std::to_string(s.settings.port),
                         tcp::resolver::passive | tcp::resolver::numeric_service, ec);
    const std::string where = s.settings.host + ":" + std::to_string(s.settings.port);
    if (ec || found.empty()) throw std::runtime_error("cannot listen on " + where);
    const tcp::endpoint endpoint = found.begin()->endpoint();
    s.acceptor.open(endpoint.protocol(), ec);
    // Lets a restarted server bind while old connections of the port are still in TIME_WAIT. Each
    // step runs only if the ones before it succeeded, so ec keeps the first failure.
    if (!ec) s.acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) s.acceptor.bind(endpoint, ec);
    // Bursts of patch-day clients must not be dropped before they are accepted.
    if (!ec) s.acceptor.listen(std::max(511, SOMAXCONN), ec);
    if (ec) throw std::runtime_error("cannot listen on " + where + ": " + ec.message());
    // With port 0 the system picks a free port; this returns the one actually bound.
    return s.acceptor.local_endpoint().port();
}

void HttpEngine::serve() {
    Impl& s = *impl_;
    if (s.stopped) return;
    s.accept();
    std::vector<std::thread> threads;
    // Loops without connections yet must keep running until stop().
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> busy;
    for (auto& context : s.contexts) busy.push_back(asio::make_work_guard(*context));
    // Starts at 1 because the calling thread runs loop 0 itself: two loops need one extra thread.
    for (std::size_t i = 1; i < s.contexts.size(); ++i) {
        threads.emplace_back([&s, i] { s.contexts[i]->run(); });
    }
    s.contexts[0]->run();
    for (std::thread& t : threads) t.join();
}

void HttpEngine::stop() {
    // The flag is set before the loops stop, so connections destroyed afterwards do not post to
    // the pool. A stopped loop stays stopped, so a stop() that falls between the check in serve()
    // and run() still takes effect. Pool tasks under way are not interrupted.
    impl_->stopped = true;
    for (auto& context : impl_->contexts) context->stop();
}

std::size_t HttpEngine::drain(std::chrono::milliseconds limit) {
    Impl& s = *impl_;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Only the first caller closes the acceptor; later ones just wait for the running requests.
    if (!s.draining.exchange(true)) {
        // Closed on its own loop; once that has run, the port refuses new connections.
        auto closed = std::make_shared<std::promise<void>>();
        std::future<void> done = closed->get_future();
        asio::post(*s.contexts[0], [&s, closed] {
            beast::error_code ignored;
            s.acceptor.close(ignored);
            // A pending retry would otherwise call accept() on the closed acceptor.
            s.accept_retry.cancel();
            closed->set_value();
        });
        // A stopped engine (or one not serving yet) never runs the task: do not wait for it.
        while (done.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
            if (s.stopped || std::chrono::steady_clock::now() >= deadline) {
                stop();
                return s.running;
            }
        }
    }
    // The time spent closing the acceptor counts towards the same deadline. Idle connections are
    // not in running, so they do not delay the end; stop() cuts them off.
    while (s.running > 0 && !s.stopped && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const std::size_t left = s.running;
    stop();
    return left;
}

std::size_t HttpEngine::open_connections() const {
    return impl_->connections;
}

std::size_t HttpEngine::running_requests() const {
    return impl_->running;
}

}  // namespace patcher::server
