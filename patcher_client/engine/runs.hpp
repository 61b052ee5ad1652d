// The three patch runs. Each is a blocking call that reports through its log sink and returns
// normally only when the local root matches what the run fetched.
#pragma once

#include <filesystem>
#include <string>

#include "patcher_client/engine/errors.hpp"

namespace patcher::engine {

// The default log sink: the line and a line break on standard output.
void print_log_line(const std::string& line);

void patch_from_manifest(const std::string& server_url, const std::filesystem::path& local_root,
                         bool delete_extraneous = false, const std::string& token = {},
                         const LogSink& log = print_log_line);

void patch_from_bundle(const std::string& server_url, const std::filesystem::path& local_root,
                       bool delete_extraneous = false, const std::string& token = {},
                       const LogSink& log = print_log_line);

void patch_from_hybrid(const std::string& server_url, const std::filesystem::path& local_root,
                       bool delete_extraneous = false, const std::string& token = {},
                       const LogSink& log = print_log_line, const ProgressSink& progress = {});

}  // namespace patcher::engine
