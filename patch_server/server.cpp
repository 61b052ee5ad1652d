#include "patch_server/server.hpp"

#include <httplib.h>
#include <openssl/crypto.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include "patch_server/bundle_zip.hpp"
#include "patch_server/byte_range.hpp"
#include "patch_server/static_export.hpp"
#include "patcher_client/engine/sha256.hpp"

namespace patcher::server {

namespace {

// Pieces small enough to stay in the CPU cache between the file read and the socket write
// (measured: 256 KiB served loopback bundles faster than 64 KiB or 1 MiB).
constexpr std::size_t TRANSFER_PIECE = 256 << 10;
// Bundle requests list paths; a whole client's list is a few hundred KiB.
constexpr std::size_t MAX_REQUEST_BODY = 64u << 20;
constexpr std::size_t LOGGED_TARGET_MAX = 300;

// Reads bytes of a representation at any offset; returns 0 only at its end.
using ByteSource =
    std::function<std::size_t(std::uint64_t offset, unsigned char* out, std::size_t capacity)>;

std::optional<std::string> header_of(const httplib::Request& req, const char* name) {
    if (!req.has_header(name)) return std::nullopt;
    std::string value = req.get_header_value(name);
    if (value.empty()) return std::nullopt;
    return value;
}

// Keeps log lines on one line and readable whatever a client sent.
std::string printable(std::string_view text, std::size_t limit) {
    std::string out;
    for (const char c : text.substr(0, limit)) {
        const auto u = static_cast<unsigned char>(c);
        out.push_back(u < 0x20 || u == 0x7f || c == ' ' ? '?' : c);
    }
    if (text.size() > limit) out += "...";
    return out;
}

// The body of a multipart/byteranges answer over source.
ByteSource multipart_source(ByteSource source, std::shared_ptr<const MultipartLayout> layout) {
    return [source = std::move(source), layout = std::move(layout)](
               std::uint64_t offset, unsigned char* out, std::size_t capacity) -> std::size_t {
        std::uint64_t at = 0;
        for (const MultipartPiece& piece : layout->pieces) {
            const std::uint64_t size = piece.length > 0 ? piece.length : piece.text.size();
            if (offset < at + size) {
                const std::uint64_t inside = offset - at;
                const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(capacity, size - inside));
                if (piece.length > 0) return source(piece.first + inside, out, n);
                std::memcpy(out, piece.text.data() + inside, n);
                return n;
            }
            at += size;
        }
        return 0;
    };
}

// Serves one regular file from an open descriptor; the file must stay the file it was.
ByteSource file_source(std::shared_ptr<FileHandle> file, FileIdentity identity, std::string name) {
    return [file = std::move(file), identity, name = std::move(name)](
               std::uint64_t offset, unsigned char* out, std::size_t capacity) -> std::size_t {
        if (offset >= identity.size || capacity == 0) return 0;
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(capacity, identity.size - offset));
        std::size_t done = 0;
        while (done < want) {
            const ssize_t got =
                ::pread(file->get(), out + done, want - done, static_cast<off_t>(offset + done));
            if (got < 0) {
                if (errno == EINTR) continue;
                throw std::system_error(errno, std::generic_category(), "read " + name);
            }
            if (got == 0) throw BundleSourceChanged("file ended early: " + name);
            done += static_cast<std::size_t>(got);
        }
        if (offset + done == identity.size && identity_of(file->get()) != identity) {
            throw BundleSourceChanged("file changed while it was served: " + name);
        }
        return done;
    };
}

}  // namespace

struct PatchServer::State {
    // What one request did, for its access-log line.
    struct Ledger {
        std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
        std::atomic<std::uint64_t> bytes{0};
    };

    // A slot held by a request; given back as the last bytes of the answer go out, or when the
    // answer is dropped.
    struct Lease {
        State* state;
        std::string session;
        bool succeeded = false;
        std::atomic<bool> ended{false};
        void end() {
            if (!ended.exchange(true)) state->gate.finish(session, succeeded, state->now());
        }
        ~Lease() { end(); }
    };

