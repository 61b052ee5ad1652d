// How both front ends tell a run's failure, in one place.
#pragma once

#include <string>

namespace patcher::app {

struct RunFailure {
    enum class Kind { cancelled, network, other };
    Kind kind = Kind::other;
    // "Failed to contact server" (network) or "Patching failed" (other); empty when cancelled.
    std::string prefix;
    // The failure's own text: "Patch cancelled", the exception's what(), "Out of memory", or
    // "unknown error" for an exception that is not a std::exception.
    std::string description;
};

// The failure being handled; call it inside a catch block only.
RunFailure current_run_failure();

}  // namespace patcher::app
