#include "patcher_client/app/text.hpp"

#include "patcher_client/notes/white_space.hpp"

namespace patcher::app {

QString trim_white_space(const QString& text) {
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && notes::is_white_space(text[begin].unicode())) {
        ++begin;
    }
    while (end > begin && notes::is_white_space(text[end - 1].unicode())) {
        --end;
    }
    return text.mid(begin, end - begin);
}

namespace {

bool is_line_break(char16_t c) noexcept {
    return c == 0x0A || c == 0x0B || c == 0x0C || c == 0x0D || c == 0x1C || c == 0x1D ||
           c == 0x1E || c == 0x85 || c == 0x2028 || c == 0x2029;
}

}  // namespace

QStringList split_physical_lines(const QString& text) {
    QStringList lines;
    qsizetype start = 0;
    qsizetype i = 0;
    while (i < text.size()) {
        const char16_t c = text[i].unicode();
        if (!is_line_break(c)) {
            ++i;
            continue;
        }
        lines.append(text.mid(start, i - start));
        // A CR directly before an LF is skipped together with it, so CR LF leaves no empty line
        // behind.
        i += (c == 0x0D && i + 1 < text.size() && text[i + 1].unicode() == 0x0A) ? 2 : 1;
        start = i;
    }
    // After "a\n" start equals the size and only "a" is returned; "a\n\nb" keeps its empty middle
    // line.
    if (start < text.size()) {
        lines.append(text.mid(start));
    }
    return lines;
}

}  // namespace patcher::app
