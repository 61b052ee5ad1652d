// Internals of the HTTP client, visible to tests.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <utility>

#include "patcher_client/engine/http.hpp"

namespace patcher::engine::detail {

inline constexpr int MAX_REDIRECTS = 30;

enum class FailureKind {
    transient,  // connecting or sending failed: NetworkError worth another attempt
    permanent,  // the request cannot be made at all (bad URL, scheme, TLS): NetworkError
    broken,     // the connection failed after the request went out: PatchError
};

// How a libcurl result code (CURLcode) that ended a transfer is reported.
FailureKind classify_failure(int curl_code, bool request_sent);

// Whether a libcurl result code that ended a body part-way is the connection breaking (reset,
// closed before the announced length, a server going down): worth another attempt that asks for
// the rest, like a stall. Anything else (a certificate, a protocol error of ours) is not.
bool body_break_is_transient(int curl_code);

// The low-speed rule over the time spent waiting for a body: samples of (seconds waited so far,
// body bytes so far), enough to look back one window.
class SpeedWindow {
  public:
    SpeedWindow(double bytes_per_second, double seconds)
        : bytes_per_second_(bytes_per_second), seconds_(seconds) {}
    // True when the bytes of the last `seconds` of waiting (and at least that long has been
    // waited) average less than bytes_per_second.
    bool too_slow(double waited, std::uint64_t bytes);

  private:
    double bytes_per_second_;
    double seconds_;
    std::deque<std::pair<double, std::uint64_t>> samples_;
};

}  // namespace patcher::engine::detail
