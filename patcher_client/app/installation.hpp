// Where the program runs from, and which files its package installed there.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "patcher_client/engine/own_files.hpp"

namespace patcher::app {

// The folder of the running executable; nullopt when the system does not say.
std::optional<std::filesystem::path> program_folder();

// The program's own installation, read once at start. A list that cannot be read is reported
// through warn (one line) and protects nothing beyond the excluded "PatcherClient.exe".
std::optional<engine::Installation> own_installation(
    const std::function<void(const std::string&)>& warn);

// The installation's files inside one local root (none without an installation).
engine::OwnFiles own_files_inside(const std::filesystem::path& local_root,
                                  const std::optional<engine::Installation>& installation);

}  // namespace patcher::app
