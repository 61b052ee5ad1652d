#include "patch_server/server.hpp"

#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include "patch_server/access_log.hpp"
#include "patch_server/bundle_request.hpp"
#include "patch_server/bundle_zip.hpp"
#include "patch_server/byte_range.hpp"
#include "patch_server/deflater.hpp"
#include "patch_server/http_engine.hpp"
#include "patch_server/metrics.hpp"
#include "patch_server/static_export.hpp"
#include "patcher_client/format/ascii.hpp"
#include "patcher_client/format/sha256.hpp"

namespace patcher::server {

namespace {

// Bundle requests list paths; a whole client's list is a few hundred KiB.
constexpr std::uint64_t MAX_BUNDLE_REQUEST = 64u << 20;
// Seconds: a store that went away usually comes back within a few.
constexpr int GATE_UNAVAILABLE_RETRY_AFTER = 5;

// The body of a multipart/byteranges answer over source.
ByteSource multipart_source(ByteSource source, std::shared_ptr<const MultipartLayout> layout) {
    return [source = std::move(source), layout = std::move(layout)](
               std::uint64_t offset, unsigned char* out, std::size_t capacity) -> std::size_t {
        std::uint64_t at = 0;
        for (const MultipartPiece& piece : layout->pieces) {
            const std::uint64_t size = piece.length > 0 ? piece.length : piece.text.size();
            if (offset < at + size) {
                const std::uint64_t inside = offset - at;
                const std::size_t n =
                    static_cast<std::size_t>(std::min<std::uint64_t>(capacity, size - inside));
                if (piece.length > 0) return source(piece.first + inside, out, n);
                std::memcpy(out, piece.text.data() + inside, n);
                return n;
            }
            at += size;
        }
        return 0;
    };
}

// Serves a body held in memory (the manifest, a chunk index).
ByteSource memory_source(std::shared_ptr<const std::string> body) {
    // The closure shares ownership of the text, so a transfer under way keeps its bytes even after
    // the server has moved on to a newer manifest.
    return [body = std::move(body)](std::uint64_t offset, unsigned char* out,
                                    std::size_t capacity) -> std::size_t {
        // Also keeps the unsigned subtraction below from wrapping.
        if (offset >= body->size()) return 0;
        const std::size_t n = std::min<std::size_t>(capacity, body->size() - offset);
        std::memcpy(out, body->data() + offset, n);
        return n;
    };
}

// Serves one regular file from an open descriptor; the file must stay the file it was.
ByteSource file_source(std::shared_ptr<FileHandle> file, FileIdentity identity, std::string name) {
    // pread takes its own offset and leaves the descriptor's position alone, so ranges can be read
    // in any order. The size in identity bounds the reads: bytes appended after the file was
    // opened are not sent.
    return [file = std::move(file), identity, name = std::move(name)](
               std::uint64_t offset, unsigned char* out, std::size_t capacity) -> std::size_t {
        if (offset >= identity.size || capacity == 0) return 0;
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(capacity, identity.size - offset));
        std::size_t done = 0;
        // pread may deliver less than asked, so the loop goes on until the piece is full.
        while (done < want) {
            const ssize_t got =
                ::pread(file->get(), out + done, want - done, static_cast<off_t>(offset + done));
            if (got < 0) {
                if (errno == EINTR) continue;
                throw std::system_error(errno, std::generic_category(), "read " + name);
            }
            // The end came before the size recorded at opening, so the file was cut short.
            // Throwing drops the connection; returning 0 would pass for a regular end.
            if (got == 0) throw BundleSourceChanged("file ended early: " + name);
            done += static_cast<std::size_t>(got);
        }
        // Made on the read that reaches the last byte, before that piece is handed over: with a
        // size of 1000, a read of 100 bytes at offset 900 triggers it. A file altered meanwhile
        // thus ends in a broken transfer, not a complete one.
        if (offset + done == identity.size && identity_of(file->get()) != identity) {
            throw BundleSourceChanged("file changed while it was served: " + name);
        }
        return done;
    };
}

// How caches may keep an answer. A public answer carries no session and may be stored by any
// cache and handed to every client; the others hand out the request's session.
struct Caching {
    std::string etag;  // strong validator, without its quotes; empty: none
    std::string cache_control;
    bool hand_out_session = true;
    // A tag of another form of the same content (the manifest's gzip or plain form): an
    // If-None-Match that holds it gets a 304 too.
    std::string other_etag;
    // Sent with the answer and its 304 (Vary), and with the body only (Content-Encoding).
    std::vector<std::pair<std::string, std::string>> validator_headers;
    std::vector<std::pair<std::string, std::string>> body_headers;
};

constexpr const char* IMMUTABLE = "public, max-age=31536000, immutable";
constexpr const char* REVALIDATE = "no-cache";

// If-None-Match against our strong tag, by the weak comparison the header asks for (RFC 9110
// 13.1.2): "*", or a list of entity tags, each perhaps marked W/.
bool none_match_fails(const std::optional<std::string>& header, std::string_view etag) {
    if (!header || etag.empty()) return false;
    std::string_view list = *header;
    for (;;) {
        while (!list.empty() &&
               (list.front() == ' ' || list.front() == '\t' || list.front() == ','))
            list.remove_prefix(1);
        if (list.empty()) return false;
        if (list.front() == '*') return true;
        if (list.starts_with("W/")) list.remove_prefix(2);
        if (list.empty() || list.front() != '"') return false;
        const std::size_t end = list.find('"', 1);
        if (end == std::string_view::npos) return false;
        if (list.substr(1, end - 1) == etag) return true;
        list.remove_prefix(end + 1);
    }
}

// Whether an Accept-Encoding header takes gzip (RFC 9110 12.5.3): "gzip" or "x-gzip", or "*"
// when gzip itself is not refused, with a q value above 0.
bool accepts_gzip(const std::optional<std::string>& header) {
    if (!header) return false;
    std::optional<bool> named;
    bool any = false;
    std::string_view rest = *header;
    while (!rest.empty()) {
        const std::size_t comma = rest.find(',');
        std::string_view item = rest.substr(0, comma);
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        const std::size_t semicolon = item.find(';');
        std::string_view coding = item.substr(0, semicolon);
        std::string_view params =
            semicolon == std::string_view::npos ? "" : item.substr(semicolon + 1);
        const auto trim = [](std::string_view t) {
            while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
            while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
            return t;
        };
        coding = trim(coding);
        params = trim(params);
        // q=0, 0.0, 0.00 or 0.000 refuses the coding; any other value takes it.
        bool refused = false;
        if (params.size() >= 2 && (params[0] == 'q' || params[0] == 'Q') && params[1] == '=') {
            const std::string_view q = trim(params.substr(2));
            refused = !q.empty() && q.find_first_not_of("0.") == std::string_view::npos;
        }
        if (format::equals_ignoring_case(coding, "gzip") ||
            format::equals_ignoring_case(coding, "x-gzip")) {
            named = !refused;
        } else if (coding == "*") {
            any = !refused;
        }
    }
    return named.value_or(any);
}

}  // namespace

