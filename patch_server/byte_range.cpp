/*
 * Turns a Range header into positions within a body of known length, and plans the multipart body
 * when several ranges are asked for. resolve_range handles one range; resolve_multiple_ranges
 * splits a list and sends each element back through it, so both follow the same rules. A header
 * that cannot be used gives an empty result, kept apart from a well-formed range that lies outside
 * the body. multipart_layout takes the accepted parts and uses content_range to label them.
 */
#include "patch_server/byte_range.hpp"

#include <charconv>

namespace patcher::server {

namespace {

std::string_view trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

// The whole text must be digits: from_chars takes no leading space, and no sign for an unsigned
// type. The end check rejects "12x", and a value beyond 64 bits is an error instead of wrapping.
std::optional<std::uint64_t> number(std::string_view digits) {
    if (digits.empty()) return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

}  // namespace

// For a total of 1000, "bytes=0-499" gives first 0 and length 500, "bytes=900-" gives 900 and 100,
// and "bytes=-200" gives 800 and 200. A partial result has a length of at least 1.
RangeDecision resolve_range(std::optional<std::string_view> header, std::uint64_t total) {
    if (!header) return {};
    const std::string_view text = trim(*header);
    constexpr std::string_view UNIT = "bytes=";
    if (text.size() < UNIT.size()) return {};
    for (std::size_t i = 0; i < UNIT.size(); ++i) {
        // The range unit is case-insensitive (RFC 9110, 14.1).
        const char c = text[i];
        if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != UNIT[i]) return {};
    }
    const std::string_view spec = trim(text.substr(UNIT.size()));
    // Several ranges would need a multipart answer; sending the whole body is allowed instead.
    if (spec.find(',') != std::string_view::npos) return {};
    const auto dash = spec.find('-');
    if (dash == std::string_view::npos) return {};
    const std::string_view left = trim(spec.substr(0, dash));
    const std::string_view right = trim(spec.substr(dash + 1));

    if (left.empty()) {
        const auto suffix = number(right);
        if (!suffix) return {};
        if (*suffix == 0 || total == 0) return {RangeDecision::unsatisfiable};
        // A suffix longer than the body means all of it: "-5000" of 1000 gives first 0, length
        // 1000.
        const std::uint64_t length = std::min(*suffix, total);
        return {RangeDecision::partial, total - length, length};
    }
    const auto first = number(left);
    if (!first) return {};
    // Avoids wrapping below zero for an empty body; the first >= total test further down then
    // reports it as unsatisfiable.
    std::uint64_t last = total == 0 ? 0 : total - 1;
    if (!right.empty()) {
        const auto asked = number(right);
        // Tested before the total is considered, so a backward range such as "5-3" is ignored,
        // never reported as unsatisfiable.
        if (!asked || *asked < *first) return {};
        last = std::min(last, *asked);
    }
    if (*first >= total) return {RangeDecision::unsatisfiable};
    return {RangeDecision::partial, *first, last - *first + 1};
}

// All or nothing: one element that is not partial discards the list. A header without a comma also
// returns empty and is left to resolve_range.
std::vector<RangeDecision> resolve_multiple_ranges(std::optional<std::string_view> header,
                                                   std::uint64_t total) {
    if (!header) return {};
    const std::string_view text = trim(*header);
    const auto equals = text.find('=');
    if (equals == std::string_view::npos || text.find(',') == std::string_view::npos) return {};
    const std::string prefix(text.substr(0, equals));
    std::vector<RangeDecision> parts;
    std::size_t start = equals + 1;
    // With <=, a trailing comma still produces an empty element for resolve_range to judge; substr
    // at size() is valid.
    while (start <= text.size()) {
        const auto comma = text.find(',', start);
        const std::string_view one = text.substr(
            start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
        // Each element alone, through the single-range rules.
        const RangeDecision decision = resolve_range(prefix + "=" + std::string(trim(one)), total);
        if (decision.kind != RangeDecision::partial) return {};
        // Parts must ascend without overlap. "0-9,10-19" passes because touching is allowed, while
        // "0-9,5-19" returns nothing.
        if (!parts.empty() && decision.first < parts.back().first + parts.back().length) return {};
        parts.push_back(decision);
        if (parts.size() > MAX_MULTIPART_RANGES) return {};
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return parts;
}

// Alternates text pieces with pieces that only name a slice of the body, so no body bytes are
// copied here. size sums both kinds and is thus the exact length of the multipart body.
MultipartLayout multipart_layout(const std::vector<RangeDecision>& parts, std::uint64_t total,
                                 std::string_view part_type) {
    // Part bytes could hold any text; a boundary is safe when it is found nowhere in them, which
    // the client does not assume either: it reads parts by their Content-Range lengths.
    static constexpr std::string_view BOUNDARY = "patch-server-byteranges-7f3a9c1e";
    MultipartLayout layout;
    layout.content_type = "multipart/byteranges; boundary=" + std::string(BOUNDARY);
    for (const RangeDecision& part : parts) {
        MultipartPiece head;
        head.text = "\r\n--" + std::string(BOUNDARY) +
                    "\r\nContent-Type: " + std::string(part_type) +
                    "\r\nContent-Range: " + content_range(part, total) + "\r\n\r\n";
        layout.size += head.text.size();
        layout.pieces.push_back(std::move(head));
        layout.pieces.push_back({{}, part.first, part.length});
        layout.size += part.length;
    }
    MultipartPiece tail;
    tail.text = "\r\n--" + std::string(BOUNDARY) + "--\r\n";
    layout.size += tail.text.size();
    layout.pieces.push_back(std::move(tail));
    return layout;
}

std::string content_range(const RangeDecision& decision, std::uint64_t total) {
    if (decision.kind != RangeDecision::partial) return "bytes */" + std::to_string(total);
    return "bytes " + std::to_string(decision.first) + "-" +
           std::to_string(decision.first + decision.length - 1) + "/" + std::to_string(total);
}

}  // namespace patcher::server
