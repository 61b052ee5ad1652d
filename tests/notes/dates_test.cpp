/*
 * Checks the date formatter against tables of input text and the exact string it must give. One
 * parameterized test body serves all the tables, so a new case is a new row in the table whose
 * input form it belongs to. The formatter reports no error for text it cannot read: it hands the
 * text back trimmed. A row for a refused date therefore expects its own input again, and a row for
 * an accepted one expects the month name, the day without padding and a four-digit year.
 */
#include <gtest/gtest.h>

#include <string>

#include "patcher_client/notes/dates.hpp"

namespace {

using patcher::notes::detail::format_patch_notes_date;

// One row of a table. The rows build it by position, so the order of the fields must stay as it
// is.
struct DateCase {
    // Becomes the last part of the test's name, as in
    // "Iso8601/FormatPatchNotesDate.GivesDisplayDateOrTrimmedText/month_13_fails". GoogleTest
    // accepts only letters, digits and underscores here and needs each name to be unique within
    // its table; "leap_day_2024" may stand in two tables because their prefixes differ.
    const char* name;
    std::string text;
    std::string expected;
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter, so it must stay
// in the namespace of DateCase. Without it a failing case would be shown as the raw bytes of the
// struct.
void PrintTo(const DateCase& c, std::ostream* os) {
    *os << c.name << ": \"" << c.text << '"';
}

class FormatPatchNotesDate : public testing::TestWithParam<DateCase> {};

// Runs once for each row and compares the whole string, so a date with the right day but a padded
// number or other spacing fails as well.
TEST_P(FormatPatchNotesDate, GivesDisplayDateOrTrimmedText) {
    EXPECT_EQ(format_patch_notes_date(GetParam().text), GetParam().expected);
}

// The examples a feed is known to carry.
INSTANTIATE_TEST_SUITE_P(
    Examples, FormatPatchNotesDate,
    testing::Values(DateCase{"rfc_utc", "Mon, 15 Jan 2024 10:00:00 +0000", "January 15, 2024"},
                    DateCase{"rfc_late_negative_offset_stays_on_its_day",
                             "Mon, 15 Jan 2024 23:30:00 -0800", "January 15, 2024"},
                    DateCase{"rfc_two_digit_year_zone_name", "15 Jan 24 10:00 GMT",
                             "January 15, 2024"},
                    DateCase{"rfc_without_time_unchanged", "Mon, 15 Jan 2024", "Mon, 15 Jan 2024"},
                    DateCase{"iso_z", "2024-01-15T10:00:00Z", "January 15, 2024"},
                    DateCase{"iso_microseconds_negative_offset", "2024-01-15T23:30:00.123456-08:00",
                             "January 15, 2024"},
                    DateCase{"iso_date_only", "2024-01-15", "January 15, 2024"},
                    DateCase{"iso_two_digit_fraction_unchanged", "2024-01-15T10:00:00.12Z",
                             "2024-01-15T10:00:00.12Z"},
                    DateCase{"iso_offset_without_colon_unchanged", "2024-01-15T10:00:00+0200",
                             "2024-01-15T10:00:00+0200"},
                    DateCase{"rfc_no_such_day_unchanged", "31 Feb 2024 10:00:00 GMT",
                             "31 Feb 2024 10:00:00 GMT"}),
    [](const auto& info) { return std::string(info.param.name); });

// Dates in the mail style. Two-digit years turn at 69: 68 gives 2068 and 69 gives 1969. A time
// needs at least hours and minutes, and 24:00, minute 60 and second 60 each refuse the whole date.
// The zone is lenient: it may be missing, an unknown word or followed by more words, but a numeric
// offset must stay below 24 hours, so -2359 passes and +2400 does not. Offsets never move the day
// shown.
INSTANTIATE_TEST_SUITE_P(
    Rfc2822, FormatPatchNotesDate,
    testing::Values(
        DateCase{"day_without_leading_zero", "Fri, 05 Jan 2024 08:00:00 +0000", "January 5, 2024"},
        DateCase{"leap_day_2024", "Thu, 29 Feb 2024 12:00:00 +0000", "February 29, 2024"},
        DateCase{"no_leap_day_2023", "Wed, 29 Feb 2023 12:00:00 +0000",
                 "Wed, 29 Feb 2023 12:00:00 +0000"},
        DateCase{"no_leap_day_1900", "29 Feb 1900 12:00:00 +0000", "29 Feb 1900 12:00:00 +0000"},
        DateCase{"leap_day_2000", "29 Feb 2000 12:00 +0000", "February 29, 2000"},
        DateCase{"two_digit_year_68", "1 Mar 68 08:00 +0000", "March 1, 2068"},
        DateCase{"two_digit_year_69", "1 Mar 69 08:00 +0000", "March 1, 1969"},
        DateCase{"two_digit_year_00", "1 Mar 00 08:00 +0000", "March 1, 2000"},
        DateCase{"offset_glued_to_time", "Mon, 15 Jan 2024 10:00:00+0100", "January 15, 2024"},
        DateCase{"negative_offset_glued_to_time", "15 Jan 2024 10:00-0530", "January 15, 2024"},
        DateCase{"offset_of_24_hours_fails", "Mon, 15 Jan 2024 10:00:00 +2400",
                 "Mon, 15 Jan 2024 10:00:00 +2400"},
        DateCase{"offset_just_under_24_hours", "Mon, 15 Jan 2024 10:00:00 -2359",
                 "January 15, 2024"},
        DateCase{"glued_offset_of_24_hours_fails", "15 Jan 2024 10:00:00+2400",
                 "15 Jan 2024 10:00:00+2400"},
        DateCase{"day_and_month_swapped", "Jan 15 2024 10:00:00 GMT", "January 15, 2024"},
        DateCase{"month_first_with_comma", "Tuesday, January 16, 2024 10:00 PST",
                 "January 16, 2024"},
        DateCase{"full_month_any_case", "5 sEPTEMBER 2023 07:15 +0000", "September 5, 2023"},
        DateCase{"three_letters_lower_case", "5 sep 2023 07:15 +0000", "September 5, 2023"},
        DateCase{"day_name_without_comma", "mon 15 Jan 2024 10:00 +0000", "January 15, 2024"},
        DateCase{"day_name_glued_to_day", "Mon,15 Jan 2024 10:00 +0000", "January 15, 2024"},
        DateCase{"hyphenated_date", "15-Jan-2024 10:00:00 GMT", "January 15, 2024"},
        DateCase{"hyphenated_date_after_day_name", "Mon, 15-Jan-24 10:00 GMT", "January 15, 2024"},
        DateCase{"dotted_time", "15 Jan 2024 10.00.30 +0000", "January 15, 2024"},
        DateCase{"zone_missing", "15 Jan 2024 10:00", "January 15, 2024"},
        DateCase{"unknown_zone_word", "15 Jan 2024 10:00 Somewhere", "January 15, 2024"},
        DateCase{"words_after_zone_ignored", "15 Jan 2024 10:00 +0000 (Coordinated Universal Time)",
                 "January 15, 2024"},
        DateCase{"hour_24_fails", "15 Jan 2024 24:00 +0000", "15 Jan 2024 24:00 +0000"},
        DateCase{"minute_60_fails", "15 Jan 2024 10:60 +0000", "15 Jan 2024 10:60 +0000"},
        DateCase{"second_60_fails", "15 Jan 2024 10:00:60 +0000", "15 Jan 2024 10:00:60 +0000"},
        DateCase{"hour_only_fails", "15 Jan 2024 10 +0000", "15 Jan 2024 10 +0000"},
        DateCase{"unknown_month_fails", "15 Foo 2024 10:00 +0000", "15 Foo 2024 10:00 +0000"},
        DateCase{"day_zero_fails", "0 Jan 2024 10:00 +0000", "0 Jan 2024 10:00 +0000"},
        DateCase{"day_not_a_number_fails", "1st Jan 2024 10:00 +0000", "1st Jan 2024 10:00 +0000"}),
    [](const auto& info) { return std::string(info.param.name); });

// Dates in the ISO style, which is read more strictly than the mail style: text after the zone
// makes it fail. The date needs its hyphens and two-digit fields, then any single character may
// separate it from the time. A fraction of a second has exactly three or six digits and needs the
// seconds before it; one inside an offset passes with six digits and fails with three. An offset
// needs minutes as well as hours, stays below 24:00, and the letter for UTC must be a capital Z.
INSTANTIATE_TEST_SUITE_P(
    Iso8601, FormatPatchNotesDate,
    testing::Values(
        DateCase{"space_separator", "2024-01-15 10:00:00", "January 15, 2024"},
        DateCase{"any_separator_character", "2024-01-15x10:00", "January 15, 2024"},
        DateCase{"hours_only", "2024-01-15T10", "January 15, 2024"},
        DateCase{"hours_only_with_offset", "2024-01-15T10+05:00", "January 15, 2024"},
        DateCase{"milliseconds", "2024-01-15T10:00:00.123", "January 15, 2024"},
        DateCase{"one_digit_fraction_fails", "2024-01-15T10:00:00.1", "2024-01-15T10:00:00.1"},
        DateCase{"four_digit_fraction_fails", "2024-01-15T10:00:00.1234",
                 "2024-01-15T10:00:00.1234"},
        DateCase{"five_digit_fraction_fails", "2024-01-15T10:00:00.12345",
                 "2024-01-15T10:00:00.12345"},
        DateCase{"fraction_without_seconds_fails", "2024-01-15T10:00.123", "2024-01-15T10:00.123"},
        DateCase{"offset_with_seconds", "2024-01-15T10:00:00+05:30:15", "January 15, 2024"},
        DateCase{"offset_with_seconds_and_microseconds", "2024-01-15T10:00:00-05:30:15.000001",
                 "January 15, 2024"},
        DateCase{"offset_with_milliseconds_fails", "2024-01-15T10:00:00+05:30:15.123",
                 "2024-01-15T10:00:00+05:30:15.123"},
        DateCase{"offset_hours_only_fails", "2024-01-15T10:00:00+05", "2024-01-15T10:00:00+05"},
        DateCase{"offset_of_24_hours_fails", "2024-01-15T10:00:00+24:00",
                 "2024-01-15T10:00:00+24:00"},
        DateCase{"offset_just_under_24_hours", "2024-01-15T10:00:00-23:59", "January 15, 2024"},
        DateCase{"lower_case_z_unchanged", "2024-01-15T10:00:00z", "2024-01-15T10:00:00z"},
        DateCase{"leap_day_2024", "2024-02-29", "February 29, 2024"},
        DateCase{"no_leap_day_2023", "2023-02-29", "2023-02-29"},
        DateCase{"no_leap_day_1900", "1900-02-29T00:00:00", "1900-02-29T00:00:00"},
        DateCase{"month_13_fails", "2024-13-01", "2024-13-01"},
        DateCase{"hour_24_fails", "2024-01-15T24:00:00", "2024-01-15T24:00:00"},
        DateCase{"basic_format_unchanged", "20240115T100000Z", "20240115T100000Z"},
        DateCase{"week_date_unchanged", "2024-W03-1", "2024-W03-1"},
        DateCase{"ordinal_date_unchanged", "2024-015", "2024-015"},
        DateCase{"one_digit_day_unchanged", "2024-01-5", "2024-01-5"},
        DateCase{"separator_without_time_fails", "2024-01-15T", "2024-01-15T"},
        DateCase{"single_digit_hour_fails", "2024-01-15T9:00", "2024-01-15T9:00"},
        DateCase{"trailing_text_fails", "2024-01-15T10:00:00Z extra",
                 "2024-01-15T10:00:00Z extra"}),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Trimming, FormatPatchNotesDate,
    testing::Values(DateCase{"empty", "", ""}, DateCase{"white_space_only", " \t\n", ""},
                    DateCase{"unicode_white_space_trimmed", "\u00a0\u3000 2024-01-15\u2029",
                             "January 15, 2024"},
                    DateCase{"unknown_text_trimmed_only", "\t Soon\u2122 \u00a0", "Soon\u2122"},
                    DateCase{"no_break_space_separates_words", "15\u00a0Jan\u00a02024\u00a010:00",
                             "January 15, 2024"},
                    DateCase{"inner_white_space_kept", "next  week", "next  week"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