// Answers that a cache must not keep: those that carry a session or a queue place (they belong
// to one client) and every error (the thing asked for may exist a moment later).
void mark_personal_answers(HttpReply& reply) {
    bool personal = reply.status >= 400;
    for (const auto& [name, value] : reply.headers) {
        personal = personal || format::equals_ignoring_case(name, "X-Patcher-Session") ||
                   format::equals_ignoring_case(name, "X-Patcher-Queue-Token") ||
                   format::equals_ignoring_case(name, "X-Patcher-Queue-Position");
    }
    if (!personal) return;
    std::erase_if(reply.headers, [](const auto& header) {
        return format::equals_ignoring_case(header.first, "Cache-Control");
    });
    reply.headers.emplace_back("Cache-Control", "private, no-store");
}

namespace {

// The body of POST /bundle, checked as it arrives: each name is looked up at once and only the
// listed ones are kept (each once), so memory is bounded by the catalog, not by the body. Names
// the last scan did not list are kept up to a small budget, for files published since then.
class BundleRequestBody : public RequestBody {
  public:
    // The parser calls back into this object through the captured this, so the object must stay at
    // one address; the route creates it on the heap.
    explicit BundleRequestBody(std::shared_ptr<const Catalog> catalog)
        : catalog_(std::move(catalog)),
          parser_([this](std::string_view path) { take(path); },
                  [this] {
                      // The reset clears the byte count with the names, so names that were thrown
                      // away no longer use up the budget.
                      paths_.clear();
                      seen_.clear();
                      unlisted_.clear();
                      unlisted_bytes_ = 0;
                  }) {}

    bool feed(std::string_view bytes) override { return parser_.feed(bytes); }
    bool finish() override { return parser_.finish(); }

    // Candidate paths in request order, each once; the handler looks them up in a fresh scan.
    const std::vector<std::string>& paths() const { return paths_; }

  private:
    // Counts the characters of the unlisted paths, not the containers' own overhead.
    static constexpr std::size_t UNLISTED_BUDGET = 1 << 20;

    void take(std::string_view path) {
        // Entries are compared by address, which works because catalog_ keeps this one catalog
        // alive. A repeated name adds nothing.
        if (const CatalogEntry* e = catalog_->find(path)) {
            if (seen_.insert(e).second) paths_.push_back(e->path);
            return;
        }
        // A name that does not fit or may not be served is skipped without failing the request.
        // With 1048570 bytes used, a 10-byte name is dropped, while a 6-byte one still fits
        // exactly.
        if (unlisted_bytes_ + path.size() > UNLISTED_BUDGET || !is_servable_relative_path(path))
            return;
        // Only the first occurrence is charged to the budget and kept.
        if (unlisted_.insert(std::string(path)).second) {
            unlisted_bytes_ += path.size();
            paths_.emplace_back(path);
        }
    }

