#include "patcher_client/engine/runs.hpp"

#include <cstdio>

namespace patcher::engine {

void print_log_line(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

}  // namespace patcher::engine
