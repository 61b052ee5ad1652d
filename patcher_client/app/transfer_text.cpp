#include "patcher_client/app/transfer_text.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>

namespace patcher::app {
namespace {

constexpr double MB = 1024.0 * 1024.0;

std::string fixed(double value, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

// "213 of 300 MiB": the unit is the largest the total fills at least once; as many decimals as
// keep about three figures of the total.
std::string sizes_text(std::uint64_t done, std::uint64_t total) {
    static constexpr const char* UNITS[] = {"bytes", "KiB", "MiB", "GiB", "TiB"};
    std::size_t unit = 0;
    double scale = 1;
    while (unit + 1 < std::size(UNITS) && static_cast<double>(total) >= scale * 1024) {
        scale *= 1024;
        ++unit;
    }
    const double whole = static_cast<double>(total) / scale;
    const int decimals = unit == 0 || whole >= 100 ? 0 : whole >= 10 ? 1 : 2;
    // Rounded down, so that a part never shows as the whole.
    const double step = std::pow(10.0, decimals);
    const double part = std::floor(static_cast<double>(done) / scale * step) / step;
    return fixed(part, decimals) + " of " + fixed(whole, decimals) + " " + UNITS[unit];
}

}  // namespace

std::optional<double> transfer_fraction(const engine::TransferStatus& status) {
    if (status.total == 0) return std::nullopt;
    return std::min(1.0, static_cast<double>(status.done) / static_cast<double>(status.total));
}

std::optional<std::string> time_left_text(double seconds) {
    if (!(seconds >= 0) || seconds > 99 * 3600.0) return std::nullopt;
    const auto whole = static_cast<long long>(std::ceil(seconds));
    char text[32];
    if (whole < 60) {
        std::snprintf(text, sizeof text, "%lld s", whole);
    } else if (whole < 3600) {
        std::snprintf(text, sizeof text, "%lld min %02lld s", whole / 60, whole % 60);
    } else {
        std::snprintf(text, sizeof text, "%lld h %02lld min", whole / 3600, whole % 3600 / 60);
    }
    return text;
}

std::string transfer_status_text(const engine::TransferStatus& status) {
    const std::string rate = fixed(status.bytes_per_second / MB, 2);
    if (status.total == 0) {
        return status.label + ": " + fixed(static_cast<double>(status.done) / MB, 1) +
               " MB downloaded at " + rate + " MB/s";
    }
    // Rounded down too: "100.0%" only once every byte is there.
    const double percent = std::floor(*transfer_fraction(status) * 1000) / 10;
    std::string text = status.label + ": " + fixed(percent, 1) + "% (" +
                       sizes_text(status.done, status.total) + ")";
    if (status.bytes_per_second <= 0) return text;
    text += " at " + rate + " MB/s";
    if (status.finished || status.done >= status.total) return text;
    const double left = static_cast<double>(status.total - status.done) / status.bytes_per_second;
    if (const std::optional<std::string> time = time_left_text(left)) {
        text += ", " + *time + " left";
    }
    return text;
}

}  // namespace patcher::app
