// What the fuzz targets share: a check that stops the run with a message, and the white-space
// set of the patch notes, written out again here so that the targets do not trust the code
// they test.
#pragma once

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#define FUZZ_CHECK(condition, message)                                                             \
    do {                                                                                           \
        if (!(condition)) {                                                                        \
            std::fprintf(stderr, "%s:%d: check failed: %s (%s)\n", __FILE__, __LINE__, #condition, \
                         message);                                                                 \
            std::abort();                                                                          \
        }                                                                                          \
    } while (false)

namespace patcher::fuzz {

inline bool is_notes_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 ||
           c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
           c == 0x202F || c == 0x205F || c == 0x3000;
}

// The code point of the well-formed UTF-8 sequence at the start of s; U+FFFFFFFF when there is
// none (a stray byte is never white space).
inline char32_t utf8_at(std::string_view s) {
    if (s.empty()) return 0xFFFFFFFF;
    const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char lead = b(0);
    if (lead < 0x80) return lead;
    const std::size_t n = lead >= 0xF8   ? 0
                          : lead >= 0xF0 ? 4
                          : lead >= 0xE0 ? 3
                          : lead >= 0xC0 ? 2
                                         : 0;
    if (n == 0 || n > s.size()) return 0xFFFFFFFF;
    char32_t cp = lead & (0x7F >> n);
    for (std::size_t i = 1; i < n; ++i) {
        if ((b(i) & 0xC0) != 0x80) return 0xFFFFFFFF;
        cp = (cp << 6) | (b(i) & 0x3F);
    }
    const char32_t min = n == 2 ? 0x80 : n == 3 ? 0x800 : 0x10000;
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0xFFFFFFFF;
    return cp;
}

inline std::size_t utf8_length(char32_t cp) {
    return cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
}

inline char32_t first_code_point(std::string_view s) {
    return utf8_at(s.substr(0, 4));
}

inline char32_t last_code_point(std::string_view s) {
    for (std::size_t n = 1; n <= 4 && n <= s.size(); ++n) {
        const std::string_view tail = s.substr(s.size() - n);
        const auto lead = static_cast<unsigned char>(tail[0]);
        if ((lead & 0xC0) == 0x80) continue;
        // The sequence that starts here must end exactly at the end of the text.
        const char32_t cp = utf8_at(tail);
        return cp != 0xFFFFFFFF && utf8_length(cp) == n ? cp : 0xFFFFFFFF;
    }
    return 0xFFFFFFFF;
}

// Not empty and no white space at either end.
inline bool is_trimmed_text(std::string_view s) {
    return !s.empty() && !is_notes_white_space(first_code_point(s)) &&
           !is_notes_white_space(last_code_point(s));
}

}  // namespace patcher::fuzz
