#include "patcher_client/app/notes_pane.hpp"

#include <QApplication>
#include <QColor>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QPalette>
#include <QScreen>
#include <QScrollBar>
#include <QStyle>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextEdit>
#include <QTextFrame>

#include <algorithm>
#include <array>
#include <cmath>
#include <exception>
#include <system_error>
#include <utility>

#include "patcher_client/app/background.hpp"
#include "patcher_client/app/text.hpp"

namespace patcher::app {

using namespace Qt::Literals::StringLiterals;

namespace {

constexpr int MAX_BULLET_DEPTH = 4;
// U+2500 BOX DRAWINGS LIGHT HORIZONTAL, 52 times.
constexpr int SEPARATOR_LENGTH = 52;

// Point size of a font, also for one sized in pixels.
qreal point_size(const QFont& font) {
    if (font.pointSizeF() > 0) {
        return font.pointSizeF();
    }
    const QScreen* screen = QGuiApplication::primaryScreen();
    const qreal dpi = screen ? screen->logicalDotsPerInchY() : 96.0;
    return font.pixelSize() * 72.0 / dpi;
}

NotesStyle make_style(const QString& name, const QFont& font, const char* colour, int first_margin,
                      int wrap_margin, int above, int below, Qt::Alignment alignment) {
    NotesStyle style;
    // Qt measures the first line from the left margin, so the first-line margin is the wrap
    // margin plus a (usually negative) indent.
    style.block.setLeftMargin(wrap_margin);
    style.block.setTextIndent(first_margin - wrap_margin);
    style.block.setTopMargin(above);
    style.block.setBottomMargin(below);
    style.block.setAlignment(alignment);
    style.block.setProperty(STYLE_NAME_PROPERTY, name);
    style.chars.setFont(font);
    style.chars.setForeground(QColor(QString::fromLatin1(colour)));
    style.chars.setProperty(STYLE_NAME_PROPERTY, name);
    return style;
}

// Qt puts no space above the first block of a document, whatever its top margin; the root
// frame's top margin (the pane's inner margin) carries that space instead.
void set_space_above_first_line(QTextDocument& document, qreal above) {
    QTextFrame* root = document.rootFrame();
    QTextFrameFormat format = root->frameFormat();
    format.setTopMargin(document.documentMargin() + above);
    root->setFrameFormat(format);
}

// Appends text lines at the end of a document, each in a style or unstyled.
class LineWriter {
  public:
    explicit LineWriter(QTextEdit& pane) : cursor_(pane.document()) {
        cursor_.movePosition(QTextCursor::End);
        const QTextBlock previous = cursor_.block().previous();
        previous_below_ = previous.isValid() ? previous.blockFormat().bottomMargin() : 0.0;
    }

    // Writes text and a line break; style null writes it unstyled.
    void line(const QString& text, const NotesStyle* style) {
        if (!cursor_.block().previous().isValid()) {
            set_space_above_first_line(*cursor_.document(),
                                       style != nullptr ? style->block.topMargin() : 0.0);
        }
        if (style != nullptr) {
            QTextBlockFormat block = style->block;
            // Qt lays adjacent block margins over each other (the larger one wins); the pane
            // adds the space below one line to the space above the next, so the previous
            // line's space below is carried into this line's space above.
            block.setTopMargin(style->block.topMargin() + previous_below_);
            cursor_.setBlockFormat(block);
            cursor_.insertText(text, style->chars);
            previous_below_ = style->block.bottomMargin();
        } else {
            cursor_.setBlockFormat(QTextBlockFormat());
            cursor_.insertText(text, QTextCharFormat());
            previous_below_ = 0.0;
        }
        cursor_.insertBlock(QTextBlockFormat(), QTextCharFormat());
    }

