// Failure kinds of the update engine. A NetworkError is a request that could not be made or
// whose final status lies outside 200-299; every other failure is some other exception
// (PatchError for the engine's own, std::filesystem::filesystem_error, JSON parse errors...).
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace patcher::engine {

// One line of log text, without a trailing newline.
using LogSink = std::function<void(const std::string& line)>;
// Fraction of a hybrid run's work, 0.1 to 0.8.
using ProgressSink = std::function<void(double fraction)>;

struct HttpHeader {
    std::string name;
    std::string value;
    friend bool operator==(const HttpHeader&, const HttpHeader&) = default;
};
using HttpHeaders = std::vector<HttpHeader>;

// Case-insensitive lookup; the last occurrence wins.
std::optional<std::string> find_header(const HttpHeaders& headers, std::string_view name);
// Replaces every header of that name (case-insensitive) with one header holding value.
void set_header(HttpHeaders& headers, std::string_view name, std::string value);
void remove_header(HttpHeaders& headers, std::string_view name);

class NetworkError : public std::runtime_error {
  public:
    // A request that got no HTTP answer (connect, resolve, send, TLS failure, unusable URL).
    NetworkError(const std::string& description, bool transient)
        : std::runtime_error(description), transient_(transient) {}
    // A final status outside 200-299: "HTTP Error <code>: <reason>".
    NetworkError(int status, std::string reason, HttpHeaders headers)
        : std::runtime_error("HTTP Error " + std::to_string(status) + ": " + reason),
          status_(status),
          reason_(std::move(reason)),
          headers_(std::move(headers)) {}

    // 0 when there was no HTTP answer.
    int status() const noexcept { return status_; }
    const std::string& reason() const noexcept { return reason_; }
    const HttpHeaders& headers() const noexcept { return headers_; }
    // An OS-level failure while connecting or sending, worth another attempt.
    bool transient() const noexcept { return transient_; }

  private:
    int status_ = 0;
    std::string reason_;
    HttpHeaders headers_;
    bool transient_ = false;
};

// The engine's own failures that are not network errors: a connection that breaks after the
// request was sent, a wrong success status, a digest mismatch, a bad bundle.
class PatchError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// A reply body longer than its reader's limit (HttpResponse::read_all), found before more than
// the limit and one piece were read.
class ReplyTooLarge : public PatchError {
  public:
    explicit ReplyTooLarge(std::size_t limit)
        : PatchError("Reply body is larger than " + std::to_string(limit) + " bytes"),
          limit_(limit) {}
    std::size_t limit() const noexcept { return limit_; }

  private:
    std::size_t limit_;
};

// Bytes from the server that are not what they should be: content whose digest differs from
// the manifest's, a bundle the zip reader cannot read. Worth one more download from the start
// when the bytes continued a partial file of an earlier run (it may hold another release).
class ContentError : public PatchError {
  public:
    using PatchError::PatchError;
};

// The run was asked to stop (Cancellation) and did, at a safe point.
class Cancelled : public std::runtime_error {
  public:
    Cancelled() : std::runtime_error("Patch cancelled") {}
};

}  // namespace patcher::engine