    std::shared_ptr<const Catalog> catalog_;
    BundleRequestParser parser_;
    std::vector<std::string> paths_;
    std::set<const CatalogEntry*> seen_;
    std::set<std::string, std::less<>> unlisted_;
    std::size_t unlisted_bytes_ = 0;
};

}  // namespace

struct PatchServer::State {
    // A slot held by a request; given back as the last bytes of the answer go out, or when the
    // answer is dropped.
    struct Lease {
        State* state;
        std::string session;
        bool succeeded = false;
        std::atomic<bool> ended{false};
        void end() {
            if (!ended.exchange(true)) state->gate->finish(session, succeeded, state->now());
        }
        ~Lease() { end(); }
    };

    explicit State(ServerConfig c)
        : config(std::move(c)),
          catalog(config.root, config.compression, config.warnings, config.chunk_index_min_size),
          gate(make_gate(config)) {
        if (config.token) token_digest = format::sha256_hex(*config.token);
        if (config.signing_key) {
            signer = std::make_unique<ReleaseSigner>(
                load_signing_key(*config.signing_key),
                config.release_state ? *config.release_state
                                     : default_release_state(*config.signing_key),
                config.release_lifetime);
        }
        if (config.key_lists) {
            const std::string problem = load_keys();
            if (!problem.empty()) throw std::runtime_error(problem);
        }
        catalog.rescan();
        current_release();  // signed at start: a state that cannot be written fails here
    }

    // Reads the key lists again; returns what is wrong (the lists served stay as they were),
    // or nothing.
    std::string load_keys() {
        auto chain = std::make_shared<const KeyChain>(load_key_chain(*config.key_lists));
        if (signer && chain->newest) {
            const auto& keys = chain->newest->keys;
            if (std::find(keys.begin(), keys.end(), signer->public_key()) == keys.end()) {
                return "the signing key is not in key list " +
                       std::to_string(chain->newest->version) + " of " +
                       config.key_lists->string() + ": clients would refuse its releases";
            }
        }
        std::lock_guard lock(keys_mutex);
        key_chain = std::move(chain);
        return {};
    }

    static std::unique_ptr<AdmissionGate> make_gate(const ServerConfig& config) {
        const GateSettings settings{config.max_sessions, config.idle_timeout};
        if (!config.redis) return std::make_unique<SessionGate>(settings);
        RedisGateSettings redis;
        redis.target = *config.redis;
        redis.active_lease = config.redis_active_lease;
        return std::make_unique<RedisSessionGate>(settings, std::move(redis), config.warnings);
    }

    // The answer while the gate's store is away: clients retry as they would when busy.
    static HttpReply gate_unavailable() {
        HttpReply reply = HttpReply::text(503, "Session store unavailable\n");
        reply.headers = {{"Retry-After", std::to_string(GATE_UNAVAILABLE_RETRY_AFTER)}};
        reply.log_note = "gate=unavailable";
        return reply;
    }

    // Gate calls take their time from here, so a clock supplied in the config governs them all.
    GateClock::time_point now() const { return config.clock ? config.clock() : GateClock::now(); }

    // Every request once it has ended: its access-log line and its counts.
    void request_done(const CompletedRequest& done) {
        metrics->request_done(done);
        const std::string line = access_log_line(done, std::time(nullptr));
        if (access_file) return access_file->write(line);
        std::lock_guard lock(log_mutex);
        config.access_log(line);
    }

    bool token_matches(const HttpRequest& req) const {
        if (!token_digest) return true;
        const auto given = req.header("X-Patcher-Token");
        if (!given) return false;
        // Compare digests of equal length in constant time: neither the token's content nor its
        // length leaks through the timing.
        const std::string digest = format::sha256_hex(*given);
        return CRYPTO_memcmp(digest.data(), token_digest->data(), digest.size()) == 0;
    }

    // Admits the request, or returns nullptr and fills reply with the busy answer.
    std::shared_ptr<Lease> admit(const HttpRequest& req, HttpReply& reply) {
        const bool keep = req.header("X-Patcher-Keep-Session") == "1";
        Admission a;
        try {
            a = gate->admit(req.header("X-Patcher-Session"), req.header("X-Patcher-Queue-Token"),
                            keep, now());
        } catch (const GateUnavailable&) {
            reply = gate_unavailable();
            return nullptr;
        }
        if (a.admitted) {
            metrics->admitted(a.new_session, a.queue_wait);
            auto lease = std::make_shared<Lease>();
            lease->state = this;
            lease->session = a.session;
            return lease;
        }
        metrics->turned_away();
        reply = HttpReply::text(503, "Server busy\n");
        reply.headers = {{"X-Patcher-Queue-Token", a.queue_token},
                         {"X-Patcher-Queue-Position", std::to_string(a.position)},
                         {"Retry-After", std::to_string(a.retry_after)}};
        reply.log_note = "queue=" + std::to_string(a.position);
        return nullptr;
    }

