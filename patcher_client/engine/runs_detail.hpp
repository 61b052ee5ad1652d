// Internals of the patch runs, visible to tests and fuzz targets: when a file comes on its own,
// and the bundle request body. The manifest's filter pass is manifest.hpp's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "patcher_client/engine/manifest.hpp"

namespace patcher::engine::detail {

// Files of at least this many bytes (by the manifest's "size") are not asked for in a hybrid
// run's bundle but downloaded on their own into resumable partial files, so that a run stopped
// or killed in the middle of one loses at most a few seconds of transfer.
inline constexpr std::uint64_t SINGLE_DOWNLOAD_MIN_SIZE = std::uint64_t{8} << 20;

// {"files": ["a", "b"]} with ", " and ": ", every string escaped to pure ASCII. The paths are
// UTF-8 (they come from a parsed manifest); other bytes throw nlohmann::json::type_error.
std::string bundle_request_body(const std::vector<std::string_view>& paths);

}  // namespace patcher::engine::detail