  private:
    QTextCursor cursor_;
    qreal previous_below_ = 0.0;
};

}  // namespace

namespace detail {

int clamp_bullet_depth(int depth) {
    return std::clamp(depth, 0, MAX_BULLET_DEPTH);
}

QString bullet_glyph(int depth) {
    static constexpr std::array<char16_t, MAX_BULLET_DEPTH + 1> GLYPHS = {
        u'\u2022', u'\u25E6', u'\u25AA', u'\u25AB', u'\u00B7'};
    return QString(QChar(GLYPHS[static_cast<std::size_t>(clamp_bullet_depth(depth))]));
}

}  // namespace detail

NotesStyles configure_patch_notes_styles(QTextEdit& pane) {
    QPalette palette = pane.palette();
    palette.setColor(QPalette::Base, QColor(u"#0b1220"_s));
    palette.setColor(QPalette::Window, QColor(u"#0b1220"_s));
    palette.setColor(QPalette::Text, QColor(u"#e6edf3"_s));  // also the insertion cursor's colour
    palette.setColor(QPalette::Highlight, QColor(u"#1f6feb"_s));
    palette.setColor(QPalette::HighlightedText, QColor(u"#ffffff"_s));
    pane.setPalette(palette);
    // Unstyled text (a failure message, the blank lines between entries) uses the pane's own
    // fixed-width font.
    const QFont fixed = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    pane.setFont(fixed);
    pane.document()->setDefaultFont(fixed);

    NotesStyles styles;
    styles.base_font = QApplication::font();
    const qreal base_points = point_size(styles.base_font);
    styles.title_font = styles.base_font;
    styles.title_font.setPointSizeF(base_points + 4);
    styles.title_font.setBold(true);
    styles.date_font = styles.base_font;
    styles.date_font.setPointSizeF(std::max<qreal>(8.0, base_points - 1));

    const auto add = [&](const QString& name, const QFont& font, const char* colour, int first,
                         int wrap, int above, int below, Qt::Alignment alignment) {
        styles.by_name[name] = make_style(name, font, colour, first, wrap, above, below, alignment);
    };
    add(u"pn_title"_s, styles.title_font, "#ffffff", 0, 0, 8, 4, Qt::AlignLeft);
    add(u"pn_date"_s, styles.date_font, "#9aa4b2", 0, 0, 0, 2, Qt::AlignRight);
    add(u"pn_text"_s, styles.base_font, "#e6edf3", 10, 10, 2, 2, Qt::AlignLeft);
    add(u"pn_sep"_s, styles.base_font, "#2d3b55", 0, 0, 2, 2, Qt::AlignHCenter);
    for (int depth = 0; depth <= MAX_BULLET_DEPTH; ++depth) {
        add(u"pn_bullet_"_s + QString::number(depth), styles.base_font, "#e6edf3", 10 + 18 * depth,
            28 + 18 * depth, 2, 2, Qt::AlignLeft);
    }
    return styles;
}

void style_notes_scrollbar(QScrollBar& scrollbar) {
    // A style sheet, since styles paint scrollbars from palette roles of their own choosing: the
    // groove in the pane's background, the handle in the separator's colour, no arrow buttons,
    // and the style's own width, so that it lines up with the log pane's scrollbar.
    const int width =
        scrollbar.style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, &scrollbar);
    scrollbar.setStyleSheet(
        u"QScrollBar:vertical { background: #0b1220; width: %1px; margin: 0; border: none; }"
        "QScrollBar::handle:vertical { background: #2d3b55; min-height: 24px; margin: 2px;"
        " border-radius: 4px; }"
        "QScrollBar::handle:vertical:hover { background: #3b4d6e; }"
        "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; border: none;"
        " background: none; }"
        "QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: none; }"_s.arg(
            width));
}

int notes_line_height(const QTextEdit& pane, const NotesStyles& styles) {
    const QTextBlockFormat& paragraph = styles.at(u"pn_text"_s).block;
    const int styled = QFontMetrics(styles.base_font).lineSpacing() +
                       static_cast<int>(std::ceil(paragraph.topMargin())) +
                       static_cast<int>(std::ceil(paragraph.bottomMargin()));
    return std::max(styled, QFontMetrics(pane.font()).lineSpacing());
}

void render_patch_notes_entries(QTextEdit& pane, const NotesStyles& styles,
                                const std::vector<notes::PatchNotesEntry>& entries) {
    LineWriter out(pane);
    const QString separator(SEPARATOR_LENGTH, QChar(u'\u2500'));
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const notes::PatchNotesEntry& entry = entries[i];
        if (!entry.date().empty()) {
            out.line(QString::fromStdString(entry.date()), &styles.at(u"pn_date"_s));
        }
        out.line(QString::fromStdString(entry.title()), &styles.at(u"pn_title"_s));
        for (const notes::PatchNotesLine& line : entry.lines()) {
            const QStringList physical = split_physical_lines(QString::fromStdString(line.text()));
            if (line.kind() == "bullet") {
                QStringList parts;
                for (const QString& part : physical) {
                    QString trimmed = trim_white_space(part);
                    if (!trimmed.isEmpty()) {
                        parts.append(std::move(trimmed));
                    }
                }
                const int depth = detail::clamp_bullet_depth(line.depth());
                out.line(detail::bullet_glyph(depth) + u' ' + parts.join(u' '),
                         &styles.at(u"pn_bullet_"_s + QString::number(depth)));
            } else {
                for (const QString& part : physical) {
                    const QString trimmed = trim_white_space(part);
                    if (!trimmed.isEmpty()) {
                        out.line(trimmed, &styles.at(u"pn_text"_s));
                    }
                }
            }
        }
        if (i + 1 < entries.size()) {
            out.line(QString(), nullptr);
            out.line(separator, &styles.at(u"pn_sep"_s));
            out.line(QString(), nullptr);
        }
    }
}

void apply_text(QTextEdit& pane, const NotesStyles& styles, const NotesResult& result) {
    QTextCursor cursor(pane.document());
    cursor.select(QTextCursor::Document);
    cursor.removeSelectedText();
    set_space_above_first_line(*pane.document(), 0.0);
    cursor.setBlockFormat(QTextBlockFormat());
    cursor.setBlockCharFormat(QTextCharFormat());
    if (const auto* message = std::get_if<std::string>(&result)) {
        cursor.insertText(QString::fromStdString(*message), QTextCharFormat());
    } else {
        render_patch_notes_entries(pane, styles,
                                   std::get<std::vector<notes::PatchNotesEntry>>(result));
    }
    pane.moveCursor(QTextCursor::Start);
    pane.verticalScrollBar()->setValue(0);
}

void load_patch_notes_async(BackgroundThreads& threads, NotesFetch fetch, std::string feed_url,
                            std::function<void(NotesResult)> deliver) {
    auto body = [fetch = std::move(fetch), feed_url = std::move(feed_url), deliver]() {
        NotesResult result;
        try {
            result = fetch(feed_url);
        } catch (const std::exception& error) {
            result = std::string(error.what());
        } catch (...) {
            result = std::string("Unknown error while reading the patch notes");
        }
        deliver(std::move(result));
    };
    try {
        threads.start(std::move(body));
    } catch (const std::system_error& error) {
        deliver(std::string(error.what()));
    }
}

}  // namespace patcher::app
