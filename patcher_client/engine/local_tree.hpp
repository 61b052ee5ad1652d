// Rules joining relative paths (as the manifest names them) and files under the local root:
// exclusion, path mapping, digests and the sweep of files the server does not list.
#pragma once

#include <array>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>

#include "patcher_client/engine/cancellation.hpp"
#include "patcher_client/engine/errors.hpp"
#include "patcher_client/engine/platform.hpp"

namespace patcher::engine {

// Matched as whole normalised paths, letter case included.
inline constexpr std::array<std::string_view, 3> EXCLUDED_RELATIVE_PATHS = {
    "Client Files/Config/TesselPref.cfg",
    "Config/TesselPref.cfg",
    "PatcherClient.exe",
};

inline constexpr std::string_view NOT_ON_SERVER_NOTICE = "Deleting local file not on server: ";
inline constexpr std::string_view NOT_IN_BUNDLE_NOTICE = "Deleting local file not in bundle: ";

// Lexical normalisation: "\" counts as "/", drive and share prefixes kept, "." and empty
// components dropped, ".." resolved against an ordinary component before it.
std::string normalize_relative_path(std::string_view path);

// True for a path the patcher must never touch: unsafe (would leave the root, or holds a NUL
// byte that the file system would cut the name at), in the patcher's state folder ".patcher",
// one of EXCLUDED_RELATIVE_PATHS, below "Logs" or "ScreenShots", or a Config/SCREEN_GAME_*.cfg
// file.
bool is_excluded_relative_path(std::string_view relative_path);

// The relative path a file is written under: the normalised form, and on a file system that
// forbids some names (Windows) every component through windows_name_component, with components
// left empty dropped. Elsewhere it is the normalised form.
std::string local_form_of(std::string_view relative_path);

// The root, a separator unless the root ends with one, then local_form_of(relative_path) with
// "/" replaced by the platform's separator. Normalising first keeps ".." away from the file
// system, which would resolve it through folder links.
std::filesystem::path local_path_of(const std::filesystem::path& local_root,
                                    std::string_view relative_path);

// The file's path below the root, components joined with "/".
std::string relative_path_of(const std::filesystem::path& local_root,
                             const std::filesystem::path& file);

// 64 lowercase hex characters, read in pieces of 1 MiB. Open and read failures propagate as
// std::filesystem::filesystem_error.
std::string compute_sha256(const std::filesystem::path& file);

// Relative paths in normalised form.
using KeptSet = std::set<std::string, std::less<>>;

// Deletes every file under the root that is neither excluded nor kept; returns how many were
// deleted. Never fails: a file that cannot be deleted costs a "Failed to delete" line.
std::size_t sweep_extraneous_files(const std::filesystem::path& local_root, const KeptSet& kept,
                                   std::string_view notice, const LogSink& log);

namespace detail {

// compute_sha256 that stops between pieces when cancel is requested (Cancelled).
std::string compute_sha256(const std::filesystem::path& file, const Cancellation* cancel);

// The digest of a file and what the file was when it was opened, before a byte was read: any
// later change shows in its size, times or identity.
struct HashedFile {
    std::string sha256;
    platform::FileInfo info;
};
HashedFile hash_file(const std::filesystem::path& file, const Cancellation* cancel);

// A name component as Windows can hold it: each of ":<>|\"?*" and each control character
// (U+0001 to U+001F) becomes "_", trailing dots are removed (Windows drops them, so "a." and
// "a" are one file; a ":" would name a stream of another file), and a device name ("CON",
// "nul.txt", "COM1.log") gets "_" after its stem. The caller drops a component left empty.
std::string windows_name_component(std::string_view component);

}  // namespace detail
}  // namespace patcher::engine
