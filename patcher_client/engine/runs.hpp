// The three patch runs. Each is a blocking call that reports through its log sink and returns
// normally only when the local root matches what the run fetched. Every file that the manifest
// gives a digest for is checked before it replaces the local one. A run holds the root's lock
// (state_folder.hpp) from before its first request to its end: a second run on the same root
// fails at once with "Another patch is running in <root>". With cancel, a stop request ends the
// run at the next safe point with Cancelled; a run that holds a session ticket then gives it back
// (POST /release) before it ends, whatever its mode. Manifest and hybrid runs keep the digests
// they computed or verified in the state folder (digest_cache.hpp): a file whose size, times and
// identity are unchanged since is judged without being read again.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "patcher_client/engine/cancellation.hpp"
#include "patcher_client/engine/errors.hpp"
#include "patcher_client/engine/own_files.hpp"
#include "patcher_client/engine/release_trust.hpp"
#include "patcher_client/engine/transfer.hpp"

namespace patcher::engine {

// own_files: the patcher's own files inside local_root (see own_files.hpp), which no run
// compares, downloads, writes from a bundle or sweeps.

// The default log sink: the line and a line break on standard output.
void print_log_line(const std::string& line);

// What a run may be given beyond its server, folder, sweep flag, token and log sink. Every
// member's default changes nothing.
struct RunOptions {
    // Checked at safe points; a stop ends the run with Cancelled.
    const Cancellation* cancel = nullptr;
    // The patcher's own installation inside the root: never compared, written or swept.
    OwnFiles own_files{};
    // Hash every listed file, whatever the digest cache in the state folder says, and write the
    // cache anew from what was found ("verify files").
    bool verify = false;
    // Not empty: the run installs only a release signed by these keys (or the key lists that
    // follow them), as release_trust.hpp says, in every mode; every bundle member is then
    // checked against the signed manifest before it is installed. Empty: the plain protocol.
    TrustedKeys trusted_keys{};
    // A cap on the bytes per second the whole run receives, every transfer of it together; 0:
    // none.
    std::uint64_t max_bytes_per_second = 0;
    // Told how each download goes (transfer.hpp), from the thread that downloads.
    TransferSink transfers{};
    // The time and waits of the run's requests and its bandwidth cap, and the settings of its
    // network layer; the real ones unless a test passes its own.
    Clock clock{};
    NetworkSettings network{};
};

void patch_from_manifest(const std::string& server_url, const std::filesystem::path& local_root,
                         bool delete_extraneous = false, const std::string& token = {},
                         const LogSink& log = print_log_line, const RunOptions& options = {});

void patch_from_bundle(const std::string& server_url, const std::filesystem::path& local_root,
                       bool delete_extraneous = false, const std::string& token = {},
                       const LogSink& log = print_log_line, const RunOptions& options = {});

void patch_from_hybrid(const std::string& server_url, const std::filesystem::path& local_root,
                       bool delete_extraneous = false, const std::string& token = {},
                       const LogSink& log = print_log_line, const ProgressSink& progress = {},
                       const RunOptions& options = {});

}  // namespace patcher::engine
