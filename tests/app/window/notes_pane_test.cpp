// The notes pane: styles, rendering of entries, failure messages and the background loader.
#include <gtest/gtest.h>

#include <QAbstractTextDocumentLayout>
#include <QFontDatabase>
#include <QScrollBar>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextEdit>
#include <QTextLayout>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "patcher_client/app/background.hpp"
#include "patcher_client/app/notes_pane.hpp"
#include "patcher_client/notes/feed.hpp"
#include "tests/app/window/qt_app.hpp"

namespace {

using namespace Qt::Literals::StringLiterals;
using patcher::app::apply_text;
using patcher::app::configure_patch_notes_styles;
using patcher::app::NotesResult;
using patcher::app::NotesStyles;
using patcher::app::render_patch_notes_entries;
using patcher::app::STYLE_NAME_PROPERTY;
using patcher::notes::PatchNotesEntry;
using patcher::notes::PatchNotesLine;

// One block of the pane as the player would read it, with the style it was written in.
struct Block {
    std::u16string text;
    std::string style;  // "" for unstyled
    // Compares text and style together, so a whole pane can be checked with one EXPECT_EQ on
    // vectors; the stream operator below makes a mismatch readable in the test output.
    friend bool operator==(const Block&, const Block&) = default;
    friend std::ostream& operator<<(std::ostream& out, const Block& b) {
        return out << "{" << QString::fromStdU16String(b.text).toStdString() << " | " << b.style
                   << "}";
    }
};

// Gives each test a fresh pane with its styles configured. Tests write through render() or
// apply_text() and read the result back from the QTextDocument, by blocks() for text and style
// names or by block_at() for formats and layout. The QApplication has to exist before the
// QTextEdit is made.
class NotesPaneTest : public ::testing::Test {
  protected:
    void SetUp() override {
        patcher::test::qt_app();
        pane = std::make_unique<QTextEdit>();
        pane->resize(600, 400);
        // This inner margin is the 10 in the expected first-line positions further down, such as
        // 10 + 8 for a title at the top.
        pane->document()->setDocumentMargin(10);
        styles = configure_patch_notes_styles(*pane);
    }

    void render(const std::vector<PatchNotesEntry>& entries) {
        apply_text(*pane, styles, NotesResult(entries));
    }

    // Walks the document in order, empty blocks included. A block without the style property
    // yields an invalid QVariant, which turns into "", the mark for unstyled text.
    std::vector<Block> blocks() const {
        std::vector<Block> out;
        for (QTextBlock b = pane->document()->begin(); b.isValid(); b = b.next()) {
            out.push_back({b.text().toStdU16String(),
                           b.blockFormat().property(STYLE_NAME_PROPERTY).toString().toStdString()});
        }
        return out;
    }

    // Counts from 0 and includes blank blocks. With one undated entry the title is block 0 and its
    // first line block 1; a date line moves both down by one.
    QTextBlock block_at(int index) const { return pane->document()->findBlockByNumber(index); }