    // Answers with total bytes from source: whole, one range (206), several (206 multipart), 416,
    // or 304 when the request's If-None-Match holds the answer's tag.
    HttpReply send(const HttpRequest& req, std::uint64_t total, const char* content_type,
                   ByteSource source, bool source_blocks, const std::shared_ptr<Lease>& lease,
                   const Caching& caching = {}) {
        HttpReply reply;
        reply.content_type = content_type;
        reply.hold_blocks = gate->blocks();
        const auto validated = [&] {
            if (!caching.etag.empty())
                reply.headers.emplace_back("ETag", "\"" + caching.etag + "\"");
            for (const auto& header : caching.validator_headers) reply.headers.push_back(header);
            if (!caching.cache_control.empty())
                reply.headers.emplace_back("Cache-Control", caching.cache_control);
            // A public answer ends the session it started: the client never learns its ticket.
            lease->succeeded = caching.hand_out_session;
            if (caching.hand_out_session)
                reply.headers.emplace_back("X-Patcher-Session", lease->session);
            reply.hold = lease;
        };
        if (none_match_fails(req.header("If-None-Match"), caching.etag) ||
            none_match_fails(req.header("If-None-Match"), caching.other_etag)) {
            reply.status = 304;
            validated();
            return reply;
        }
        reply.headers.emplace_back("Accept-Ranges", "bytes");
        for (const auto& header : caching.body_headers) reply.headers.push_back(header);
        // Several ranges (delta downloads) come back as one multipart answer.
        if (const auto parts = resolve_multiple_ranges(req.header("Range"), total);
            !parts.empty()) {
            auto layout = std::make_shared<const MultipartLayout>(
                multipart_layout(parts, total, content_type));
            reply.status = 206;
            reply.content_type = layout->content_type;
            validated();
            reply.length = layout->size;
            reply.source_blocks = source_blocks;
            reply.source = multipart_source(std::move(source), std::move(layout));
            return reply;
        }
        const RangeDecision range = resolve_range(req.header("Range"), total);
        if (range.kind == RangeDecision::unsatisfiable) {
            reply.status = 416;
            reply.headers.emplace_back("Content-Range", content_range(range, total));
            return reply;
        }
        std::uint64_t base = 0;
        std::uint64_t length = total;
        if (range.kind == RangeDecision::partial) {
            reply.status = 206;
            reply.headers.emplace_back("Content-Range", content_range(range, total));
            base = range.first;
            length = range.length;
        }
        validated();
        reply.length = length;
        reply.source_blocks = source_blocks;
        reply.source = [source = std::move(source), base](std::uint64_t offset, unsigned char* out,
                                                          std::size_t capacity) {
            return source(base + offset, out, capacity);
        };
        return reply;
    }

    // The manifest, objects and chunk indexes are public with --objects.
    Caching public_or_not(std::string etag, const char* cache_control) const {
        Caching caching;
        caching.etag = std::move(etag);
        caching.cache_control = cache_control;
        caching.hand_out_session = !config.objects;
        return caching;
    }

    // The manifest, gzipped for a request that accepts it. Each form has its own strong tag (the
    // plain text's SHA-256, and that with "-gzip"), and a conditional request holding either
    // gets a 304: both stand for the same text.
    HttpReply handle_manifest(const HttpRequest& req) {
        HttpReply busy;
        const auto lease = admit(req, busy);
        if (!lease) return busy;
        const bool gzip = accepts_gzip(req.header("Accept-Encoding"));
        const Published now = current_release(gzip);
        const std::shared_ptr<const std::string> body = gzip ? now.manifest_gzip : now.manifest;
        Caching caching = public_or_not(gzip ? now.etag + "-gzip" : now.etag, REVALIDATE);
        caching.other_etag = gzip ? now.etag : now.etag + "-gzip";
        caching.validator_headers = {{"Vary", "Accept-Encoding"}};
        if (gzip) caching.body_headers = {{"Content-Encoding", "gzip"}};
        return send(req, body->size(), "application/json", memory_source(body), false, lease,
                    std::move(caching));
    }

    // GET /manifest.sig: the release document of the manifest that /manifest serves now.
    HttpReply handle_release_document(const HttpRequest& req) {
        if (!signer) return HttpReply::text(404, "No signed release\n");
        HttpReply busy;
        const auto lease = admit(req, busy);
        if (!lease) return busy;
        const Published now = current_release();
        return send(req, now.document->size(), "application/json", memory_source(now.document),
                    false, lease, public_or_not(now.document_etag, REVALIDATE));
    }

