// The command line: one patch run from options, progress on standard output.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "patcher_client/engine/own_files.hpp"

namespace patcher::app {

enum ExitStatus : int {
    EXIT_OK = 0,
    EXIT_RUN_FAILED = 1,
    EXIT_USAGE = 2,
};

// True when the program should open the window: no arguments, or "--gui" anywhere.
bool wants_window(const std::vector<std::string>& args);

// Parses args (without the program name), runs the chosen patch run and returns the exit
// status. Run lines go to standard output; failures and usage errors to standard error. The
// installation's files inside the root are left alone (see engine/own_files.hpp).
int main_cli(const std::vector<std::string>& args,
             const std::optional<engine::Installation>& installation = std::nullopt);

}  // namespace patcher::app
