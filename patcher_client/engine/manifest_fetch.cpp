/*
 * Fetches the manifest's text with a conditional GET backed by two state files, one for the text
 * and one for its tag record. fetch_manifest_text reads the tag, sends its ETag, and opens and
 * hashes the kept text after a 304, so a damaged copy costs a second request instead of giving a
 * wrong manifest. keep_manifest is the writing half, run on the ManifestText that a fetch
 * returned. The two halves share nothing but the files, and the SHA-256 in the tag ties those
 * together, since each file is replaced on its own.
 */
#include "patcher_client/engine/manifest_fetch.hpp"

#include <system_error>

#include "patcher_client/engine/file_write.hpp"
#include "patcher_client/engine/platform.hpp"
#include "patcher_client/engine/state_folder.hpp"
#include "patcher_client/format/sha256.hpp"

namespace fs = std::filesystem;

namespace patcher::engine {
namespace {

struct KeptTag {
    std::string etag;
    std::string sha256;
    std::string url;
};

// The kept tag, when it is whole and was given by url (a tag means nothing to another server).
std::optional<KeptTag> read_tag(const fs::path& local_root, const std::string& url) {
    const std::optional<StateFileBytes> read =
        read_state_file(state_file_path(local_root, KEPT_MANIFEST_TAG_NAME), MAX_JSON_REPLY_BYTES);
    if (!read) return std::nullopt;
    const std::string& text = read->bytes;
    const std::size_t line = text.find('\n');
    // line + 1 + 64 is the index of the newline after the digest. With a 4-byte ETag, line is 4,
    // the digest fills 5 to 68, the second newline must be at 69 and the text must hold at least
    // 70 bytes.
    if (line == std::string::npos || line == 0 || text.size() < line + 1 + 64 + 1 ||
        text[line + 1 + 64] != '\n' || text.back() != '\n') {
        return std::nullopt;
    }
    // Same example with a 20-byte URL: the text has 91 bytes, the URL starts at 70 and its length
    // is 91 - 70 - 1 = 20, which leaves out the final newline.
    KeptTag tag{text.substr(0, line), text.substr(line + 1, 64),
                text.substr(line + 1 + 64 + 1, text.size() - (line + 1 + 64 + 1) - 1)};
    if (tag.url != url) return std::nullopt;
    return tag;
}

// The kept text when it is whole.
std::optional<std::string> read_kept(const fs::path& local_root, const KeptTag& tag,
                                     std::size_t limit) {
    std::optional<StateFileBytes> read =
        read_state_file(state_file_path(local_root, KEPT_MANIFEST_NAME), MAX_JSON_REPLY_BYTES);
    // The read is capped at MAX_JSON_REPLY_BYTES, but the caller's limit may be smaller. It is
    // tested before the digest, so a copy that is too large is not hashed.
    if (!read || read->bytes.size() > limit || format::sha256_hex(read->bytes) != tag.sha256) {
        return std::nullopt;
    }
    return std::move(read->bytes);
}

void write_state_file(const fs::path& local_root, std::string_view name, std::string_view bytes) {
    const fs::path file = state_file_path(local_root, name);
    detail::ReplacementFile out(file, detail::temporary_path_for(file), false);
    out.write(bytes.data(), bytes.size());
    out.commit();
}

// One GET of the manifest; nullopt for a 304.
std::optional<ManifestText> get_manifest(const std::string& url, const HttpHeaders& headers,
                                         const std::optional<std::string>& if_none_match,
                                         QueueRetryContext& context, const LogSink& log,
                                         std::size_t limit) {
    PreparedRequest request;
    request.url = url;
    request.headers = headers;
    request.accept_gzip = true;
    if (if_none_match) set_header(request.headers, "If-None-Match", *if_none_match);
    // Declared outside the loop, so the count handed to the opener and to wait_before_retry
    // carries over from one pass to the next.
    int attempts = 0;
    for (;;) {
        HttpResponse response;
        try {
            response =
                detail::open_with_queue(request, context, log, &attempts,
                                        [](const NetworkError& e) { return e.status() == 304; });
        } catch (const NetworkError& error) {
            // A 304 arrives as a NetworkError. It counts as an answer when a tag was sent; without
            // one there is nothing to reuse, so it is rethrown like other failures.
            if (error.status() != 304 || !if_none_match) throw;
            // A 304 can bring a new session ticket just as a 200 can. A missing or empty header
            // leaves the current ticket in place.
            if (auto ticket = find_header(error.headers(), "X-Patcher-Session");
                ticket && !ticket->empty()) {
                context.session_ticket = std::move(*ticket);
            }
            return std::nullopt;
        }
        if (auto ticket = response.header("X-Patcher-Session"); ticket && !ticket->empty()) {
            context.session_ticket = std::move(*ticket);
        }
        if (response.status() != 200) {
            // Thrown outside both try blocks, so a status such as 206 ends the fetch and is not
            // retried.
            throw PatchError("Request failed with status " + std::to_string(response.status()));
        }
        try {
            ManifestText manifest;
            manifest.text = response.read_all(limit);
            manifest.url = url;
            manifest.etag = response.header("ETag");
            return manifest;
        } catch (const NetworkError& stall) {
            // The text read so far went with the local ManifestText, so the next pass sends the
            // request again and reads from the first byte. The loop has no limit of its own:
            // giving up must come as an exception from the opener or from the wait.
            response.close();
            detail::wait_before_retry(stall, attempts, log, context);
        }
    }
}

}  // namespace

ManifestText fetch_manifest_text(const std::string& url, const HttpHeaders& headers,
                                 QueueRetryContext& context, const LogSink& log,
                                 const fs::path& local_root, std::size_t limit, bool use_kept) {
    const std::optional<KeptTag> tag = use_kept ? read_tag(local_root, url) : std::nullopt;
    if (tag) {
        if (std::optional<ManifestText> fetched =
                get_manifest(url, headers, tag->etag, context, log, limit)) {
            return std::move(*fetched);
        }
        if (std::optional<std::string> kept = read_kept(local_root, *tag, limit)) {
            return ManifestText{std::move(*kept), tag->etag, true, url};
        }
        // The kept copy went bad since: the manifest once more, whole.
    }
    // The dereference holds because get_manifest returns nullopt just for a 304 to a request that
    // carried a tag, and this one carries none.
    return std::move(*get_manifest(url, headers, std::nullopt, context, log, limit));
}

void keep_manifest(const fs::path& local_root, const ManifestText& manifest) noexcept {
    if (manifest.reused) return;
    try {
        // The record is split at newlines, so a line break in the ETag or the URL would shift the
        // fields that read_tag cuts out. An empty ETag would be refused there too.
        const bool usable = manifest.etag && !manifest.etag->empty() &&
                            manifest.etag->find_first_of("\r\n") == std::string::npos &&
                            manifest.url.find_first_of("\r\n") == std::string::npos;
        if (!usable) {
            (void)platform::remove_file(state_file_path(local_root, KEPT_MANIFEST_TAG_NAME));
            (void)platform::remove_file(state_file_path(local_root, KEPT_MANIFEST_NAME));
            return;
        }
        // The tag goes first, so that a run stopped between the two writes leaves a tag that
        // matches no text rather than a text under another one's tag.
        (void)platform::remove_file(state_file_path(local_root, KEPT_MANIFEST_TAG_NAME));
        write_state_file(local_root, KEPT_MANIFEST_NAME, manifest.text);
        // Until this write commits, a run that stopped after the text finds no tag and asks for
        // the manifest without one. An old record that survived the removal fails read_kept's
        // digest test against a different text.
        write_state_file(
            local_root, KEPT_MANIFEST_TAG_NAME,
            *manifest.etag + "\n" + format::sha256_hex(manifest.text) + "\n" + manifest.url + "\n");
    } catch (...) {
        // A full disk: the next run fetches the manifest whole.
    }
}

}  // namespace patcher::engine
