// The three patch runs behind one call, for tables of cases that run every mode.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "patcher_client/engine/cancellation.hpp"
#include "patcher_client/engine/runs.hpp"

namespace patcher::test {

// Lets a table of test cases pick a patch run by value. run_mode maps the value to the matching
// engine call, always with an empty token, and lets its exceptions through. failure_of_run wraps
// it and turns a std::exception into its text, so a case can compare the outcome with one string
// or nullopt.
enum class RunMode { manifest, hybrid, bundle };

inline std::string mode_name(RunMode mode) {
    switch (mode) {
        case RunMode::manifest:
            return "manifest";
        case RunMode::hybrid:
            return "hybrid";
        case RunMode::bundle:
            return "bundle";
    }
    return "?";
}

inline void run_mode(RunMode mode, const std::string& url, const std::filesystem::path& root,
                     bool delete_extraneous, const engine::LogSink& log,
                     const engine::RunOptions& options = {}) {
    switch (mode) {
        case RunMode::manifest:
            engine::patch_from_manifest(url, root, delete_extraneous, {}, log, options);
            break;
        case RunMode::hybrid:
            // The hybrid call takes one more argument than the other two, a progress callback
            // before the options; it is left empty here.
            engine::patch_from_hybrid(url, root, delete_extraneous, {}, log, {}, options);
            break;
        case RunMode::bundle:
            engine::patch_from_bundle(url, root, delete_extraneous, {}, log, options);
            break;
    }
}

// The run's failure description, or nullopt when it succeeded.
inline std::optional<std::string> failure_of_run(RunMode mode, const std::string& url,
                                                 const std::filesystem::path& root,
                                                 bool delete_extraneous,
                                                 const engine::LogSink& log) {
    try {
        run_mode(mode, url, root, delete_extraneous, log);
    } catch (const std::exception& e) {
        // The text is copied into a string because what() points into the exception, which ends
        // with this handler.
        return std::string(e.what());
    }
    return std::nullopt;
}

}  // namespace patcher::test