    explicit State(ServerConfig c)
        : config(std::move(c)),
          catalog(config.root, config.compression, config.warnings, config.chunk_index_min_size),
          gate(GateSettings{config.max_sessions, config.idle_timeout}) {
        if (config.token) token_digest = engine::Sha256::of(*config.token);
        catalog.rescan();
    }

    GateClock::time_point now() const { return config.clock ? config.clock() : GateClock::now(); }

    void log(const std::string& line) {
        std::lock_guard lock(log_mutex);
        config.access_log(line);
    }

    bool token_matches(const httplib::Request& req) const {
        if (!token_digest) return true;
        const auto given = header_of(req, "X-Patcher-Token");
        if (!given) return false;
        // Compare digests of equal length in constant time: neither the token's content nor its
        // length leaks through the timing.
        const std::string digest = engine::Sha256::of(*given);
        return CRYPTO_memcmp(digest.data(), token_digest->data(), digest.size()) == 0;
    }

    std::shared_ptr<Ledger> ledger_of(const httplib::Request& req) {
        std::lock_guard lock(ledger_mutex);
        const auto it = ledgers.find(&req);
        return it == ledgers.end() ? nullptr : it->second;
    }

    // Admits the request or fills res with the busy answer and returns nullptr.
    std::shared_ptr<Lease> admit(const httplib::Request& req, httplib::Response& res) {
        const bool keep = req.get_header_value("X-Patcher-Keep-Session") == "1";
        const Admission a = gate.admit(header_of(req, "X-Patcher-Session"),
                                       header_of(req, "X-Patcher-Queue-Token"), keep, now());
        if (a.admitted) {
            auto lease = std::make_shared<Lease>();
            lease->state = this;
            lease->session = a.session;
            return lease;
        }
        res.status = 503;
        res.set_header("X-Patcher-Queue-Token", a.queue_token);
        res.set_header("X-Patcher-Queue-Position", std::to_string(a.position));
        res.set_header("Retry-After", std::to_string(a.retry_after));
        res.set_content("Server busy\n", "text/plain");
        return nullptr;
    }

    // Answers with total bytes from source: whole, one range (206) or 416.
    void send(const httplib::Request& req, httplib::Response& res, std::uint64_t total,
              const char* content_type, ByteSource source, const std::shared_ptr<Lease>& lease) {
        res.set_header("Accept-Ranges", "bytes");
        // Several ranges (delta downloads) come back as one multipart answer.
        if (const auto parts = resolve_multiple_ranges(header_of(req, "Range"), total); !parts.empty()) {
            auto layout = std::make_shared<const MultipartLayout>(multipart_layout(parts, total, content_type));
            const std::string type = layout->content_type;
            const std::uint64_t size = layout->size;
            res.status = 206;
            send_body(req, res, size, type.c_str(), multipart_source(std::move(source), std::move(layout)), lease);
            return;
        }
        const RangeDecision range = resolve_range(header_of(req, "Range"), total);
        if (range.kind == RangeDecision::unsatisfiable) {
            res.status = 416;
            res.set_header("Content-Range", content_range(range, total));
            return;
        }
        std::uint64_t base = 0;
        std::uint64_t length = total;
        if (range.kind == RangeDecision::partial) {
            res.status = 206;
            res.set_header("Content-Range", content_range(range, total));
            base = range.first;
            length = range.length;
        } else {
            res.status = 200;
        }
        send_body(req, res, length, content_type,
                  [source = std::move(source), base](std::uint64_t offset, unsigned char* out, std::size_t capacity) {
                      return source(base + offset, out, capacity);
                  },
                  lease);
    }

