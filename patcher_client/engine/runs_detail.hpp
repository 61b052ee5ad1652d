// Internals of the patch runs, visible to tests and fuzz targets: the manifest's filter pass
// and the bundle request body.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "patcher_client/engine/local_tree.hpp"

namespace patcher::engine::detail {

// A manifest entry that the filter pass kept.
struct KeptEntry {
    std::string path;
    const nlohmann::json* entry;  // points into the manifest it was read from
    std::size_t position;         // index in "files", for messages
};

struct FilteredManifest {
    std::vector<KeptEntry> kept;
    KeptSet kept_set;
};

// Reads "files" and drops excluded paths. Every entry must be an object with a text "path";
// anything else throws PatchError. "sha256" is not looked at here.
FilteredManifest filter_manifest(const nlohmann::json& manifest);

// The kept entry's "sha256"; PatchError when it is missing or not text.
const std::string& expected_digest(const KeptEntry& kept);

// {"files": ["a", "b"]} with ", " and ": ", every string escaped to pure ASCII. The paths are
// UTF-8 (they come from a parsed manifest); other bytes throw nlohmann::json::type_error.
std::string bundle_request_body(const std::vector<std::string>& paths);

}  // namespace patcher::engine::detail
