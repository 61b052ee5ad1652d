// Range requests (RFC 9110, section 14): which part of a representation of known length to send.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// Most ranges one multipart answer holds (delta clients ask for up to 64 per request).
inline constexpr std::size_t MAX_MULTIPART_RANGES = 1024;

// A header that asks for several ranges (a list with a comma) in ascending order, none
// overlapping, each satisfiable as resolve_range would take it alone: the partial decisions, for
// a multipart/byteranges answer. Empty for anything else (the caller then uses resolve_range,
// which answers such a header with the whole body), and for more than MAX_MULTIPART_RANGES.
std::vector<RangeDecision> resolve_multiple_ranges(std::optional<std::string_view> header,
                                                   std::uint64_t total);

// The body of a multipart/byteranges answer as a sequence of pieces: the text between parts
// (written out) and the parts' bytes (offset and length in the representation).
struct MultipartPiece {
    std::string text;  // when length == 0
    std::uint64_t first = 0;
    std::uint64_t length = 0;
};
struct MultipartLayout {
    std::string content_type;  // "multipart/byteranges; boundary=..."
    std::vector<MultipartPiece> pieces;
    std::uint64_t size = 0;  // of the whole body
};
MultipartLayout multipart_layout(const std::vector<RangeDecision>& parts, std::uint64_t total,
                                 std::string_view part_type);

// "bytes <first>-<last>/<total>" for a partial answer, "bytes */<total>" for a 416.
std::string content_range(const RangeDecision& decision, std::uint64_t total);

}  // namespace patcher::server
