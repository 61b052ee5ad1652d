/*
 * Feeds Range header texts and body lengths to the range parser and checks the decision: send the
 * whole body, send one part, or report that the range cannot be met. Each table row gives the
 * input with the expected kind, position and Content-Range text.
 */
#include "patch_server/byte_range.hpp"

#include <gtest/gtest.h>

namespace patcher::server {
namespace {

struct RangeCase {
    const char* name;
    // An empty optional stands for a request without the header.
    std::optional<std::string_view> header;
    std::uint64_t total;
    RangeDecision::Kind kind;
    std::uint64_t first;
    std::uint64_t length;
    const char* content_range;  // for partial and unsatisfiable
};

std::ostream& operator<<(std::ostream& out, const RangeCase& c) {
    return out << c.name;
}

class ResolveRange : public testing::TestWithParam<RangeCase> {};

TEST_P(ResolveRange, Decides) {
    const RangeCase& c = GetParam();
    const RangeDecision d = resolve_range(c.header, c.total);
    EXPECT_EQ(d.kind, c.kind);
    // Position and length carry meaning for a partial answer alone, so the zeros in the other rows
    // are not compared.
    if (c.kind == RangeDecision::partial) {
        EXPECT_EQ(d.first, c.first);
        EXPECT_EQ(d.length, c.length);
    }
    if (c.kind != RangeDecision::whole) {
        EXPECT_EQ(content_range(d, c.total), c.content_range);
    }
}

using K = RangeDecision::Kind;
// A well-formed range that selects no byte is unsatisfiable, while text that cannot be used, such
// as a reversed or non-numeric range, falls back to the whole body. Ends are inclusive: of 100
// bytes, 90-500 is clamped to 90-99, which is 99 - 90 + 1 = 10 bytes, and the suffix -10 starts at
// 100 - 10 = 90.
INSTANTIATE_TEST_SUITE_P(
    Cases, ResolveRange,
    testing::Values(
        RangeCase{"absent", std::nullopt, 100, K::whole, 0, 0, ""},
        RangeCase{"open_end", "bytes=10-", 100, K::partial, 10, 90, "bytes 10-99/100"},
        RangeCase{"last_byte", "bytes=99-", 100, K::partial, 99, 1, "bytes 99-99/100"},
        RangeCase{"closed", "bytes=0-9", 100, K::partial, 0, 10, "bytes 0-9/100"},
        RangeCase{"end_past_length_is_clamped", "bytes=90-500", 100, K::partial, 90, 10,
                  "bytes 90-99/100"},
        RangeCase{"suffix", "bytes=-10", 100, K::partial, 90, 10, "bytes 90-99/100"},
        RangeCase{"suffix_longer_than_body", "bytes=-500", 100, K::partial, 0, 100,
                  "bytes 0-99/100"},
        RangeCase{"unit_case_and_spaces", " Bytes= 5 - 6 ", 100, K::partial, 5, 2, "bytes 5-6/100"},
        RangeCase{"start_at_length", "bytes=100-", 100, K::unsatisfiable, 0, 0, "bytes */100"},
        RangeCase{"start_past_length", "bytes=150-", 100, K::unsatisfiable, 0, 0, "bytes */100"},
        RangeCase{"zero_suffix", "bytes=-0", 100, K::unsatisfiable, 0, 0, "bytes */100"},
        RangeCase{"empty_body", "bytes=0-", 0, K::unsatisfiable, 0, 0, "bytes */0"},
        RangeCase{"several_ranges_send_whole", "bytes=0-1,5-6", 100, K::whole, 0, 0, ""},
        RangeCase{"other_unit", "items=0-1", 100, K::whole, 0, 0, ""},
        RangeCase{"reversed", "bytes=9-3", 100, K::whole, 0, 0, ""},
        RangeCase{"not_a_number", "bytes=x-", 100, K::whole, 0, 0, ""},
        RangeCase{"no_dash", "bytes=5", 100, K::whole, 0, 0, ""},
        RangeCase{"beyond_64_bits", "bytes=99999999999999999999-", 100, K::whole, 0, 0, ""}),
    [](const testing::TestParamInfo<RangeCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace patcher::server