    // Streams length bytes of source (from its offset 0) as the answer's body; status is set.
    void send_body(const httplib::Request& req, httplib::Response& res, std::uint64_t length,
                   const char* content_type, ByteSource source, const std::shared_ptr<Lease>& lease) {
        lease->succeeded = true;
        res.set_header("X-Patcher-Session", lease->session);
        if (length == 0) {
            res.set_content(std::string(), content_type);
            return;
        }
        auto buffer = std::make_shared<std::vector<unsigned char>>(
            static_cast<std::size_t>(std::min<std::uint64_t>(length, TRANSFER_PIECE)));
        auto ledger = ledger_of(req);
        std::string target = printable(req.target, LOGGED_TARGET_MAX);
        res.set_content_provider(
            static_cast<std::size_t>(length), content_type,
            [this, source = std::move(source), length, buffer, ledger, lease, target](
                std::size_t offset, std::size_t wanted, httplib::DataSink& sink) {
                try {
                    const std::size_t n =
                        source(offset, buffer->data(), std::min(wanted, buffer->size()));
                    if (n == 0) return false;
                    // The slot is free by the time the client holds the whole answer, so its
                    // next request never finds its own finished session still counted.
                    if (offset + n == length) lease->end();
                    if (!sink.write(reinterpret_cast<const char*>(buffer->data()), n)) return false;
                    if (ledger) ledger->bytes += n;
                    return true;
                } catch (const std::exception& error) {
                    // The promised bytes can no longer be produced: drop the connection so the
                    // client sees a broken transfer, never wrong bytes.
                    log("Transfer of " + target + " stopped: " + error.what());
                    return false;
                }
            });
    }

    void handle_manifest(const httplib::Request& req, httplib::Response& res) {
        const auto lease = admit(req, res);
        if (!lease) return;
        const std::shared_ptr<const std::string> body = current_manifest();
        send(
            req, res, body->size(), "application/json",
            [body](std::uint64_t offset, unsigned char* out, std::size_t capacity) -> std::size_t {
                if (offset >= body->size()) return 0;
                const std::size_t n = std::min<std::size_t>(capacity, body->size() - offset);
                std::memcpy(out, body->data() + offset, n);
                return n;
            },
            lease);
    }

    std::shared_ptr<const std::string> current_manifest() {
        std::shared_ptr<const Catalog> scanned = catalog.rescan();
        std::lock_guard lock(manifest_mutex);
        if (manifest_source != scanned) {
            manifest_body = std::make_shared<const std::string>(catalog_manifest_json(*scanned));
            manifest_source = std::move(scanned);
        }
        return manifest_body;
    }

    void handle_file(const httplib::Request& req, httplib::Response& res) {
        const std::string path = req.get_param_value("path");
        if (!is_servable_relative_path(path)) {
            res.status = 404;
            res.set_content("No such file\n", "text/plain");
            return;
        }
        const auto lease = admit(req, res);
        if (!lease) return;
        auto file = std::make_shared<FileHandle>(open_below(catalog.root_fd(), path));
        if (!*file) {
            res.status = 404;
            res.set_content("No such file\n", "text/plain");
            return;
        }
        const FileIdentity identity = identity_of(file->get());
        send(req, res, identity.size, "application/octet-stream",
             file_source(std::move(file), identity, path), lease);
    }

    // GET /chunk-index/<sha256 of the index>, as the manifest advertises it.
    void handle_chunk_index(const httplib::Request& req, httplib::Response& res, const std::string& digest) {
        const auto lease = admit(req, res);
        if (!lease) return;
        const CatalogEntry* entry = catalog.current()->find_chunk_index(digest);
        if (entry == nullptr) {
            res.status = 404;
            res.set_content("No such chunk index\n", "text/plain");
            return;
        }
        const std::shared_ptr<const std::string> body = entry->chunk_index;
        send(
            req, res, body->size(), "application/octet-stream",
            [body](std::uint64_t offset, unsigned char* out, std::size_t capacity) -> std::size_t {
                if (offset >= body->size()) return 0;
                const std::size_t n = std::min<std::size_t>(capacity, body->size() - offset);
                std::memcpy(out, body->data() + offset, n);
                return n;
            },
            lease);
    }

