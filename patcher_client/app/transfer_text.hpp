// The window's status text for a download under way: the transfer line's figures with the bytes
// done and the time left, e.g. "Downloading bundle: 71.2% (213 of 300 MiB) at 4.00 MB/s,
// 22 s left". No Qt here, so that the wording is tested on its own.
#pragma once

#include <optional>
#include <string>

#include "patcher_client/engine/transfer.hpp"

namespace patcher::app {

// "<label>: <pct>% (<done> of <total> <unit>) at <rate> MB/s, <time> left". MB/s is the rate
// lines' MB (1,048,576 bytes); the sizes share one binary unit chosen by the total. The rate and
// the time are left out until there is a rate, the time once the download is finished. With an
// unknown total: the rate line's own "<label>: <mb> MB downloaded at <rate> MB/s".
std::string transfer_status_text(const engine::TransferStatus& status);

// done / total, when the total is known.
std::optional<double> transfer_fraction(const engine::TransferStatus& status);

// "22 s", "4 min 05 s", "2 h 10 min": whole seconds, rounded up; nothing past 99 hours.
std::optional<std::string> time_left_text(double seconds);

}  // namespace patcher::app
