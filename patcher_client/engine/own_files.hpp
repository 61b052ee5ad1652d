// The patcher's own installation: the files its package puts beside the program, named by a
// list the package build writes. A run whose local root holds them leaves them as it leaves the
// excluded "PatcherClient.exe": they are never compared with the manifest, downloaded, written
// from a bundle or deleted by the sweep, so a patcher installed into the game folder keeps
// working after any run there.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "patcher_client/engine/local_tree.hpp"

namespace patcher::engine {

// Beside the program; the package lists it too.
inline constexpr std::string_view OWN_FILES_LIST_NAME = "PatcherClient-files.txt";

struct Installation {
    std::filesystem::path folder;    // the program's folder
    std::vector<std::string> files;  // below it, normalised, "/" between components
};

// The list's paths: UTF-8, one a line (LF or CR LF), "/" or "\" between components. Blank lines
// and lines that begin with "#" say nothing; a path that would leave the folder (or names the
// folder itself) is dropped, since the package puts nothing there.
std::vector<std::string> parse_own_files_list(std::string_view text);

// The installation in program_folder; nullopt when it holds no list (a build tree, or a copy
// installed by the system's package manager, which keeps its files out of game folders).
// A list that exists but cannot be read throws std::filesystem::filesystem_error.
std::optional<Installation> read_installation(const std::filesystem::path& program_folder);

// The files of an installation that lie inside one local root, as relative paths below it.
class OwnFiles {
  public:
    OwnFiles() = default;
    // Relative paths below the root, in any spelling normalize_relative_path accepts.
    explicit OwnFiles(const std::vector<std::string>& relative_paths);

    // Both folders are compared with every link resolved, so the installation is found
    // through any spelling of the root; nothing when either cannot be resolved.
    static OwnFiles inside(const std::filesystem::path& local_root,
                           const Installation& installation);

    bool empty() const { return paths_.empty(); }
    // True for a manifest path, member name or file below the root that names one of the
    // files: compared in local form (local_form_of), letter case ignored where the file system
    // ignores it.
    bool holds(std::string_view relative_path) const;
    // The local forms, for a sweep's kept set.
    const KeptSet& paths() const { return paths_; }

  private:
    KeptSet paths_;
    KeptSet keys_;  // platform::name_key of each, where names ignore letter case
};

}  // namespace patcher::engine
