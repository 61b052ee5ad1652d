// How the manifest's text arrives: asked for gzip (libcurl decodes it), and only when it changed.
// The last manifest a run accepted stays in the state folder with the ETag it came with; the
// next run sends that tag in If-None-Match, and a 304 answer reuses the kept text. What a run
// gets is the text exactly as the server published it, fetched or reused, before it is parsed.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "patcher_client/engine/transfer.hpp"

namespace patcher::engine {

inline constexpr std::string_view KEPT_MANIFEST_NAME = "manifest";
// The kept manifest's ETag, the SHA-256 of its text and the URL it came from, one a line.
inline constexpr std::string_view KEPT_MANIFEST_TAG_NAME = "manifest-tag";

struct ManifestText {
    std::string text;
    std::optional<std::string> etag;  // the answer's ETag, as sent
    bool reused = false;              // a 304: text is the kept copy
    std::string url;                  // where it came from
};

// GET url for the manifest (headers: the token), through the retrying opener, with
// "Accept-Encoding: gzip" and, when local_root's state folder keeps an earlier manifest of the
// same url (and use_kept), its ETag in If-None-Match. A 200 must carry at most limit bytes of
// (decoded) text (ReplyTooLarge); another success status fails with "Request failed with status
// <status>". A 304 reuses the kept text when it is whole (its SHA-256 as recorded) and within
// limit; otherwise the manifest is asked for again, without the tag.
ManifestText fetch_manifest_text(const std::string& url, const HttpHeaders& headers,
                                 QueueRetryContext& context, const LogSink& log,
                                 const std::filesystem::path& local_root,
                                 std::size_t limit = MAX_JSON_REPLY_BYTES, bool use_kept = true);

// Keeps a manifest that was parsed and accepted as the copy the next run may reuse, through the
// safe write path: the text first, then its tag. One that came without an ETag removes any kept
// copy instead. Never fails: without a kept copy the next run fetches the manifest whole.
void keep_manifest(const std::filesystem::path& local_root, const ManifestText& manifest) noexcept;

}  // namespace patcher::engine
