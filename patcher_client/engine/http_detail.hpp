// Internals of the HTTP client, visible to tests.
#pragma once

#include <string>

namespace patcher::engine::detail {

inline constexpr int MAX_REDIRECTS = 30;

// Time limits of one request: connecting (resolve, TCP and TLS), and silence while the request
// goes out or the answer comes in. A request marked slow_answer (a bundle the server may build
// before it replies) waits up to slow_answer_seconds for its status line.
struct HttpLimits {
    double connect_seconds = 30;
    double stall_seconds = 60;
    double slow_answer_seconds = 600;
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

}  // namespace patcher::engine::detail
