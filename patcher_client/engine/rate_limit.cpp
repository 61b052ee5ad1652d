/*
 * Parses a byte rate from text and paces transfers against one shared budget. wait_for_turn holds
 * a caller until the budget is above zero; take charges bytes once they have arrived, so the
 * budget may go negative and later callers wait off the debt. Both refill the budget for the time
 * passed first, and both touch it only under the mutex.
 */
#include "patcher_client/engine/rate_limit.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "patcher_client/engine/transfer_detail.hpp"

namespace patcher::engine {
namespace {

constexpr std::size_t MIN_PIECE = 1024;
constexpr std::size_t MAX_PIECE = 256 * 1024;
// Rates are kept exact in a double up to here.
constexpr double MAX_RATE = 9007199254740992.0;  // 2^53

}  // namespace

std::optional<std::uint64_t> parse_byte_rate(std::string_view text) {
    std::size_t at = 0;
    double whole = 0;
    std::size_t digits = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
        whole = whole * 10 + (text[at++] - '0');
        ++digits;
    }
    double fraction = 0;
    if (at < text.size() && text[at] == '.') {
        ++at;
        double scale = 0.1;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
            fraction += (text[at++] - '0') * scale;
            scale /= 10;
            ++digits;
        }
    }
    // Digits on either side of the dot are enough: "5." and ".5K" (512) pass, "." does not.
    if (digits == 0) return std::nullopt;
    double unit = 1;
    if (at < text.size()) {
        switch (text[at++]) {
            case 'K':
            case 'k':
                unit = 1024.0;
                break;
            case 'M':
            case 'm':
                unit = 1024.0 * 1024;
                break;
            case 'G':
            case 'g':
                unit = 1024.0 * 1024 * 1024;
                break;
            case 'B':
            case 'b':
                break;
            default:
                return std::nullopt;
        }
    }
    if (at != text.size()) return std::nullopt;
    const double rate = std::floor((whole + fraction) * unit);
    if (!(rate <= MAX_RATE)) return std::nullopt;
    if (rate < 1 && whole + fraction > 0) return std::nullopt;  // "0.5": not none, not a rate
    return static_cast<std::uint64_t>(rate);
}

// A rate of 0 becomes 1, not "no cap", which keeps the division in wait_for_turn off zero.
// piece_size() reads rate_, so rate_ must stay declared before reserve_.
RateLimit::RateLimit(std::uint64_t bytes_per_second, Clock clock)
    : rate_(std::max<std::uint64_t>(bytes_per_second, 1)),
      clock_(std::move(clock)),
      reserve_(static_cast<double>(piece_size())) {}

std::size_t RateLimit::piece_size() const {
    // 500K is 512000, which gives pieces of 64000 bytes; from 2M (2097152 / 8 = 262144) on, the
    // maximum holds.
    return static_cast<std::size_t>(std::clamp<std::uint64_t>(rate_ / 8, MIN_PIECE, MAX_PIECE));
}

// The caller holds mutex_. The first call only notes the time, and a clock that steps back adds
// nothing.
void RateLimit::refill(double now) {
    if (last_ && now > *last_) {
        budget_ = std::min(reserve_, budget_ + (now - *last_) * static_cast<double>(rate_));
    }
    if (!last_ || now > *last_) last_ = now;
}

void RateLimit::wait_for_turn(const Cancellation* cancel) {
    for (;;) {
        double wait = 0;
        {
            const std::lock_guard lock(mutex_);
            refill(detail::now_seconds(clock_));
            if (budget_ > 0) return;
            // Until the budget is back above zero; a little more, so that the next look finds it
            // there rather than a hair short.
            wait = (-budget_ + 1) / static_cast<double>(rate_);
        }
        // Sleeps with the mutex released, so that other threads can go on. A budget of -64000 at
        // 512000 a second waits about 0.125 s; longer waits are cut into looks at most a second
        // apart.
        detail::sleep_seconds(clock_, std::min(wait, 1.0), cancel);
    }
}

void RateLimit::take(std::uint64_t bytes) {
    if (bytes == 0) return;
    const std::lock_guard lock(mutex_);
    // Idle time is credited before the charge, so that the reserve caps it; the other way round, a
    // long pause would pay for more than the reserve.
    refill(detail::now_seconds(clock_));
    budget_ -= static_cast<double>(bytes);
}

}  // namespace patcher::engine
