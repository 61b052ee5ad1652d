// A bandwidth cap shared by every transfer of a run: the bundle, single files and the ranges of
// delta downloads, however many are under way at once, draw on one budget of bytes per second.
// libcurl's own cap (CURLOPT_MAX_RECV_SPEED_LARGE) holds for one handle only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>

#include "patcher_client/engine/cancellation.hpp"
#include "patcher_client/engine/transfer.hpp"

namespace patcher::engine {

// A rate in curl's --limit-rate form: a number of bytes per second, with or without a fraction,
// optionally followed by one unit letter, K, M or G (1024, 1024^2, 1024^3; either case) or B.
// "500K", "2M", "1.5M", "0" (no cap). nullopt for anything else, for a rate that is not 0 but
// below one byte per second, and for one beyond 2^53.
std::optional<std::uint64_t> parse_byte_rate(std::string_view text);

// A token bucket: the budget fills at the cap's rate up to a small reserve, and every byte that
// arrives is taken from it, also when that takes it below zero; a transfer waits for its turn
// while it is below zero. Over any stretch of time the bytes received stay within the rate times
// that time plus the reserve, and a transfer that always wants more receives the full rate. The
// clock and the waits are the run's (its Clock). Safe for any number of threads.
class RateLimit {
  public:
    explicit RateLimit(std::uint64_t bytes_per_second, Clock clock = {});
    RateLimit(const RateLimit&) = delete;
    RateLimit& operator=(const RateLimit&) = delete;

    std::uint64_t bytes_per_second() const { return rate_; }
    // Bytes a transfer should take from the network at once: about an eighth of a second's
    // worth, at least 1 KiB (libcurl's smallest receive buffer), at most 256 KiB.
    std::size_t piece_size() const;

    // Returns once the budget is above zero; a stop request ends the wait with Cancelled.
    void wait_for_turn(const Cancellation* cancel = nullptr);
    // Bytes that arrived.
    void take(std::uint64_t bytes);

  private:
    void refill(double now);

    const std::uint64_t rate_;
    const Clock clock_;
    const double reserve_;  // the most the budget holds: what a transfer may take at once
    std::mutex mutex_;
    double budget_ = 0;
    std::optional<double> last_;  // when the budget was last filled
};

}  // namespace patcher::engine
