// A hybrid run's bundle download. When the answer's first local header gives the member's size
// (patch-server's bundles never use data descriptors), the members are extracted while the
// bundle arrives (BundleStream), each checked against the manifest before it replaces a file,
// so the bundle never lies on disk beside the files it brings; a run stopped or killed loses only
// the members that were on their way. Any other answer is written to the bundle file, to be
// extracted from there once it is complete, as before; a partial bundle file an earlier run left
// is continued that way too.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "patcher_client/engine/bundle.hpp"
#include "patcher_client/engine/transfer.hpp"

namespace patcher::engine::detail {

struct BundleDownload {
    bool streamed = false;
    // Written to the bundle file: whether it continued a partial file of an earlier run.
    bool continued = false;
    // Streamed: the safe names of the members written, as extract_to gives them.
    std::vector<std::string> written;
};

struct BundleTarget {
    std::filesystem::path local_root;
    std::filesystem::path bundle_file;  // where a bundle that is not streamed ends up
    std::filesystem::path partial;      // and where it is written first
    ExtractOptions extract;             // for a streamed bundle
    std::function<void()> on_open;      // a streamed bundle is recognised (its reader's thread)
    bool stream = true;                 // false: always written to the bundle file
};

// Downloads the answer to request (through download_into: resumption, attempts, rate lines).
BundleDownload download_bundle(const Request& request, const BundleTarget& target,
                               const TransferProgress& progress, QueueRetryContext* context,
                               const LogSink& log, const std::string& label);

}  // namespace patcher::engine::detail