    // GET /keys/<n>.json, n from 2 on, written without leading zeros.
    HttpReply handle_key_list(const HttpRequest& req) {
        const std::string_view name = std::string_view(req.path).substr(std::strlen("/keys/"));
        std::uint64_t n = 0;
        const std::string_view digits = name.substr(0, name.find('.'));
        const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
        if (ec != std::errc() || end != digits.data() + digits.size() || digits.starts_with('0') ||
            name != std::string(digits) + ".json")
            return HttpReply::text(404, "No such key list\n");
        HttpReply busy;
        const auto lease = admit(req, busy);
        if (!lease) return busy;
        std::shared_ptr<const KeyChain> chain;
        {
            std::lock_guard lock(keys_mutex);
            chain = key_chain;
        }
        const std::string* document = chain ? chain->document(n) : nullptr;
        if (document == nullptr) return HttpReply::text(404, "No such key list\n");
        // The chain stays alive as long as the answer's body does.
        const std::shared_ptr<const std::string> body(chain, document);
        return send(req, body->size(), "application/json", memory_source(body), false, lease,
                    public_or_not(format::sha256_hex(*body), REVALIDATE));
    }

    // The manifest as published, and its release document with a signing key.
    struct Published {
        std::shared_ptr<const Catalog> source;
        std::shared_ptr<const std::string> manifest;
        std::shared_ptr<const std::string> manifest_gzip;  // made on the first request for it
        std::string etag;                                  // the SHA-256 of the manifest's text
        std::shared_ptr<const std::string> document;       // null without a signing key
        std::string document_etag;
        std::int64_t signed_at = 0;
        std::uint64_t release_version = 0;
    };

    // The manifest made again when the folder changed (and its gzip form when asked for), signed
    // again when its text changed or half of the document's lifetime has passed.
    Published current_release(bool gzip = false) {
        std::shared_ptr<const Catalog> scanned = catalog.rescan();
        std::lock_guard lock(manifest_mutex);
        if (published.source != scanned) {
            auto body = std::make_shared<const std::string>(
                catalog_manifest_json(*scanned, config.objects));
            std::string etag = format::sha256_hex(*body);
            if (etag != published.etag) published.document.reset();
            published.manifest = std::move(body);
            published.manifest_gzip.reset();
            published.etag = std::move(etag);
            published.source = std::move(scanned);
        }
        if (gzip && !published.manifest_gzip) {
            published.manifest_gzip =
                std::make_shared<const std::string>(gzip_text(*published.manifest));
        }
        const std::int64_t now = std::time(nullptr);
        if (signer &&
            (!published.document || now - published.signed_at >= signer->lifetime().count() / 2)) {
            ReleaseSigner::Signed signed_release = signer->sign(*published.manifest, now);
            published.document =
                std::make_shared<const std::string>(std::move(signed_release.document));
            published.document_etag = format::sha256_hex(*published.document);
            published.signed_at = now;
            published.release_version = signed_release.release.version;
        }
        return published;
    }

    // The file is opened directly under the root without asking the catalog, so one added since
    // the last scan can be fetched too. The path is checked before a slot is taken.
    HttpReply handle_file(const HttpRequest& req) {
        const std::string path = req.query_param("path");
        if (!is_servable_relative_path(path)) return HttpReply::text(404, "No such file\n");
        HttpReply busy;
        const auto lease = admit(req, busy);
        if (!lease) return busy;
        auto file = std::make_shared<FileHandle>(open_below(catalog.root_fd(), path));
        if (!*file) return HttpReply::text(404, "No such file\n");
        // Taken from the open descriptor, not from the path, so the announced size and the bytes
        // read belong to the same file even if the path is replaced meanwhile. It must precede the
        // move of file below.
        const FileIdentity identity = identity_of(file->get());
        // Reads of one file are short; they stay on the socket's thread.
        return send(req, identity.size, "application/octet-stream",
                    file_source(std::move(file), identity, path), false, lease);
    }

    HttpReply handle_bundle(const HttpRequest& req, const BundleRequestBody* asked) {
        if (!config.bundles) return HttpReply::text(404, "Bundles are not offered\n");
        HttpReply busy;
        const auto lease = admit(req, busy);
        if (!lease) return busy;
        const std::shared_ptr<const Catalog> scanned = catalog.rescan();
        std::vector<const CatalogEntry*> files;
        if (asked == nullptr) {
            for (const CatalogEntry& e : scanned->entries) files.push_back(&e);
        } else {
            // Request order, each file once; paths that are not listed are left out.
            std::set<const CatalogEntry*> seen;
            for (const std::string& path : asked->paths()) {
                const CatalogEntry* e = scanned->find(path);
                if (e != nullptr && seen.insert(e).second) files.push_back(e);
            }
        }
        auto layout = std::make_shared<const BundleLayout>(plan_bundle(files, config.compression));
        metrics->bundle_laid_out(files.size());
        auto reader = std::make_shared<BundleReader>(layout, catalog.root_fd());
        // Deflating a member, or reading many files, can take a while: off the socket threads.
        return send(
            req, layout->total_size, "application/zip",
            [reader](std::uint64_t offset, unsigned char* out, std::size_t capacity) {
                return reader->read(offset, out, capacity);
            },
            true, lease);
    }