    void handle_bundle(const httplib::Request& req, httplib::Response& res, bool whole) {
        if (!config.bundles) {
            res.status = 404;
            res.set_content("Bundles are not offered\n", "text/plain");
            return;
        }
        std::vector<std::string> asked;
        if (!whole && !read_bundle_request(req.body, asked)) {
            res.status = 400;
            res.set_content("Expected {\"files\": [paths...]}\n", "text/plain");
            return;
        }
        const auto lease = admit(req, res);
        if (!lease) return;
        const std::shared_ptr<const Catalog> scanned = catalog.rescan();
        std::vector<const CatalogEntry*> files;
        if (whole) {
            for (const CatalogEntry& e : scanned->entries) files.push_back(&e);
        } else {
            // Request order, each file once; paths that are not listed are left out.
            std::set<std::string_view> seen;
            for (const std::string& path : asked) {
                const CatalogEntry* e = scanned->find(path);
                if (e != nullptr && seen.insert(e->path).second) files.push_back(e);
            }
        }
        auto layout = std::make_shared<const BundleLayout>(plan_bundle(files, config.compression));
        auto reader = std::make_shared<BundleReader>(layout, catalog.root_fd());
        send(
            req, res, layout->total_size, "application/zip",
            [reader](std::uint64_t offset, unsigned char* out, std::size_t capacity) {
                return reader->read(offset, out, capacity);
            },
            lease);
    }

    static bool read_bundle_request(const std::string& body, std::vector<std::string>& paths) {
        const nlohmann::json request = nlohmann::json::parse(body, nullptr, false);
        if (request.is_discarded() || !request.is_object()) return false;
        const auto files = request.find("files");
        if (files == request.end() || !files->is_array()) return false;
        for (const auto& item : *files) {
            if (!item.is_string()) return false;
            paths.push_back(item.get<std::string>());
        }
        return true;
    }

    void handle_release(const httplib::Request& req, httplib::Response& res) {
        const auto session = header_of(req, "X-Patcher-Session");
        if (!session) {
            res.status = 400;
            res.set_content("X-Patcher-Session is required\n", "text/plain");
            return;
        }
        if (gate.release(*session, now())) {
            res.status = 200;
            res.set_content("Released\n", "text/plain");
        } else {
            res.status = 404;
            res.set_content("No such session\n", "text/plain");
        }
    }

    ServerConfig config;
    FolderCatalog catalog;
    SessionGate gate;
    httplib::Server http;
    std::optional<std::string> token_digest;

    std::mutex manifest_mutex;
    std::shared_ptr<const Catalog> manifest_source;
    std::shared_ptr<const std::string> manifest_body;

    std::mutex ledger_mutex;
    std::map<const httplib::Request*, std::shared_ptr<Ledger>> ledgers;

    std::mutex log_mutex;
};

