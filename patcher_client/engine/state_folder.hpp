// The patcher's own files in a local root: the folder ".patcher" at its top, which no manifest
// path, bundle member or sweep ever reaches, and the lock in it that keeps a second run off a
// root that a run is patching.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "patcher_client/engine/platform.hpp"

namespace patcher::engine {

inline constexpr std::string_view STATE_FOLDER_NAME = ".patcher";
inline constexpr std::string_view LOCK_FILE_NAME = "lock";

// Where the state file of this name lives: <root>/.patcher/<name>. Each feature keeps its own
// files there, written through ReplacementFile (file_write.hpp), read only by the patcher.
std::filesystem::path state_file_path(const std::filesystem::path& local_root,
                                      std::string_view name);

// The whole of a state file and the time it was last written: read from a regular file opened
// without following a link; nothing when there is none, it is larger than max_bytes, or a read
// fails (a state file that cannot be read counts as absent).
struct StateFileBytes {
    std::string bytes;
    std::int64_t modified_ns = 0;
};
std::optional<StateFileBytes> read_state_file(const std::filesystem::path& file,
                                              std::uint64_t max_bytes);

// True when a relative path names the state folder or anything in it, in whatever spelling
// leads there ("./.patcher/x", and where letter case is ignored ".PATCHER/x").
bool is_state_path(std::string_view relative_path);

// Held by a run from before its first request to its end. The lock is advisory (flock,
// LockFileEx) and dies with the process, so a killed run never leaves a stale one.
class RootLock {
  public:
    // Creates the state folder (hidden) and its lock file when missing and takes the lock.
    // PatchError "Another patch is running in <root>" when another run holds it, or one
    // naming the state folder when it cannot be made (a file or a link in its place).
    explicit RootLock(const std::filesystem::path& local_root);

  private:
    platform::File file_;
};

}  // namespace patcher::engine
