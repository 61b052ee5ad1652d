// Range requests (RFC 9110, section 14): which part of a representation of known length to send.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace patcher::server {

struct RangeDecision {
    enum Kind { whole, partial, unsatisfiable };
    Kind kind = whole;
    std::uint64_t first = 0;   // partial: first byte sent
    std::uint64_t length = 0;  // partial: bytes sent
};

// A header that is absent, malformed, in another unit or asks for several ranges is ignored
// (whole: 200). One satisfiable range gives partial (206); one that starts at or past the end,
// or a zero-length suffix, gives unsatisfiable (416).
RangeDecision resolve_range(std::optional<std::string_view> header, std::uint64_t total);

// "bytes <first>-<last>/<total>" for a partial answer, "bytes */<total>" for a 416.
std::string content_range(const RangeDecision& decision, std::uint64_t total);

}  // namespace patcher::server