    std::unique_ptr<QTextEdit> pane;
    NotesStyles styles;
};

PatchNotesEntry entry(std::string title, std::string date, std::vector<PatchNotesLine> lines) {
    return PatchNotesEntry(std::move(title), std::move(date), std::move(lines));
}

// fontconfig does not always flag monospace faces, so measure.
bool is_fixed_width(const QFont& font) {
    const QFontMetrics metrics(font);
    // In a proportional face the narrow "i" advances less than the wide "W"; equal advances mean a
    // fixed-width face.
    return metrics.horizontalAdvance(u'i') == metrics.horizontalAdvance(u'W');
}

const std::u16string SEPARATOR(52, u'\u2500');

TEST_F(NotesPaneTest, OneEntryGivesDateTitleAndLinesWithoutSeparator) {
    render({entry("Patch 1.2", "March 3, 2024",
                  {PatchNotesLine("text", 0, "Balance changes."),
                   PatchNotesLine("bullet", 0, "Faster boats")})});
    // Each written line ends with a line break, so the document closes with an empty, unstyled
    // block. The plain text below ends in a newline for the same reason.
    const std::vector<Block> expected = {{u"March 3, 2024", "pn_date"},
                                         {u"Patch 1.2", "pn_title"},
                                         {u"Balance changes.", "pn_text"},
                                         {u"\u2022 Faster boats", "pn_bullet_0"},
                                         {u"", ""}};
    EXPECT_EQ(blocks(), expected);
    EXPECT_EQ(pane->toPlainText().toStdU16String(),
              u"March 3, 2024\nPatch 1.2\nBalance changes.\n\u2022 Faster boats\n");
}

TEST_F(NotesPaneTest, TwoEntriesAreSeparatedByBlankLinesAndTheSeparator) {
    render({entry("First", "May 1, 2024", {PatchNotesLine("text", 0, "One.")}),
            entry("Second", "", {PatchNotesLine("bullet", 1, "Two")})});
    // The blank blocks around the separator are unstyled. The first entry fills blocks 0 to 2, the
    // separator is block 4 and the second title block 6; the trailing empty block follows the last
    // entry as it does with a single one.
    const std::vector<Block> expected = {{u"May 1, 2024", "pn_date"},
                                         {u"First", "pn_title"},
                                         {u"One.", "pn_text"},
                                         {u"", ""},
                                         {SEPARATOR, "pn_sep"},
                                         {u"", ""},
                                         // The second entry has no date: it starts with its title.
                                         {u"Second", "pn_title"},
                                         {u"\u25e6 Two", "pn_bullet_1"},
                                         {u"", ""}};
    EXPECT_EQ(blocks(), expected);
}

TEST_F(NotesPaneTest, EmptyListWritesNothing) {
    render({});
    EXPECT_TRUE(pane->toPlainText().isEmpty());
}

// first_margin is where the bullet's first line starts and wrap_margin where its continuation
// lines start, both in pixels. In the table below each level moves both by 18: depth 2 starts at
// 10 + 2 * 18 = 46 and wraps at 46 + 18 = 64.
struct BulletCase {
    const char* name;
    int depth;
    std::u16string glyph;
    std::string style;
    int first_margin;
    int wrap_margin;
};

class NotesBullets : public NotesPaneTest, public ::testing::WithParamInterface<BulletCase> {};

TEST_P(NotesBullets, GlyphStyleAndMarginsFollowTheClampedDepth) {
    const BulletCase& c = GetParam();
    render({entry("T", "", {PatchNotesLine("bullet", c.depth, "item")})});
    // Block 0 is the title "T"; the empty date writes no block.
    const QTextBlock block = block_at(1);
    EXPECT_EQ(block.text().toStdU16String(), c.glyph + u" item");
    EXPECT_EQ(block.blockFormat().property(STYLE_NAME_PROPERTY).toString().toStdString(), c.style);
    EXPECT_EQ(block.blockFormat().leftMargin(), c.wrap_margin);
    // Qt applies leftMargin to all lines of a block and adds textIndent to the first one. A
    // hanging bullet therefore has a negative indent: at depth 0 it is 10 - 28 = -18.
    EXPECT_EQ(block.blockFormat().leftMargin() + block.blockFormat().textIndent(), c.first_margin);
}

// Depths outside 0 to 4 take the nearest end of the range: 7 looks like 4, and -3 like 0.
INSTANTIATE_TEST_SUITE_P(
    Depths, NotesBullets,
    ::testing::Values(BulletCase{"depth0", 0, u"\u2022", "pn_bullet_0", 10, 28},
                      BulletCase{"depth1", 1, u"\u25e6", "pn_bullet_1", 28, 46},
                      BulletCase{"depth2", 2, u"\u25aa", "pn_bullet_2", 46, 64},
                      BulletCase{"depth3", 3, u"\u25ab", "pn_bullet_3", 64, 82},
                      BulletCase{"depth4", 4, u"\u00b7", "pn_bullet_4", 82, 100},
                      BulletCase{"depth7_clamped", 7, u"\u00b7", "pn_bullet_4", 82, 100},
                      BulletCase{"negative_clamped", -3, u"\u2022", "pn_bullet_0", 10, 28}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(NotesPaneTest, BulletTextIsJoinedFromItsTrimmedPhysicalLines) {
    // Each physical line is trimmed, empty ones are dropped and the rest are joined with one
    // space. The second bullet does the same with a CRLF, a no-break space, the line separator
    // U+2028 and an ideographic space: U+2028 splits the text, while the two spaces are trimmed
    // away.
    render({entry("T", "",
                  {PatchNotesLine("bullet", 0, "Fixed\n  the crash\n\non start"),
                   PatchNotesLine("bullet", 0, "a\r\n\u00a0b\u2028c\u3000")})});
    EXPECT_EQ(block_at(1).text().toStdU16String(), u"\u2022 Fixed the crash on start");
    EXPECT_EQ(block_at(2).text().toStdU16String(), u"\u2022 a b c");
}

TEST_F(NotesPaneTest, TextLineGivesOneStyledLinePerNonEmptyPhysicalLine) {
    render(
        {entry("T", "", {PatchNotesLine("text", 0, "First paragraph.\n\n  Second paragraph.  ")})});
    // Unlike a bullet, a text line keeps its physical lines apart, each as its own trimmed block.
    // The blank one in the middle leaves no block behind.
    const std::vector<Block> expected = {{u"T", "pn_title"},
                                         {u"First paragraph.", "pn_text"},
                                         {u"Second paragraph.", "pn_text"},
                                         {u"", ""}};
    EXPECT_EQ(blocks(), expected);
}

TEST_F(NotesPaneTest, StylesCarryTheirFontsColoursMarginsAndAlignment) {
    // The second entry is there for the separator, which appears between entries. Blocks: 0 date,
    // 1 title, 2 text, 3 blank, 4 separator.
    render({entry("Title", "June 2, 2024", {PatchNotesLine("text", 0, "Body")}),
            entry("Next", "", {})});
    // An ASSERT inside this lambda leaves just the lambda, so a wrong style at one index does not
    // stop the checks of the others; SCOPED_TRACE names the style that failed.
    const auto check = [&](int index, const char* style, const char* colour, const QFont& font,
                           int first, int wrap, Qt::Alignment alignment) {
        SCOPED_TRACE(style);
        const QTextBlock block = block_at(index);
        ASSERT_EQ(block.blockFormat().property(STYLE_NAME_PROPERTY).toString().toStdString(),
                  style);
        // The character format is read from the block's first fragment, which exists because each
        // checked block has text.
        const QTextCharFormat chars = block.begin().fragment().charFormat();
        EXPECT_EQ(chars.foreground().color(), QColor(QString::fromLatin1(colour)));
        EXPECT_EQ(chars.font().pointSizeF(), font.pointSizeF());
        EXPECT_EQ(chars.font().bold(), font.bold());
        EXPECT_EQ(block.blockFormat().leftMargin(), wrap);
        EXPECT_EQ(block.blockFormat().leftMargin() + block.blockFormat().textIndent(), first);
        // The mask removes the vertical flags, so that the comparison is with the horizontal
        // alignment alone.
        EXPECT_EQ(block.blockFormat().alignment() & Qt::AlignHorizontal_Mask, alignment);
    };
    check(0, "pn_date", "#9aa4b2", styles.date_font, 0, 0, Qt::AlignRight);
    check(1, "pn_title", "#ffffff", styles.title_font, 0, 0, Qt::AlignLeft);
    check(2, "pn_text", "#e6edf3", styles.base_font, 10, 10, Qt::AlignLeft);
    check(4, "pn_sep", "#2d3b55", styles.base_font, 0, 0, Qt::AlignHCenter);
}

// Space below one line and space above the next add up, as the table of styles says; Qt on
// its own would overlap them.
TEST_F(NotesPaneTest, SpaceAboveAndBelowAddUpBetweenLines) {
    render({entry("Title", "June 2, 2024",
                  {PatchNotesLine("text", 0, "One"), PatchNotesLine("text", 0, "Two")})});
    pane->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(pane.get()));
    QAbstractTextDocumentLayout* layout = pane->document()->documentLayout();
    // Measures between text lines and not between block rectangles, since the spacing may be held
    // inside or outside a block's rectangle. Line positions are relative to their block, hence the
    // block's top is added to each.
    const auto gap = [&](int upper) {
        const QTextBlock a = block_at(upper);
        const QTextBlock b = block_at(upper + 1);
        const QRectF ra = layout->blockBoundingRect(a);
        const QRectF rb = layout->blockBoundingRect(b);
        if (a.layout()->lineCount() == 0 || b.layout()->lineCount() == 0) {
            ADD_FAILURE() << "blocks not laid out";
            // ASSERT macros cannot be used in a lambda that returns a value. The failure is
            // recorded here, and -1 also lies outside the tolerance of each expected gap.
            return -1.0;
        }
        // Distance between the last line of a and the first line of b.
        const qreal a_bottom =
            ra.top() + a.layout()->lineAt(a.layout()->lineCount() - 1).rect().bottom();
        const qreal b_top = rb.top() + b.layout()->lineAt(0).rect().top();
        return b_top - a_bottom;
    };
    // Line boxes carry sub-pixel leading, hence the tolerance; overlapping would lose 2 pixels.
    EXPECT_NEAR(gap(0), 2 + 8, 0.5);  // date (below 2) then title (above 8)
    EXPECT_NEAR(gap(1), 4 + 2, 0.5);  // title (below 4) then text (above 2)
    EXPECT_NEAR(gap(2), 2 + 2, 0.5);  // text then text
}

// The first line of the pane gets its space above too: a title with no date line before it
// starts 8 pixels below the inner margin, a date line (no space above) right at it, and so does
// a message that replaces them.
TEST_F(NotesPaneTest, SpaceAboveTheFirstLineIsKeptAtTheTop) {
    pane->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(pane.get()));
    QAbstractTextDocumentLayout* layout = pane->document()->documentLayout();
    // Gives the top of the first text line in document coordinates, so the document margin of 10
    // is included. It looks up block 0 on each call because every render replaces the content.
    const auto first_line_top = [&] {
        const QTextBlock first = block_at(0);
        return layout->blockBoundingRect(first).top() + first.layout()->lineAt(0).rect().top();
    };
    render({entry("Title", "", {PatchNotesLine("text", 0, "Body")})});
    EXPECT_NEAR(first_line_top(), 10 + 8, 0.5);
    // The title's space above is not given twice.
    EXPECT_NEAR(layout->blockBoundingRect(block_at(1)).top() -
                    layout->blockBoundingRect(block_at(0)).bottom(),
                4 + 2, 0.5);
    render({entry("Title", "June 2, 2024", {})});
    EXPECT_NEAR(first_line_top(), 10, 0.5);
    // This render leaves a title with its 8 pixels above at the top. The message after it must
    // start at 10 and not at 18, which shows that the extra space is taken back.
    render({entry("Title", "", {})});
    apply_text(*pane, styles, NotesResult(std::string("No patch notes found.")));
    EXPECT_NEAR(first_line_top(), 10, 0.5);
}

TEST_F(NotesPaneTest, LongLinesWrapToTheWrapMargin) {
    pane->resize(300, 400);
    pane->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(pane.get()));
    // At 300 pixels wide the two long runs cannot share a line, and the space between them is the
    // place to break. Depth 2 gives 46 for the first line and 64 for the next, as in the bullet
    // table.
    render(
        {entry("T", "",
               {PatchNotesLine("bullet", 2, std::string(40, 'w') + " " + std::string(60, 'x'))})});
    const QTextBlock block = block_at(1);
    // The rectangle is dropped: the call is made so that the block is laid out before its lines
    // are counted.
    pane->document()->documentLayout()->blockBoundingRect(block);
    QTextLayout* layout = block.layout();
    ASSERT_GE(layout->lineCount(), 2);
    EXPECT_EQ(layout->lineAt(0).x(), 46);
    EXPECT_EQ(layout->lineAt(1).x(), 64);
}

