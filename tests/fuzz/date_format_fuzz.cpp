// Any date text gives either "<Month> <day>, <year>" naming a day that exists, or the text
// itself trimmed; formatting that result again changes nothing.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "patcher_client/notes/dates.hpp"
#include "tests/fuzz/fuzz_check.hpp"

namespace {

constexpr std::array<std::string_view, 12> MONTHS = {
    "January", "February", "March",     "April",   "May",      "June",
    "July",    "August",   "September", "October", "November", "December"};

// Digits only, no leading zero, within [1, max].
bool read_number(std::string_view text, int max, int& value) {
    // At most four digits keeps the value at or below 9999, so the sum cannot overflow an int.
    // Refusing a first '0' rules out both zero itself and padded forms such as "05".
    if (text.empty() || text.size() > 4 || text[0] == '0') return false;
    value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    return value >= 1 && value <= max;
}

bool is_display_date(std::string_view text) {
    const std::size_t space = text.find(' ');
    const std::size_t comma = text.find(", ");
    // In "January 15, 2024" the first space is at 7 and the comma at 10. In "Mon, 15 Jan 2024" the
    // comma at 3 comes before the space at 4, so the text is refused here; otherwise comma - space
    // - 1 below would wrap around.
    if (space == std::string_view::npos || comma == std::string_view::npos || comma < space) {
        return false;
    }
    int month = 0;
    for (std::size_t i = 0; i < MONTHS.size(); ++i) {
        if (text.substr(0, space) == MONTHS[i]) month = static_cast<int>(i) + 1;
    }
    int day = 0;
    int year = 0;
    if (month == 0 || !read_number(text.substr(space + 1, comma - space - 1), 31, day) ||
        !read_number(text.substr(comma + 2), 9999, year)) {
        return false;
    }
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    constexpr int LENGTHS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The table holds 28 for February, and a leap year adds one: 29 passes for 2000 and 2024 but
    // not for 1900, which divides by 100 and not by 400.
    return day <= LENGTHS[month - 1] + (month == 2 && leap ? 1 : 0);
}

// Trimmed with the white-space set spelled out in fuzz_check.hpp.
std::string_view trimmed(std::string_view text) {
    using namespace patcher::fuzz;
    // Steps by whole code points, since several of these characters take two or three bytes. A
    // malformed sequence reads as U+FFFFFFFF, which is not white space, so the loop stops and
    // broken bytes stay in the text.
    while (!text.empty() && is_notes_white_space(first_code_point(text))) {
        const char32_t c = first_code_point(text);
        text.remove_prefix(utf8_length(c));
    }
    while (!text.empty() && is_notes_white_space(last_code_point(text))) {
        const char32_t c = last_code_point(text);
        text.remove_suffix(utf8_length(c));
    }
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using patcher::notes::detail::format_patch_notes_date;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::string shown = format_patch_notes_date(text);
    FUZZ_CHECK(shown == trimmed(text) || is_display_date(shown), shown.c_str());
    FUZZ_CHECK(format_patch_notes_date(shown) == shown, shown.c_str());
    return 0;
}
