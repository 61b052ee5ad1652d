// Text rules shared by the window and the notes pane: the white-space set and physical lines.
#pragma once

#include <QString>
#include <QStringList>

namespace patcher::app {

// U+0009-U+000D, U+001C-U+001F, U+0020, U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029,
// U+202F, U+205F, U+3000. All lie in the BMP, so a UTF-16 unit is enough to decide.
bool is_white_space(char16_t c) noexcept;

// Removes white space at both ends.
QString trim_white_space(const QString& text);

// Cuts text at every line break: LF, CR, CR LF (one break), VT, FF, FS, GS, RS, NEL, LS, PS.
// A break at the very end starts no further line; an empty text has no lines.
QStringList split_physical_lines(const QString& text);

}  // namespace patcher::app