TEST_F(NotesPaneTest, MessageIsShownUnstyledWithoutALineBreak) {
    apply_text(*pane, styles, NotesResult(std::string("No patch notes found.")));
    EXPECT_EQ(pane->toPlainText(), u"No patch notes found."_s);
    // A message is a single block, without the trailing empty one that entries leave.
    ASSERT_EQ(pane->document()->blockCount(), 1);
    const QTextBlock block = pane->document()->begin();
    EXPECT_FALSE(block.blockFormat().hasProperty(STYLE_NAME_PROPERTY));
    const QTextCharFormat chars = block.begin().fragment().charFormat();
    // Style name and colour must be absent from the characters as well as from the block, so the
    // message falls back on the pane's palette and font.
    EXPECT_FALSE(chars.hasProperty(STYLE_NAME_PROPERTY));
    EXPECT_FALSE(chars.hasProperty(QTextFormat::ForegroundBrush));
    // Drawn in the pane's own fixed-width font.
    EXPECT_TRUE(is_fixed_width(pane->document()->defaultFont()));
}

TEST_F(NotesPaneTest, ApplyingReplacesEarlierContentAndShowsTheTop) {
    std::vector<PatchNotesLine> many;
    for (int i = 0; i < 80; ++i) {
        many.emplace_back("text", 0, "line " + std::to_string(i));
    }
    // Both renders use the same 80 lines, so the new content is as long as the old and a scroll
    // value of 0 cannot come from a shorter document.
    render({entry("Old", "", many)});
    pane->verticalScrollBar()->setValue(pane->verticalScrollBar()->maximum());
    render({entry("New", "", many)});
    EXPECT_TRUE(pane->toPlainText().startsWith(u"New\n"_s));
    EXPECT_FALSE(pane->toPlainText().contains(u"Old"_s));
    EXPECT_EQ(pane->verticalScrollBar()->value(), 0);
    EXPECT_EQ(pane->textCursor().position(), 0);
}

