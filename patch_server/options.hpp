// patch-server's command line: what to serve, export or do with keys.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "patch_server/release_signing.hpp"
#include "patch_server/server.hpp"

namespace patcher::server {

// What patch-server does instead of serving or exporting.
struct KeyCommand {
    // --generate-key FILE
    std::optional<std::filesystem::path> generate;
    // --rotate-keys: the next key list
    std::optional<KeyRotation> rotate;
};

// Parses the command line as main() receives it (argv[0] is the program name). A key command
// (--generate-key, --rotate-keys) comes back in key_command instead of a config. Returns neither
// and fills message when the program should exit instead: status 0 for --help and --version (their
// text), 2 for a wrong command line (one line naming the problem, then where help is).
struct ParsedCommandLine {
    std::optional<ServerConfig> config;
    std::optional<KeyCommand> key_command;
    int exit_status = 0;
    std::string message;
};
ParsedCommandLine parse_command_line(int argc, const char* const argv[]);

}  // namespace patcher::server