    // GET /chunk-index/<sha256 of the index>, as the manifest advertises it.
    HttpReply handle_chunk_index(const HttpRequest& req) {
        const std::string digest = req.path.substr(std::string_view("/chunk-index/").size());
        HttpReply busy;
        const auto lease = admit(req, busy);
        if (!lease) return busy;
        const CatalogEntry* entry = catalog.current()->find_chunk_index(digest);
        if (entry == nullptr) return HttpReply::text(404, "No such chunk index\n");
        const std::shared_ptr<const std::string> body = entry->chunk_index;
        return send(req, body->size(), "application/octet-stream", memory_source(body), false,
                    lease, public_or_not(entry->chunk_index_sha256, IMMUTABLE));
    }

    // GET /objects/<sha256>: the content of a listed file by its digest. Only a file that is
    // still the file scanned is served under the name, so the bytes of a name never change.
    HttpReply handle_object(const HttpRequest& req) {
        const std::string digest = req.path.substr(std::string_view("/objects/").size());
        if (!format::is_sha256_hex(digest)) return HttpReply::text(404, "No such object\n");
        HttpReply busy;
        const auto lease = admit(req, busy);
        if (!lease) return busy;
        for (int attempt = 0; attempt < 2; ++attempt) {
            // A file changed since the last scan may have moved its content elsewhere.
            const std::shared_ptr<const Catalog> scanned =
                attempt == 0 ? catalog.current() : catalog.rescan();
            const CatalogEntry* entry = scanned->find_content(digest);
            if (entry == nullptr) break;
            auto file = std::make_shared<FileHandle>(open_below(catalog.root_fd(), entry->path));
            if (!*file || identity_of(file->get()) != entry->identity) continue;
            return send(req, entry->identity.size, "application/octet-stream",
                        file_source(std::move(file), entry->identity, entry->path), false, lease,
                        public_or_not(digest, IMMUTABLE));
        }
        return HttpReply::text(404, "No such object\n");
    }

    HttpReply handle_release(const HttpRequest& req) {
        const auto session = req.header("X-Patcher-Session");
        if (!session) return HttpReply::text(400, "X-Patcher-Session is required\n");
        try {
            if (gate->release(*session, now())) return HttpReply::text(200, "Released\n");
        } catch (const GateUnavailable&) {
            return gate_unavailable();
        }
        return HttpReply::text(404, "No such session\n");
    }

    // For load balancers and probes: outside the token, the gate and the sessions.
    HttpReply handle_health() {
        const std::shared_ptr<const Catalog> scanned = catalog.current();
        nlohmann::json body{{"files", scanned ? scanned->entries.size() : 0}};
        std::string problem;
        struct stat folder {};
        if (draining) {
            problem = "stopping";
        } else if (!scanned) {
            problem = "the folder has not been scanned";
        } else if (::fstat(catalog.root_fd(), &folder) != 0 || folder.st_nlink == 0) {
            problem = "the published folder is gone";
        }
        if (config.redis) {
            try {
                gate->check();
                body["redis"] = "up";
            } catch (const GateUnavailable&) {
                body["redis"] = "down";
                if (problem.empty()) problem = "Redis unavailable";
            }
        }
        body["status"] = problem.empty() ? "ok" : "unavailable";
        if (!problem.empty()) body["reason"] = problem;
        HttpReply reply = HttpReply::text(problem.empty() ? 200 : 503, body.dump() + "\n");
        reply.content_type = "application/json";
        reply.headers.emplace_back("Cache-Control", "private, no-store");  // true of this moment
        return reply;
    }

    HttpReply handle_metrics() {
        MetricsSnapshot now_seen;
        try {
            const GateCounts counts = gate->counts(now());
            now_seen.sessions = counts.sessions;
            now_seen.queued = counts.queued;
        } catch (const GateUnavailable&) {
            // Shown as redis_up 0; the gauges are left out rather than guessed.
        }
        if (config.redis) now_seen.redis_up = now_seen.sessions.has_value();
        now_seen.redis_errors = gate->store_errors();
        now_seen.session_slots = config.max_sessions;
        now_seen.open_connections = http->open_connections();
        now_seen.running_requests = http->running_requests();
        if (const auto scanned = catalog.current()) {
            now_seen.catalog_files = scanned->entries.size();
            now_seen.catalog_bytes = scanned->total_bytes;
        }
        now_seen.draining = draining;
        HttpReply reply = HttpReply::text(200, metrics->render(now_seen));
        reply.content_type = "text/plain; version=0.0.4; charset=utf-8";
        reply.headers.emplace_back("Cache-Control", "private, no-store");
        return reply;
    }