TEST_F(NotesPaneTest, PaneColoursAndReadOnlyFixedFont) {
    const QPalette palette = pane->palette();
    EXPECT_EQ(palette.color(QPalette::Base), QColor(u"#0b1220"_s));
    EXPECT_EQ(palette.color(QPalette::Text), QColor(u"#e6edf3"_s));
    EXPECT_EQ(palette.color(QPalette::Highlight), QColor(u"#1f6feb"_s));
    EXPECT_TRUE(is_fixed_width(pane->font()));
#ifdef _WIN32
    // Wine's offscreen platform may offer no proportional font at all.
    if (is_fixed_width(QFont(u"Segoe UI"_s))) GTEST_SKIP() << "no proportional font here";
#endif
    // The pane's own font, used for messages, is fixed-width, while the entries' base font is
    // proportional. The Windows skip above affects this check alone, as the colour checks have run
    // by then.
    EXPECT_FALSE(is_fixed_width(styles.base_font));
}

struct FontCase {
    const char* name;
    qreal base;
    qreal title;
    qreal date;
};

// Does not use NotesPaneTest, since that fixture configures its styles in SetUp, before a test
// body could change the application font.
class NotesFonts : public ::testing::TestWithParam<FontCase> {};

TEST_P(NotesFonts, TitleAndDateFontsDeriveFromTheBaseFont) {
    patcher::test::qt_app();
    const QFont saved = QApplication::font();
    QFont base = saved;
    base.setPointSizeF(GetParam().base);
    QApplication::setFont(base);
    QTextEdit pane;
    const NotesStyles styles = configure_patch_notes_styles(pane);
    // The QApplication is shared by the whole test program, so its font is put back as soon as the
    // styles have been made; otherwise later tests would inherit this size.
    QApplication::setFont(saved);
    EXPECT_EQ(styles.base_font.pointSizeF(), GetParam().base);
    EXPECT_EQ(styles.title_font.pointSizeF(), GetParam().title);
    EXPECT_TRUE(styles.title_font.bold());
    EXPECT_EQ(styles.date_font.pointSizeF(), GetParam().date);
    EXPECT_FALSE(styles.date_font.bold());
}

