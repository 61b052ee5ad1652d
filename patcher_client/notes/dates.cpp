// Display dates for feed items: a tolerant mail-style (RFC 2822) reader, then a strict reader of
// a few ISO 8601 forms. The date is shown as written; the zone never moves it.
#include "patcher_client/notes/dates.hpp"

#include <array>
#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "patcher_client/format/ascii.hpp"
#include "patcher_client/notes/markup.hpp"
#include "patcher_client/notes/white_space.hpp"

namespace patcher::notes::detail {

namespace {

struct CodePoint {
    char32_t value;
    std::size_t length;  // bytes taken from the text
};

constexpr char32_t INVALID_CODE_POINT = 0xFFFFFFFF;

// Decodes the UTF-8 sequence at pos; a malformed byte decodes alone as INVALID_CODE_POINT.
CodePoint decode_at(std::string_view text, std::size_t pos) noexcept {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(pos);
    if (lead < 0x80) return {lead, 1};
    std::size_t length = 0;
    char32_t value = 0;
    char32_t minimum = 0;
    if ((lead & 0xE0) == 0xC0) {
        length = 2, value = lead & 0x1F, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, value = lead & 0x0F, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, value = lead & 0x07, minimum = 0x10000;
    } else {
        return {INVALID_CODE_POINT, 1};
    }
    if (pos + length > text.size()) return {INVALID_CODE_POINT, 1};
    for (std::size_t i = 1; i < length; ++i) {
        const unsigned char next = byte(pos + i);
        if ((next & 0xC0) != 0x80) return {INVALID_CODE_POINT, 1};
        value = (value << 6) | (next & 0x3F);
    }
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
        return {INVALID_CODE_POINT, 1};
    }
    return {value, length};
}

// The non-empty runs of text between white space, in order.
std::vector<std::string_view> split_at_white_space(std::string_view text) {
    std::vector<std::string_view> words;
    std::size_t word_begin = std::string_view::npos;
    for (std::size_t pos = 0; pos < text.size();) {
        const CodePoint cp = decode_at(text, pos);
        if (is_white_space(cp.value)) {
            if (word_begin != std::string_view::npos) {
                words.push_back(text.substr(word_begin, pos - word_begin));
                word_begin = std::string_view::npos;
            }
        } else if (word_begin == std::string_view::npos) {
            word_begin = pos;
        }
        pos += cp.length;
    }
    if (word_begin != std::string_view::npos) words.push_back(text.substr(word_begin));
    return words;
}

struct CalendarDate {
    int year;
    int month;  // 1-12
    int day;
};

constexpr std::array<std::string_view, 12> MONTH_NAMES = {
    "January", "February", "March",     "April",   "May",      "June",
    "July",    "August",   "September", "October", "November", "December"};

constexpr std::array<std::string_view, 14> DAY_NAMES = {
    "mon",    "tue",     "wed",       "thu",      "fri",    "sat",      "sun",
    "monday", "tuesday", "wednesday", "thursday", "friday", "saturday", "sunday"};

bool is_digit(char c) noexcept {
    return c >= '0' && c <= '9';
}

bool is_leap_year(int year) noexcept {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

int days_in_month(int year, int month) noexcept {
    static constexpr std::array<int, 12> month_lengths = {31, 28, 31, 30, 31, 30,
                                                          31, 31, 30, 31, 30, 31};
    return month == 2 && is_leap_year(year) ? 29
                                            : month_lengths[static_cast<std::size_t>(month - 1)];
}

// Years 1 to 9999, the range a calendar date is shown for.
bool exists(const CalendarDate& date) noexcept {
    return date.year >= 1 && date.year <= 9999 && date.month >= 1 && date.month <= 12 &&
           date.day >= 1 && date.day <= days_in_month(date.year, date.month);
}

// A non-empty run of ASCII digits, short enough not to overflow.
std::optional<int> parse_number(std::string_view digits) noexcept {
    if (digits.empty() || digits.size() > 9) return std::nullopt;
    int value = 0;
    for (const char c : digits) {
        if (!is_digit(c)) return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value;
}

// Month number for a month's English name in full or its first three letters, any case.
std::optional<int> month_from_name(std::string_view word) noexcept {
    for (std::size_t i = 0; i < MONTH_NAMES.size(); ++i) {
        if (format::equals_ignoring_case(word, MONTH_NAMES[i]) ||
            format::equals_ignoring_case(word, MONTH_NAMES[i].substr(0, 3))) {
            return static_cast<int>(i) + 1;
        }
    }
    return std::nullopt;
}

bool is_day_name(std::string_view word) noexcept {
    for (const std::string_view name : DAY_NAMES) {
        if (format::equals_ignoring_case(word, name)) return true;
    }
    return false;
}

std::string_view without_trailing_comma(std::string_view word) noexcept {
    if (!word.empty() && word.back() == ',') word.remove_suffix(1);
    return word;
}

// "H:M", "H:M:S", or the same with "." as separator; 0-23, 0-59, 0-59.
bool is_valid_time_of_day(std::string_view word) noexcept {
    const char separator = word.find(':') != std::string_view::npos ? ':' : '.';
    std::array<int, 3> parts{0, 0, 0};
    std::size_t count = 0;
    for (std::size_t begin = 0;;) {
        const std::size_t end = word.find(separator, begin);
        if (count == parts.size()) return false;
        const auto value = parse_number(word.substr(begin, end - begin));
        if (!value) return false;
        parts[count++] = *value;
        if (end == std::string_view::npos) break;
        begin = end + 1;
    }
    return count >= 2 && parts[0] <= 23 && parts[1] <= 59 && parts[2] <= 59;
}

// A zone is a numeric offset ("+hhmm"), a name, any other word, or missing; only a numeric
// offset of 24 hours or more is refused.
bool is_acceptable_zone(std::string_view word) noexcept {
    if (word.size() < 2 || (word[0] != '+' && word[0] != '-')) return true;
    const std::string_view digits = word.substr(1);
    for (const char c : digits) {
        if (!is_digit(c)) return true;  // a word that merely starts with a sign
    }
    const std::size_t significant = digits.find_first_not_of('0');
    if (significant == std::string_view::npos) return true;
    if (digits.size() - significant > 4) return false;
    const int value = *parse_number(digits.substr(significant));
    return (value / 100) * 60 + value % 100 < 24 * 60;
}

std::optional<CalendarDate> read_rfc2822(std::string_view text) {
    std::vector<std::string_view> words = split_at_white_space(text);
    if (words.empty()) return std::nullopt;

    // A leading day of the week is skipped; in a first word such as "Mon,15" only what follows
    // the last comma is read.
    if (words[0].back() == ',' || is_day_name(words[0])) {
        words.erase(words.begin());
    } else if (const std::size_t comma = words[0].rfind(','); comma != std::string_view::npos) {
        words[0] = words[0].substr(comma + 1);
    }
    if (words.empty()) return std::nullopt;

    // The old "15-Jan-2024" form stands for three words.
    if (const std::size_t first = words[0].find('-'); first != std::string_view::npos) {
        const std::size_t second = words[0].find('-', first + 1);
        if (second != std::string_view::npos &&
            words[0].find('-', second + 1) == std::string_view::npos) {
            const std::string_view joined = words[0];
            words[0] = joined.substr(second + 1);
            words.insert(words.begin(), joined.substr(first + 1, second - first - 1));
            words.insert(words.begin(), joined.substr(0, first));
        }
    }
    if (words.size() < 4) return std::nullopt;  // day, month, year and a time of day

    std::string_view day_word = words[0];
    std::optional<int> month = month_from_name(without_trailing_comma(words[1]));
    if (!month) {
        month = month_from_name(without_trailing_comma(words[0]));
        day_word = words[1];
    }
    if (!month) return std::nullopt;
    day_word = without_trailing_comma(day_word);

    std::string_view year_word = without_trailing_comma(words[2]);
    std::string_view time_word = words[3];
    std::string_view zone_word = words.size() > 4 ? words[4] : std::string_view{};
    // Tolerated: the year after the time ("Jan 15 10:00:00 2024").
    if (year_word.find(':') != std::string_view::npos) {
        std::swap(year_word, time_word);
        year_word = without_trailing_comma(year_word);
    }
    time_word = without_trailing_comma(time_word);
    // An offset may follow the time without a space; whatever follows it is then ignored.
    if (const std::size_t sign = time_word.find_first_of("+-");
        sign != std::string_view::npos && sign > 0) {
        zone_word = time_word.substr(sign);
        time_word = time_word.substr(0, sign);
    }

    const auto day = parse_number(day_word);
    auto year = parse_number(year_word);
    if (!day || !year) return std::nullopt;
    if (*year < 100) *year += *year > 68 ? 1900 : 2000;
    const CalendarDate date{*year, *month, *day};
    if (!exists(date) || !is_valid_time_of_day(time_word) || !is_acceptable_zone(zone_word)) {
        return std::nullopt;
    }
    return date;
}

// Exactly `count` ASCII digits at pos.
std::optional<int> digits_at(std::string_view text, std::size_t pos, std::size_t count) noexcept {
    if (pos + count > text.size()) return std::nullopt;
    const std::string_view digits = text.substr(pos, count);
    for (const char c : digits) {
        if (!is_digit(c)) return std::nullopt;
    }
    return parse_number(digits);
}

struct ClockReading {
    int hour = 0;
    int minute = 0;
    int second = 0;
};

// "HH", "HH:MM", "HH:MM:SS", then "." and a fraction whose length is one of fraction_lengths.
std::optional<ClockReading> read_clock(std::string_view text,
                                       std::initializer_list<std::size_t> fraction_lengths) {
    ClockReading clock;
    int* const fields[] = {&clock.hour, &clock.minute, &clock.second};
    std::size_t pos = 0;
    for (std::size_t i = 0; i < 3; ++i) {
        if (i > 0) {
            if (pos == text.size()) return clock;
            if (text[pos] != ':') return std::nullopt;
            ++pos;
        }
        const auto value = digits_at(text, pos, 2);
        if (!value) return std::nullopt;
        *fields[i] = *value;
        pos += 2;
    }
    if (pos == text.size()) return clock;
    if (text[pos] != '.') return std::nullopt;
    const std::string_view fraction = text.substr(pos + 1);
    bool length_allowed = false;
    for (const std::size_t length : fraction_lengths) length_allowed |= fraction.size() == length;
    if (!length_allowed || !digits_at(fraction, 0, fraction.size())) return std::nullopt;
    return clock;
}

bool is_valid(const ClockReading& clock) noexcept {
    return clock.hour <= 23 && clock.minute <= 59 && clock.second <= 59;
}

std::optional<CalendarDate> read_iso8601(std::string_view text) {
    // YYYY-MM-DD
    const auto year = digits_at(text, 0, 4);
    const auto month = digits_at(text, 5, 2);
    const auto day = digits_at(text, 8, 2);
    if (!year || !month || !day || text[4] != '-' || text[7] != '-') return std::nullopt;
    const CalendarDate date{*year, *month, *day};
    if (!exists(date)) return std::nullopt;
    if (text.size() == 10) return date;

    // One separator character of any kind, then the time and an optional offset.
    const std::size_t separator_length = decode_at(text, 10).length;
    const std::string_view rest = text.substr(10 + separator_length);
    const std::size_t sign = rest.find_first_of("+-");
    const auto clock = read_clock(rest.substr(0, sign), {3, 6});
    if (!clock || !is_valid(*clock)) return std::nullopt;
    if (sign != std::string_view::npos) {
        const std::string_view offset_text = rest.substr(sign + 1);
        // The offset needs at least hours and minutes.
        if (offset_text.size() < 5) return std::nullopt;
        const auto offset = read_clock(offset_text, {6});
        if (!offset || !is_valid(*offset)) return std::nullopt;  // hour <= 23: under 24 hours
    }
    return date;
}

std::string display(const CalendarDate& date) {
    return std::string(MONTH_NAMES[static_cast<std::size_t>(date.month - 1)]) + ' ' +
           std::to_string(date.day) + ", " + std::to_string(date.year);
}

}  // namespace

std::string format_patch_notes_date(std::string_view text) {
    const std::string_view trimmed = trim_white_space(text);
    if (trimmed.empty()) return {};
    if (const auto date = read_rfc2822(trimmed)) return display(*date);

    std::string iso;
    iso.reserve(trimmed.size() + 8);
    for (const char c : trimmed) {
        if (c == 'Z') {
            iso += "+00:00";
        } else {
            iso += c;
        }
    }
    if (const auto date = read_iso8601(iso)) return display(*date);
    return std::string(trimmed);
}

}  // namespace patcher::notes::detail
