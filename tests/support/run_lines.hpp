// What a run's tests compare: its own lines, and the requests it made.
#pragma once

#include <string>
#include <vector>

#include "tests/support/test_server.hpp"

namespace patcher::test {

// The run's own lines: the rate and completion lines of downloads ("... MB/s") left out.
inline std::vector<std::string> without_rate_lines(const std::vector<std::string>& lines) {
    std::vector<std::string> result;
    for (const std::string& line : lines) {
        if (!line.ends_with(" MB/s")) result.push_back(line);
    }
    return result;
}

// "<method> <target>" of each request, in the order they came.
inline std::vector<std::string> request_targets(const std::vector<RecordedRequest>& requests) {
    std::vector<std::string> result;
    for (const RecordedRequest& r : requests) result.push_back(r.method + " " + r.target);
    return result;
}

}  // namespace patcher::test
