// In-process loopback HTTP servers for tests.
//
// ScriptedServer: a small raw-socket HTTP/1.1 server on 127.0.0.1 (ephemeral port). Every
// connection carries one request and one reply, then closes. Replies come from a FIFO of
// ScriptedReply values or from a handler, and can misbehave in ways a real server library will
// not: any reason phrase, no Content-Length, a connection closed before the status line or in the
// middle of the body, raw bytes. Every request received is recorded (thread-safe).
//
// FakePatchServer: the patch server's endpoints on top of ScriptedServer, serving a client folder
// given as a map relpath -> bytes: GET /manifest, GET <prefix>/file?path=, GET /bundle,
// POST /bundle {"files": [...]}, POST /release, with Range, token, busy answers, session tickets,
// per-endpoint overrides and dropped connections under test control.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace patcher::test {

using TestHeaders = std::vector<std::pair<std::string, std::string>>;

// Case-insensitive lookup of a header; the first occurrence wins.
std::optional<std::string> find_test_header(const TestHeaders& headers, std::string_view name);

struct RecordedRequest {
    std::string method;
    std::string target;   // as sent: "/file?path=a%2Fb"
    std::string path;     // target before '?'
    std::string query;    // target after '?', "" when none
    std::string version;  // "HTTP/1.1"
    TestHeaders headers;  // in the order received, values without surrounding blanks
    std::string body;

    std::optional<std::string> header(std::string_view name) const {
        return find_test_header(headers, name);
    }
    // How many times a header of that name (case-insensitive) was sent.
    std::size_t header_count(std::string_view name) const;
};

struct ScriptedReply {
    int status = 200;
    std::string reason = "OK";
    TestHeaders headers;  // sent as given; "Connection: close" is always added
    std::string body;
    std::size_t repeat = 1;      // the body is sent this many times (large bodies, benchmarks)
    bool content_length = true;  // add "Content-Length" for body * repeat
    bool close_before_status = false;        // read the request, close without a byte
    std::optional<std::size_t> close_after;  // close after this many body bytes
    bool reset = false;                      // close_after ends with a reset (RST), not a FIN
    std::optional<std::size_t> hang_after;   // send this many body bytes, then stay silent
    std::optional<std::string> raw;          // send exactly these bytes, then close
    std::chrono::milliseconds delay{0};      // wait this long before answering
    // Paced body: pace_bytes at a time, each after pace_interval (a slow line, a drip).
    std::size_t pace_bytes = 0;
    std::chrono::milliseconds pace_interval{0};

    static ScriptedReply ok(std::string body, TestHeaders headers = {});
    static ScriptedReply status_only(int status, std::string reason, TestHeaders headers = {});
};

class ScriptedServer {
  public:
    using Handler = std::function<ScriptedReply(const RecordedRequest&)>;

    ScriptedServer();  // listening on 127.0.0.1, port chosen by the system
    ScriptedServer(const ScriptedServer&) = delete;
    ScriptedServer& operator=(const ScriptedServer&) = delete;
    ~ScriptedServer();  // closes every connection and joins every thread

    int port() const { return port_; }
    // "http://127.0.0.1:<port>" followed by path_and_query.
    std::string url(std::string_view path_and_query = "") const;

    // Replies are taken in order, one per request; with the queue empty the handler answers,
    // and without a handler the reply is 500 "No Scripted Reply".
    void enqueue(ScriptedReply reply);
    void set_handler(Handler handler);

    std::vector<RecordedRequest> requests() const;
    std::size_t request_count() const;
    void clear_requests();

  private:
    struct Connection;
    void accept_loop();
    void serve(int fd);
    ScriptedReply next_reply(const RecordedRequest& request);
    bool wait_silent(int fd, std::chrono::milliseconds limit);
    void reap_finished();

    int listen_fd_ = -1;
    int port_ = 0;
    mutable std::mutex mutex_;
    bool stopping_ = false;
    std::deque<ScriptedReply> queue_;
    Handler handler_;
    std::vector<RecordedRequest> requests_;
    std::vector<std::unique_ptr<Connection>> connections_;
    std::unique_ptr<Connection> acceptor_;
};

// A unusable port: nothing listens there (bound once, then released), so connecting is refused.
int refused_port();

// Lowercase hex SHA-256 of data.
std::string sha256_hex(std::string_view data);

// Decodes an application/x-www-form-urlencoded value ("+" is a space, %XX a byte).
std::string form_decode(std::string_view text);

enum class ZipCompression { store, deflate };

struct ZipMember {
    std::string name;  // a name ending with "/" is a folder entry
    std::string data;
};

