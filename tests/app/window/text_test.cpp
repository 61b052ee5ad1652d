// White-space trimming and physical-line splitting used by the window and the notes pane.
#include <gtest/gtest.h>

#include <QString>
#include <QStringList>

#include "patcher_client/app/text.hpp"

namespace {

using namespace Qt::Literals::StringLiterals;

using patcher::app::split_physical_lines;
using patcher::app::trim_white_space;

// Runs the two text helpers over tables of named rows, with one parameterised suite for each
// helper. A row holds an input and the exact result it must give. The fixture hands the row to the
// test body, which calls the helper and compares, and the lambda at the end of the table turns the
// row's name into the test's name. A new case therefore needs only a new row.
struct TrimCase {
    // Becomes part of the test's name, so it has to be unique within its suite and made of
    // letters, digits and underscores.
    const char* name;
    QString input;
    QString expected;
};

class TrimWhiteSpace : public ::testing::TestWithParam<TrimCase> {};

TEST_P(TrimWhiteSpace, RemovesTheWhiteSpaceSetAtBothEnds) {
    // As std::u16string a null and an empty QString are the same, so a row may expect QString()
    // whichever of the two comes back.
    EXPECT_EQ(trim_white_space(GetParam().input).toStdU16String(),
              GetParam().expected.toStdU16String());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TrimWhiteSpace,
    ::testing::Values(
        TrimCase{"ascii_controls", QString::fromUtf16(u"\t\n\v\f\r x \r\n"),
                 QString::fromUtf16(u"x")},
        TrimCase{"separators_1c_to_1f", QString::fromUtf16(u"\u001c\u001f x\u001d\u001e"),
                 QString::fromUtf16(u"x")},
        TrimCase{
            "unicode_spaces",
            QString::fromUtf16(u"\u00a0\u1680\u2000\u200a\u202f x \u205f\u3000\u0085\u2028\u2029"),
            QString::fromUtf16(u"x")},
        TrimCase{"inner_space_kept", QString::fromUtf16(u"  a \u00a0 b  "),
                 QString::fromUtf16(u"a \u00a0 b")},
        // Not in the set: zero-width space, BOM, U+180E.
        TrimCase{"zero_width_not_space", QString::fromUtf16(u"\u200bx\ufeff"),
                 QString::fromUtf16(u"\u200bx\ufeff")},
        TrimCase{"mongolian_vowel_separator_kept", QString::fromUtf16(u"\u180ex"),
                 QString::fromUtf16(u"\u180ex")},
        TrimCase{"only_space", QString::fromUtf16(u" \u3000\t"), QString()},
        TrimCase{"empty", QString(), QString()}),
    [](const auto& info) { return std::string(info.param.name); });

struct SplitCase {
    const char* name;
    QString input;
    QStringList expected;
};

class SplitPhysicalLines : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitPhysicalLines, CutsAtEveryLineBreak) {
    const QStringList lines = split_physical_lines(GetParam().input);
    // Has to stop the test on a mismatch: the loop below uses the index of one list on the other
    // and would run past the end of a shorter expected list.
    ASSERT_EQ(lines.size(), GetParam().expected.size()) << lines.join(u'|').toStdString();
    for (qsizetype i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(lines[i].toStdU16String(), GetParam().expected[i].toStdU16String())
            << "line " << i;
    }
}

// A break ends a line and does not open a new one, so "a\r\n" is one line and empty text is none,
// while "\na\n\nb" has four. U+001F is white space to the trimming above but does not cut a line
// here.
INSTANTIATE_TEST_SUITE_P(
    Cases, SplitPhysicalLines,
    ::testing::Values(
        SplitCase{
            "lf_cr_crlf", QString::fromUtf16(u"a\nb\rc\r\nd"), {u"a"_s, u"b"_s, u"c"_s, u"d"_s}},
        SplitCase{
            "lf_cr_is_two_breaks", QString::fromUtf16(u"a\n\rb"), {u"a"_s, QString(), u"b"_s}},
        SplitCase{"other_breaks",
                  QString::fromUtf16(u"a\vb\fc\u001cd\u001de\u001ef\u0085g\u2028h\u2029i"),
                  {u"a"_s, u"b"_s, u"c"_s, u"d"_s, u"e"_s, u"f"_s, u"g"_s, u"h"_s, u"i"_s}},
        SplitCase{"unit_separator_is_not_a_break",
                  QString::fromUtf16(u"a\u001fb"),
                  {QString::fromUtf16(u"a\u001fb")}},
        SplitCase{"trailing_break_adds_nothing", QString::fromUtf16(u"a\r\n"), {u"a"_s}},
        SplitCase{"empty_lines_kept",
                  QString::fromUtf16(u"\na\n\nb"),
                  {QString(), u"a"_s, QString(), u"b"_s}},
        SplitCase{"empty_text", QString(), {}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