// The title is the base plus 4 points. The date is the base minus 1 but at least 8: 14 gives 13,
// 8.5 would give 7.5 and is raised to 8, and 6 also ends at 8.
INSTANTIATE_TEST_SUITE_P(Sizes, NotesFonts,
                         ::testing::Values(FontCase{"normal", 10, 14, 9},
                                           FontCase{"large", 14, 18, 13},
                                           FontCase{"date_floor", 8.5, 12.5, 8},
                                           FontCase{"small", 6, 10, 8}),
                         [](const auto& info) { return std::string(info.param.name); });

// fetch runs in place of the real download and either returns entries or throws; expected_message
// is what the pane should then be told.
struct LoadCase {
    const char* name;
    std::function<std::vector<PatchNotesEntry>(const std::string&)> fetch;
    std::string expected_message;  // empty: entries expected
};

class NotesLoader : public ::testing::TestWithParam<LoadCase> {};

TEST_P(NotesLoader, DeliversEntriesOrTheFailureMessage) {
    patcher::test::qt_app();
    patcher::app::BackgroundThreads threads;
    // The callbacks hold these by shared_ptr, so if the wait below fails and the test returns
    // early, a late callback still writes to live objects.
    auto delivered = std::make_shared<std::optional<NotesResult>>();
    auto done = std::make_shared<std::atomic<bool>>(false);
    auto url_seen = std::make_shared<std::string>();
    auto fetch = GetParam().fetch;
    patcher::app::load_patch_notes_async(
        threads,
        [fetch, url_seen](const std::string& url) {
            *url_seen = url;
            return fetch(url);
        },
        "http://127.0.0.1:9/updates/feed.xml",
        [delivered, done](NotesResult result) {
            *delivered = std::move(result);
            // Set after the result is stored, so whoever sees true also sees the complete result.
            done->store(true);
        });
    // Waits for the delivery and for the worker to end, with the event loop running so that a
    // delivery posted to this thread can arrive. Once no thread is alive, url_seen can be read
    // without a race.
    ASSERT_TRUE(patcher::test::pump_until([&] { return done->load() && threads.alive() == 0; }));
    EXPECT_EQ(*url_seen, "http://127.0.0.1:9/updates/feed.xml");
    ASSERT_TRUE(delivered->has_value());
    if (GetParam().expected_message.empty()) {
        // The first * goes through the shared_ptr and the second through the optional, which was
        // checked just above.
        ASSERT_TRUE(std::holds_alternative<std::vector<PatchNotesEntry>>(**delivered));
        EXPECT_EQ(std::get<std::vector<PatchNotesEntry>>(**delivered).size(), 1u);
    } else {
        ASSERT_TRUE(std::holds_alternative<std::string>(**delivered));
        EXPECT_EQ(std::get<std::string>(**delivered), GetParam().expected_message);
    }
}

// One case for each way a fetch can end: entries, a FeedError, another std::exception and a thrown
// int. The two exception types pass on their own text; the int has none, so a fixed message stands
// in. Nothing thrown by fetch may escape the worker, as an uncaught exception there would end the
// program.
INSTANTIATE_TEST_SUITE_P(
    Results, NotesLoader,
    ::testing::Values(
        LoadCase{"entries", [](const std::string&) { return std::vector{entry("T", "", {})}; }, ""},
        LoadCase{"feed_error",
                 [](const std::string&) -> std::vector<PatchNotesEntry> {
                     throw patcher::notes::FeedError("No patch notes found.");
                 },
                 "No patch notes found."},
        LoadCase{"other_exception",
                 [](const std::string&) -> std::vector<PatchNotesEntry> {
                     throw std::runtime_error("bad_alloc-like trouble");
                 },
                 "bad_alloc-like trouble"},
        LoadCase{"non_standard_throw",
                 [](const std::string&) -> std::vector<PatchNotesEntry> { throw 7; },
                 "Unknown error while reading the patch notes"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
