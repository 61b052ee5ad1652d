// The program's single entry: the window for no arguments or "--gui", the command line otherwise.
#include <iostream>
#include <string>
#include <vector>

#include "patcher_client/app/cli.hpp"
#include "patcher_client/app/installation.hpp"
#include "patcher_client/engine/platform.hpp"

#if PATCHER_WITH_GUI
#include "patcher_client/app/window.hpp"
#endif

int main(int argc, char** argv) {
    patcher::engine::platform::prepare_standard_streams();
    const std::vector<std::string> args = patcher::engine::platform::program_arguments(argc, argv);
    // The files the package installed beside the program, which no run may touch.
    const auto installation =
        patcher::app::own_installation([](const std::string& line) { std::cerr << line << '\n'; });
    if (patcher::app::wants_window(args)) {
#if PATCHER_WITH_GUI
        return patcher::app::run_gui(argc, argv, installation);
#else
        std::cerr
            << "The window is not available in this build; see --help for the command line.\n";
        return patcher::app::EXIT_USAGE;
#endif
    }
    return patcher::app::main_cli(args, installation);
}
