// Internals of the HTTP client, visible to tests.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <utility>

namespace patcher::engine::detail {

inline constexpr int MAX_REDIRECTS = 30;

// Time limits of one request: connecting (resolve, TCP and TLS), and silence while the request
// goes out or the answer comes in. A request marked slow_answer (a bundle the server may build
// before it replies) waits up to slow_answer_seconds for its status line. A body that brings
// less than low_speed_bytes_per_second over the last low_speed_seconds spent waiting for it is
// a stall too (a server that drips a byte now and then is never silent); time the reader spends
// elsewhere (writing, hashing, waiting for the run's bandwidth cap) does not count.
struct HttpLimits {
    double connect_seconds = 30;
    double stall_seconds = 60;
    double slow_answer_seconds = 600;
    double low_speed_bytes_per_second = 1024;
    double low_speed_seconds = 60;
};

// The limits in force on this thread.
HttpLimits http_limits();

// Test seam: replaces the limits on this thread while it lives.
class ScopedHttpLimits {
  public:
    explicit ScopedHttpLimits(HttpLimits limits);
    ~ScopedHttpLimits();
    ScopedHttpLimits(const ScopedHttpLimits&) = delete;
    ScopedHttpLimits& operator=(const ScopedHttpLimits&) = delete;

  private:
    HttpLimits limits_;
    const HttpLimits* previous_;
};

// Test seam: TLS servers are verified against the certificates in this PEM file, on this
// thread while it lives, instead of the system's.
class ScopedTrustedCertificates {
  public:
    explicit ScopedTrustedCertificates(std::string pem_file);
    ~ScopedTrustedCertificates();
    ScopedTrustedCertificates(const ScopedTrustedCertificates&) = delete;
    ScopedTrustedCertificates& operator=(const ScopedTrustedCertificates&) = delete;

  private:
    std::string pem_file_;
    const std::string* previous_;
};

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