PatchServer::PatchServer(ServerConfig config) {
    if (!config.access_log) {
        config.access_log = [](const std::string& line) {
            std::fwrite(line.data(), 1, line.size(), stdout);
            std::fputc('\n', stdout);
            std::fflush(stdout);
        };
    }
    if (!config.warnings) {
        config.warnings = [](const std::string& line) { std::cerr << line << std::endl; };
    }
    state_ = std::make_unique<State>(std::move(config));
    State& s = *state_;
    httplib::Server& http = s.http;

    // Every connection holds a worker for as long as it is open, so the pool must be large
    // enough that busy answers still go out while every slot is downloading.
    const std::size_t workers = std::clamp<std::size_t>(s.config.max_sessions * 2 + 16, 32, 512);
    http.new_task_queue = [workers] { return new httplib::ThreadPool(workers); };
    http.set_payload_max_length(MAX_REQUEST_BODY);
    http.set_read_timeout(std::chrono::seconds(15));
    http.set_write_timeout(std::chrono::seconds(30));
    http.set_keep_alive_timeout(5);
    // Headers and body go out in separate writes; without TCP_NODELAY the body of a small answer
    // waits for the ACK of the headers, which the client delays (about 40 ms per request).
    http.set_tcp_nodelay(true);

    http.set_pre_routing_handler([&s](const httplib::Request& req, httplib::Response& res) {
        {
            std::lock_guard lock(s.ledger_mutex);
            s.ledgers[&req] = std::make_shared<State::Ledger>();
        }
        // cpp-httplib 0.11.4 applies a parsed Range to every answer by itself and gets ranges
        // that end past the body wrong (a 206 with a length near 2^64). Ranges are resolved by
        // our handlers from the header instead; the request object is ours to change here.
        const_cast<httplib::Request&>(req).ranges.clear();
        if (!s.token_matches(req)) {
            res.status = 401;
            res.set_content("Missing or wrong X-Patcher-Token\n", "text/plain");
            return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });

    http.Get("/manifest", [&s](const httplib::Request& req, httplib::Response& res) {
        s.handle_manifest(req, res);
    });
    http.Get("/file", [&s](const httplib::Request& req, httplib::Response& res) {
        s.handle_file(req, res);
    });
    http.Get(R"(/chunk-index/([0-9a-f]{64}))", [&s](const httplib::Request& req, httplib::Response& res) {
        s.handle_chunk_index(req, res, req.matches[1]);
    });
    http.Get("/bundle", [&s](const httplib::Request& req, httplib::Response& res) {
        s.handle_bundle(req, res, true);
    });
    http.Post("/bundle", [&s](const httplib::Request& req, httplib::Response& res) {
        s.handle_bundle(req, res, false);
    });
    http.Post("/release", [&s](const httplib::Request& req, httplib::Response& res) {
        s.handle_release(req, res);
    });

    http.set_exception_handler(
        [&s](const httplib::Request& req, httplib::Response& res, std::exception_ptr error) {
            std::string what = "unknown error";
            try {
                if (error) std::rethrow_exception(error);
            } catch (const std::exception& e) {
                what = e.what();
            } catch (...) {
            }
            s.log("Request " + printable(req.target, LOGGED_TARGET_MAX) + " failed: " + what);
            res.status = 500;
            res.set_content("Internal error\n", "text/plain");
        });

    // Called once the answer has been written, or its connection dropped.
    http.set_logger([&s](const httplib::Request& req, const httplib::Response& res) {
        std::shared_ptr<State::Ledger> ledger;
        {
            std::lock_guard lock(s.ledger_mutex);
            if (const auto it = s.ledgers.find(&req); it != s.ledgers.end()) {
                ledger = std::move(it->second);
                s.ledgers.erase(it);
            }
        }
        const std::uint64_t bytes = !res.body.empty() ? res.body.size()
                                    : ledger          ? ledger->bytes.load()
                                                      : 0;
        const auto ms = ledger ? std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now() - ledger->start)
                                     .count()
                               : 0;
        std::string line = printable(req.remote_addr, 64) + " " + printable(req.method, 16) + " " +
                           printable(req.target, LOGGED_TARGET_MAX) + " " +
                           std::to_string(res.status) + " " + std::to_string(bytes) + " " +
                           std::to_string(ms) + "ms";
        if (req.has_header("Range"))
            line += " range=" + printable(req.get_header_value("Range"), 64);
        if (res.status == 503) line += " queue=" + res.get_header_value("X-Patcher-Queue-Position");
        s.log(line);
    });
}

PatchServer::~PatchServer() = default;

int PatchServer::bind() {
    State& s = *state_;
    int port = s.config.port;
    if (port == 0) {
        port = s.http.bind_to_any_port(s.config.host);
        if (port < 0) throw std::runtime_error("cannot listen on " + s.config.host);
    } else if (!s.http.bind_to_port(s.config.host, port)) {
        throw std::runtime_error("cannot listen on " + s.config.host + ":" + std::to_string(port));
    }
    return port;
}

void PatchServer::serve() {
    state_->http.listen_after_bind();
}

void PatchServer::stop() {
    state_->http.stop();
}

std::shared_ptr<const Catalog> PatchServer::catalog() const {
    return state_->catalog.current();
}

GateCounts PatchServer::gate_counts() {
    return state_->gate.counts(state_->now());
}

}  // namespace patcher::server
