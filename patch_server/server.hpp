// The patch server: publishes one client folder over HTTP.
//
//   GET  /manifest           {"files":[{"path","sha256","size"}...]} of every regular file
//   GET  /file?path=REL      one file
//   GET  /chunk-index/SHA    a chunk index that the manifest names in "chunk_index"
//   GET  /objects/SHA        a file's content by its SHA-256, as the manifest names it in "object"
//   GET  /bundle             zip of every file
//   POST /bundle             zip of the files named in {"files":[...]}
//   GET  /manifest.sig       the signed release document of the manifest (with a signing key)
//   GET  /keys/N.json        key list N of the chain that rotates the trusted keys (N >= 2)
//   POST /release            ends the session named by X-Patcher-Session
//   GET  /healthz            200 while it can serve (Redis answering, with --redis), else 503
//   GET  /metrics            counters for Prometheus: behind the token, or on metrics_listen
//
// Files and bundles honour a single Range. With a token configured, every request but /healthz
// must carry it in X-Patcher-Token. /manifest, /file, /objects, /chunk-index and /bundle pass
// through the session gate. Objects and chunk indexes are immutable (their names are digests);
// the manifest carries a strong ETag and answers If-None-Match with 304. Every answer that
// carries a session or queue header, and every error answer, is marked for no cache to keep;
// so are /healthz and /metrics, which describe this moment.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "patch_server/catalog.hpp"
#include "patch_server/redis_gate.hpp"
#include "patch_server/release_signing.hpp"
#include "patch_server/session_gate.hpp"
#include "patch_server/static_export.hpp"

namespace patcher::server {

struct HttpReply;

inline constexpr int DEFAULT_PORT = 56565;

// Marks an answer that carries a session or queue header, and every error answer, with
// "Cache-Control: private, no-store" (replacing any other), so that no shared cache keeps or
// hands on what belongs to one client. patch-server applies it to every answer it sends.
void mark_personal_answers(HttpReply& reply);

// One line without a trailing newline.
using LineSink = std::function<void(const std::string&)>;

struct ServerConfig {
    std::filesystem::path root;
    std::string host = "127.0.0.1";
    int port = DEFAULT_PORT;  // 0: any free port
    std::optional<std::string> token;
    std::size_t max_sessions = 0;  // 0: no limit
    std::chrono::seconds idle_timeout{30};
    bool bundles = true;
    // Manifest entries name their objects ("object": "objects/<sha256>"), and the manifest,
    // objects and chunk indexes are answered without a session, so that a cache may keep them
    // and hand them to every client. Off: those answers hand out sessions as every other does.
    bool objects = false;
    Compression compression = Compression::store;
    // Files from this size up get a chunk index (delta downloads); 0: none do. Off unless asked
    // for: a client of the plain protocol then sees exactly the answers it always saw.
    std::uint64_t chunk_index_min_size = 0;
    // Write the static layout here and exit instead of serving.
    std::optional<std::filesystem::path> export_dir;
    // Sign every manifest published (at each scan that changes it, and again once half of the
    // document's lifetime has passed) with this private key, the release version kept in
    // release_state (release.state in the key's folder when absent); documents expire after
    // release_lifetime.
    std::optional<std::filesystem::path> signing_key;
    std::optional<std::filesystem::path> release_state;
    std::chrono::seconds release_lifetime{30 * 24 * 3600};
    // The folder of key lists ("<n>.json" from 2 on) served at /keys/<n>.json, read again on
    // reload(). The signing key must be in its newest list.
    std::optional<std::filesystem::path> key_lists;
    // One line per request; to access_log_file, or standard output, when absent.
    LineSink access_log;
    std::optional<std::filesystem::path> access_log_file;
    // Files left out of the manifest, failed handlers, transfers stopped by a changed file;
    // stderr when absent.
    LineSink warnings;
    // A listener of its own for GET /metrics and /healthz, without the token. Without it
    // /metrics is served only behind the token (never open to anyone).
    std::optional<ListenAddress> metrics_listen;
    // How long stopping waits for the transfers under way.
    std::chrono::seconds drain_time{30};
    // Limits of the HTTP layer: the whole header once it has begun, the whole body, and a
    // connection's wait for its next request.
    std::chrono::milliseconds header_timeout{10'000};
    std::chrono::milliseconds body_timeout{60'000};
    std::chrono::milliseconds keep_alive_timeout{5'000};
    // Connections open at once; more are closed on arrival.
    std::size_t max_connections = 10'000;
    // Keep the session gate in this Redis, shared with every process given the same one.
    std::optional<RedisTarget> redis;
    // How long a killed process's running requests hold their slots in Redis.
    std::chrono::milliseconds redis_active_lease{4000};
    // Time for the session gate; steady_clock when absent.
    std::function<GateClock::time_point()> clock;
};

class PatchServer {
  public:
    // Opens and scans the folder; throws when it cannot be opened.
    explicit PatchServer(ServerConfig config);
    PatchServer(const PatchServer&) = delete;
    PatchServer& operator=(const PatchServer&) = delete;
    ~PatchServer();

    // Binds the listening sockets and returns the port; throws when it cannot.
    int bind();
    // The metrics listener's port after bind(); 0 without one.
    int metrics_port() const;
    // Serves until stop() is called (or a drain ends); bind() first.
    void serve();
    // Safe from any thread.
    void stop();
    // Stops accepting, lets the requests under way finish for at most limit, then stops. From
    // any thread but the server's own; returns how many requests it had to cut.
    std::size_t drain(std::chrono::milliseconds limit);
    // Scans the folder now and reopens the access log file; returns a line that says what was
    // done (and what failed: the old log file is then kept).
    std::string reload();

    // The catalog as last scanned.
    std::shared_ptr<const Catalog> catalog() const;
    GateCounts gate_counts();

  private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace patcher::server
