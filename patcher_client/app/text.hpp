// Text rules shared by the window and the notes pane: trimming (by the notes' white-space set)
// and physical lines.
#pragma once

#include <QString>
#include <QStringList>

namespace patcher::app {

// Removes white space (notes::is_white_space) at both ends.
QString trim_white_space(const QString& text);

// Cuts text at every line break: LF, CR, CR LF (one break), VT, FF, FS, GS, RS, NEL, LS, PS.
// A break at the very end starts no further line; an empty text has no lines.
QStringList split_physical_lines(const QString& text);

}  // namespace patcher::app
