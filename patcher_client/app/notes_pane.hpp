// The patch-notes pane: its dark colour scheme, its nine named styles, the background loader
// and the rendering of feed entries.
#pragma once

#include <QFont>
#include <QString>
#include <QTextBlockFormat>
#include <QTextCharFormat>

#include <functional>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "patcher_client/notes/records.hpp"

class QScrollBar;
class QTextEdit;

namespace patcher::app {

class BackgroundThreads;

// Text-format property holding the name of the style a block was written with.
inline constexpr int STYLE_NAME_PROPERTY = QTextFormat::UserProperty + 1;

struct NotesStyle {
    QTextBlockFormat block;
    QTextCharFormat chars;
};

struct NotesStyles {
    QFont base_font;
    QFont title_font;
    QFont date_font;
    // "pn_title", "pn_date", "pn_text", "pn_sep", "pn_bullet_0" ... "pn_bullet_4".
    std::map<QString, NotesStyle> by_name;

    const NotesStyle& at(const QString& name) const { return by_name.at(name); }
};

// Either the entries read from the feed or the message to show in their place.
using NotesResult = std::variant<std::vector<notes::PatchNotesEntry>, std::string>;
using NotesFetch = std::function<std::vector<notes::PatchNotesEntry>(const std::string& feed_url)>;

// Sets the pane's colours and fixed-width font, derives the title and date fonts from the
// default interface font and defines the nine styles.
NotesStyles configure_patch_notes_styles(QTextEdit& pane);

// Gives the pane's external scrollbar the pane's dark colours.
void style_notes_scrollbar(QScrollBar& scrollbar);

// Height in pixels of one line of the pane's text: a paragraph line with its space above and
// below, or a line of unstyled text, whichever is taller.
int notes_line_height(const QTextEdit& pane, const NotesStyles& styles);

// Appends the rendering of entries at the end of the pane.
void render_patch_notes_entries(QTextEdit& pane, const NotesStyles& styles,
                                const std::vector<notes::PatchNotesEntry>& entries);

// Replaces the pane's content with the entries, or with the message written without a style,
// and shows it from the beginning.
void apply_text(QTextEdit& pane, const NotesStyles& styles, const NotesResult& result);

// Runs fetch(feed_url) once on a background thread and hands the result, or the failure's
// message, to deliver on that thread; deliver must post it to the window thread.
void load_patch_notes_async(BackgroundThreads& threads, NotesFetch fetch, std::string feed_url,
                            std::function<void(NotesResult)> deliver);

namespace detail {

// The glyph of a bullet whose depth is clamped to 0..4.
QString bullet_glyph(int depth);
int clamp_bullet_depth(int depth);

}  // namespace detail
}  // namespace patcher::app