    // What the metrics listener serves: no token, no gate.
    std::vector<Route> metrics_routes() {
        std::vector<Route> table;
        table.push_back({"GET", "/metrics", 1 << 20, nullptr, nullptr,
                         [this](const HttpRequest&, RequestBody*) { return handle_metrics(); },
                         gate->blocks()});
        table.push_back({"GET", "/healthz", 1 << 20, nullptr, nullptr,
                         [this](const HttpRequest&, RequestBody*) { return handle_health(); },
                         gate->blocks()});
        return table;
    }

    // The endpoints; further ones are added here.
    std::vector<Route> routes() {
        const auto bad_bundle_request = [] {
            return HttpReply::text(400, "Expected {\"files\": [paths...]}\n");
        };
        // Quick handlers stay on the socket's thread unless the gate they consult waits on the
        // network.
        const bool gate_blocks = gate->blocks();
        std::vector<Route> table;
        table.push_back(
            {"GET", "/manifest", 1 << 20, nullptr, nullptr,
             [this](const HttpRequest& req, RequestBody*) { return handle_manifest(req); }});
        table.push_back({"GET", "/manifest.sig", 1 << 20, nullptr, nullptr,
                         [this](const HttpRequest& req, RequestBody*) {
                             return handle_release_document(req);
                         }});
        table.push_back(
            {"GET", "/keys/", 1 << 20, nullptr, nullptr,
             [this](const HttpRequest& req, RequestBody*) { return handle_key_list(req); },
             gate_blocks});
        table.push_back({"GET", "/file", 1 << 20, nullptr, nullptr,
                         [this](const HttpRequest& req, RequestBody*) { return handle_file(req); },
                         gate_blocks});
        // A path ending in "/" takes every path below it.
        table.push_back(
            {"GET", "/chunk-index/", 1 << 20, nullptr, nullptr,
             [this](const HttpRequest& req, RequestBody*) { return handle_chunk_index(req); },
             gate_blocks});
        table.push_back(
            {"GET", "/objects/", 1 << 20, nullptr, nullptr,
             [this](const HttpRequest& req, RequestBody*) { return handle_object(req); },
             gate_blocks});
        table.push_back(
            {"GET", "/bundle", 1 << 20, nullptr, nullptr,
             [this](const HttpRequest& req, RequestBody*) { return handle_bundle(req, nullptr); }});
        table.push_back({"POST", "/bundle", MAX_BUNDLE_REQUEST,
                         [this](const HttpRequest&) -> std::unique_ptr<RequestBody> {
                             // Without bundles the body is only checked, never looked up.
                             return std::make_unique<BundleRequestBody>(catalog.current());
                         },
                         bad_bundle_request,
                         [this](const HttpRequest& req, RequestBody* body) {
                             return handle_bundle(req, static_cast<const BundleRequestBody*>(body));
                         }});
        table.push_back(
            {"POST", "/release", 1 << 20, nullptr, nullptr,
             [this](const HttpRequest& req, RequestBody*) { return handle_release(req); },
             gate_blocks});
        // The gatekeeper lets /healthz through without the token; /metrics needs it, so without
        // a token it is served only on the metrics listener.
        for (Route& route : metrics_routes()) {
            if (route.path == "/healthz" || config.token) table.push_back(std::move(route));
        }
        return table;
    }

    HttpSettings http_settings() const {
        HttpSettings s;
        s.host = config.host;
        s.port = config.port;
        s.header_timeout = config.header_timeout;
        s.body_timeout = config.body_timeout;
        s.idle_timeout = config.keep_alive_timeout;
        s.max_connections = config.max_connections;
        // Sockets need little CPU; scans, deflating and cold reads run on the workers.
        const unsigned cores = std::max(2u, std::thread::hardware_concurrency());
        s.io_threads = static_cast<int>(std::min(cores, 8u));
        s.worker_threads = static_cast<int>(std::min(cores * 2, 16u));
        s.finish_reply = mark_personal_answers;
        return s;
    }

    ServerConfig config;
    FolderCatalog catalog;
    std::unique_ptr<AdmissionGate> gate;
    // Empty when no token is configured, which turns the check off.
    std::optional<std::string> token_digest;

    std::unique_ptr<ReleaseSigner> signer;  // with a signing key
    std::mutex manifest_mutex;
    Published published;
    std::mutex keys_mutex;
    std::shared_ptr<const KeyChain> key_chain;  // with a folder of key lists

    std::mutex log_mutex;
    std::unique_ptr<AccessLogFile> access_file;  // when no access_log sink was given
    std::unique_ptr<ServerMetrics> metrics;
    std::atomic<bool> draining{false};
    int metrics_port = 0;
    // Last: their connections hold leases on the gate and report to the log, so they go first.
    std::unique_ptr<HttpEngine> metrics_http;
    // Last: its connections hold leases on the gate, so it goes first.
    std::unique_ptr<HttpEngine> http;
};

