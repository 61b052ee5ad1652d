// The patch server: publishes one client folder over HTTP.
//
//   GET  /manifest           {"files":[{"path","sha256","size"}...]} of every regular file
//   GET  /file?path=REL      one file
//   GET  /chunk-index/SHA    a chunk index that the manifest names in "chunk_index"
//   GET  /objects/SHA        a file's content by its SHA-256, as the manifest names it in "object"
//   GET  /bundle             zip of every file
//   POST /bundle             zip of the files named in {"files":[...]}
//   POST /release            ends the session named by X-Patcher-Session
//
// Files and bundles honour a single Range. With a token configured, every request must carry
// it in X-Patcher-Token. /manifest, /file, /objects, /chunk-index and /bundle pass through the
// session gate. Objects and chunk indexes are immutable (their names are digests); the manifest
// carries a strong ETag and answers If-None-Match with 304. Every answer that carries a session
// or queue header, and every error answer, is marked for no cache to keep.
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
#include "patch_server/session_gate.hpp"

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
    // One line per request (and notices about dropped transfers); stdout when absent.
    LineSink access_log;
    // Files left out of the manifest; stderr when absent.
    LineSink warnings;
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

    // Binds the listening socket and returns the port; throws when it cannot.
    int bind();
    // Serves until stop() is called; bind() first.
    void serve();
    // Safe from any thread.
    void stop();

    // The catalog as last scanned.
    std::shared_ptr<const Catalog> catalog() const;
    GateCounts gate_counts();

  private:
    struct State;
    std::unique_ptr<State> state_;
};

// Parses the command line as main() receives it (argv[0] is the program name). Returns nothing and
// fills message when the program should exit instead: status 0 for --help, 2 for a wrong command
// line.
struct ParsedCommandLine {
    std::optional<ServerConfig> config;
    int exit_status = 0;
    std::string message;
};
ParsedCommandLine parse_command_line(int argc, const char* const argv[]);

}  // namespace patcher::server
