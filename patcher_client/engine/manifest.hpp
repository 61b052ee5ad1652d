// The manifest as a run reads it: one streaming pass that keeps the entries a run may touch,
// their texts in one store. Internals, visible to tests and fuzz targets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "patcher_client/engine/local_tree.hpp"

namespace patcher::engine::detail {

enum class DigestState : std::uint8_t { text, missing, not_text };

// A manifest entry that the filter pass kept: where its path and digest stand in the
// manifest's text store.
// Offsets fit 32 bits: a manifest reply is at most MAX_JSON_REPLY_BYTES.
struct KeptEntry {
    std::uint32_t path_at = 0;
    std::uint32_t path_size = 0;
    std::uint32_t digest_at = 0;
    std::uint32_t digest_size = 0;
    std::uint32_t chunk_index_at = 0;  // "chunk_index" text, empty when absent or not text
    std::uint32_t chunk_index_size = 0;
    std::uint32_t object_at = 0;  // "object" text, empty when absent or not text
    std::uint32_t object_size = 0;
    std::uint32_t position = 0;  // index in "files", for messages
    DigestState digest_state = DigestState::missing;
    bool has_size = false;    // a "size", stored after the chunk index's text
    bool executable = false;  // "executable": true
};

// What a run keeps of the manifest: the entries that are not excluded, in manifest order.
class FilteredManifest {
  public:
    std::vector<KeptEntry> kept;
    // The excluded entries, when the reader was asked to keep them (a run that checks every
    // bundle member against a signed manifest, the player's files included).
    std::vector<KeptEntry> excluded;

    // To kept, or with excluded set to the excluded entries.
    void add(std::string_view path, DigestState digest_state, std::string_view digest,
             std::size_t position, std::string_view chunk_index = {},
             std::optional<std::uint64_t> size = std::nullopt, std::string_view object = {},
             bool executable = false, bool excluded = false);
    // The path exactly as listed.
    std::string_view path(const KeptEntry& entry) const;
    // The entry's "chunk_index" (the digest naming its chunk index); empty when it has none.
    std::string_view chunk_index(const KeptEntry& entry) const;
    // The entry's "object" (where its content lives, relative to the manifest); empty when it
    // names none.
    std::string_view object(const KeptEntry& entry) const;
    // The entry's "size" when it gives one as a non-negative integer.
    std::optional<std::uint64_t> size(const KeptEntry& entry) const;
    // The entry says "executable": true (the server's copy may be run): the local copy must be
    // executable too.
    bool executable(const KeptEntry& entry) const { return entry.executable; }
    // The entry's "sha256"; PatchError when it is missing or not text.
    std::string_view expected_digest(const KeptEntry& entry) const;
    // The local forms (local_form_of) of the kept paths, for the sweep.
    KeptSet kept_set() const;

  private:
    std::string text_;
};

// Reads a manifest in one streaming pass and drops excluded paths. The text must be UTF-8 JSON
// without a byte-order mark (PatchError; nlohmann::json::exception for the reader's failures);
// the top level an object whose "files", if present, is an array of objects with a text "path"
// (PatchError naming the first entry that is not). "sha256" is looked at only when a run asks
// for it. url names the source in messages. With keep_excluded, excluded entries are kept
// apart in FilteredManifest::excluded.
FilteredManifest read_manifest(std::string_view body, const std::string& url,
                               bool keep_excluded = false);

}  // namespace patcher::engine::detail