namespace {

std::vector<ServerMetrics::RouteName> route_names(const std::vector<Route>& table) {
    std::vector<ServerMetrics::RouteName> names;
    for (const Route& route : table)
        names.push_back({route.method, route.path, route.path == "/bundle"});
    return names;
}

}  // namespace

PatchServer::PatchServer(ServerConfig config) {
    if (!config.warnings) {
        config.warnings = [](const std::string& line) { std::cerr << line << std::endl; };
    }
    auto access_file =
        config.access_log ? nullptr : std::make_unique<AccessLogFile>(config.access_log_file);
    state_ = std::make_unique<State>(std::move(config));
    State& s = *state_;
    s.access_file = std::move(access_file);
    std::vector<Route> table = s.routes();
    s.metrics = std::make_unique<ServerMetrics>(route_names(table));
    const auto observer = [&s](const CompletedRequest& done) { s.request_done(done); };
    const auto notices = [&s](const std::string& line) { s.config.warnings(line); };
    s.http = std::make_unique<HttpEngine>(
        s.http_settings(), std::move(table),
        [&s](const HttpRequest& req) -> std::optional<HttpReply> {
            if (req.path != "/healthz" && !s.token_matches(req)) {
                return HttpReply::text(401, "Missing or wrong X-Patcher-Token\n");
            }
            return std::nullopt;
        },
        observer, notices);
    if (s.config.metrics_listen) {
        HttpSettings settings;
        settings.host = s.config.metrics_listen->host;
        settings.port = s.config.metrics_listen->port;
        settings.io_threads = 1;
        settings.worker_threads = 1;
        settings.max_connections = 64;
        settings.finish_reply = mark_personal_answers;
        // Scrapes and probes on this port are neither logged nor counted.
        std::vector<Route> scrape_table = s.metrics_routes();
        s.metrics_http = std::make_unique<HttpEngine>(std::move(settings), std::move(scrape_table),
                                                      nullptr, nullptr, notices);
    }
}

PatchServer::~PatchServer() {
    // Connections hold leases on the gate: end them before the rest of the state goes.
    if (state_) {
        state_->metrics_http.reset();
        state_->http.reset();
    }
}

int PatchServer::bind() {
    const int port = state_->http->bind();
    if (state_->metrics_http) state_->metrics_port = state_->metrics_http->bind();
    return port;
}

int PatchServer::metrics_port() const {
    return state_->metrics_port;
}

void PatchServer::serve() {
    std::thread scrapes;
    if (state_->metrics_http) scrapes = std::thread([this] { state_->metrics_http->serve(); });
    state_->http->serve();
    if (scrapes.joinable()) {
        state_->metrics_http->stop();
        scrapes.join();
    }
}

void PatchServer::stop() {
    state_->http->stop();
    if (state_->metrics_http) state_->metrics_http->stop();
}

std::size_t PatchServer::drain(std::chrono::milliseconds limit) {
    // /healthz says so meanwhile, on the metrics listener, which stays until the end.
    state_->draining = true;
    const std::size_t cut = state_->http->drain(limit);
    if (state_->metrics_http) state_->metrics_http->stop();
    return cut;
}

std::string PatchServer::reload() {
    const std::shared_ptr<const Catalog> scanned = state_->catalog.rescan();
    char summary[160];
    std::snprintf(summary, sizeof summary, "%zu files (%.1f MiB)", scanned->entries.size(),
                  static_cast<double>(scanned->total_bytes) / 1048576.0);
    std::string line = "Rescanned " + state_->config.root.string() + ": " + summary;
    if (state_->config.key_lists) {
        std::string problem;
        try {
            problem = state_->load_keys();
        } catch (const std::exception& error) {
            problem = error.what();
        }
        line += problem.empty() ? "; key lists read" : "; key lists kept: " + problem;
    }
    if (state_->signer) {
        try {
            line += "; signed release " + std::to_string(state_->current_release().release_version);
        } catch (const std::exception& error) {
            line += std::string("; release not signed: ") + error.what();
        }
    }
    if (state_->access_file && state_->config.access_log_file) {
        try {
            state_->access_file->reopen();
            line += "; access log reopened";
        } catch (const std::system_error& error) {
            line += std::string("; access log kept: ") + error.what();
        }
    }
    return line;
}

// Returns the latest scan without starting a new one. The caller's pointer keeps that snapshot
// alive when a later scan replaces it.
std::shared_ptr<const Catalog> PatchServer::catalog() const {
    return state_->catalog.current();
}

GateCounts PatchServer::gate_counts() {
    return state_->gate->counts(state_->now());
}

}  // namespace patcher::server