// A zip archive in memory written by libarchive; names are stored as UTF-8 (bit 11 set when a
// name is not ASCII). Entries carry a fixed date, so the same members give the same bytes.
std::string make_zip(const std::vector<ZipMember>& members,
                     ZipCompression compression = ZipCompression::store);

// {"files": [{"path": ..., "sha256": ...}, ...]} for the files, in map order.
std::string make_manifest(const std::map<std::string, std::string>& files);

class FakePatchServer {
  public:
    // How the server treats "Range: bytes=N-" on file, bundle and manifest answers.
    enum class RangeMode {
        honour,  // 206 with the rest; 416 when N is at or beyond the end
        ignore,  // 200 with the whole body
        refuse,  // 416 to every ranged request
    };

    // A 429/503 answer served before the real one, oldest first.
    struct Busy {
        int status = 503;
        std::optional<std::string> queue_token = std::nullopt;
        std::optional<std::string> position = std::nullopt;
        std::optional<std::string> retry_after = std::nullopt;
        std::optional<std::string> session = std::nullopt;
        std::string path = {};  // only requests to this path take it; "" takes any request
    };

    explicit FakePatchServer(std::map<std::string, std::string> files = {});
    // FakePatchServer server({{"a.txt", "alpha"}}) without ambiguity.
    FakePatchServer(std::initializer_list<std::pair<const std::string, std::string>> files)
        : FakePatchServer(std::map<std::string, std::string>(files)) {}

    // "http://127.0.0.1:<port>" followed by path.
    std::string url(std::string_view path = "") const { return server_.url(path); }
    int port() const { return server_.port(); }

    void set_files(std::map<std::string, std::string> files);
    // Publishes these files once the next manifest has been served: a release that lands
    // between a run's manifest and its downloads.
    void publish_after_next_manifest(std::map<std::string, std::string> files);
    // Replaces the manifest built from the files (nullopt: build it again).
    void set_manifest_body(std::optional<std::string> body);
    // Answers /manifest as patch-server does: with ETag "<SHA-256 of the text>", 304 when
    // If-None-Match holds it, and gzip when the request accepts it (off by default).
    void set_manifest_validators(bool on);
    // Replaces every bundle answer's zip with these bytes (nullopt: build zips again).
    void set_bundle_body(std::optional<std::string> body);
    void set_bundle_compression(ZipCompression compression);
    // With a token, every request without that X-Patcher-Token gets 401 "Unauthorized".
    void set_required_token(std::optional<std::string> token);
    void set_range_mode(RangeMode mode);
    // Sent as X-Patcher-Session on every 2xx answer.
    void set_session_ticket(std::optional<std::string> ticket);
    void queue_busy(Busy busy);
    // Every request to path (the target before '?') gets this reply instead.
    void override_reply(std::string path, ScriptedReply reply);
    void clear_override(const std::string& path);
    // The next `times` answers to path close the connection after body_bytes bytes of body
    // (the Content-Length still announces the whole body); with reset, as a crashed peer would.
    void drop_after(std::string path, std::size_t body_bytes, int times = 1, bool reset = false);
    // Answers to path send their body `bytes` at a time, each after `interval` (a slow line);
    // 0 bytes: at full speed again.
    void pace(std::string path, std::size_t bytes, std::chrono::milliseconds interval);

    std::vector<RecordedRequest> requests() const { return server_.requests(); }
    // Requests whose path (before '?') equals path.
    std::vector<RecordedRequest> requests_to(std::string_view path) const;
    void clear_requests() { server_.clear_requests(); }

  private:
    ScriptedReply answer(const RecordedRequest& request);
    ScriptedReply endpoint(const RecordedRequest& request);
    std::string bundle_of(const std::vector<std::string>& paths) const;

    mutable std::mutex mutex_;
    std::map<std::string, std::string> files_;
    std::optional<std::string> manifest_body_;
    bool manifest_validators_ = false;
    std::optional<std::map<std::string, std::string>> next_release_;
    std::optional<std::string> bundle_body_;
    ZipCompression compression_ = ZipCompression::store;
    std::optional<std::string> token_;
    RangeMode range_mode_ = RangeMode::honour;
    std::optional<std::string> ticket_;
    std::deque<Busy> busy_;
    std::map<std::string, ScriptedReply> overrides_;
    struct Drop {
        std::size_t body_bytes;
        int times;
        bool reset;
    };
    std::map<std::string, Drop> drops_;
    std::map<std::string, std::pair<std::size_t, std::chrono::milliseconds>> paces_;
    ScriptedServer server_;  // last: stops before the state above goes away
};

}  // namespace patcher::test
