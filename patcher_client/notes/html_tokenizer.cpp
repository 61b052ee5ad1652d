#include "patcher_client/notes/html_tokenizer.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <span>
#include <stdexcept>

#include "patcher_client/format/ascii.hpp"
#include "patcher_client/notes/html_entities.hpp"

namespace patcher::notes::detail {
namespace {

using html_scan::is_ascii_alpha;
using html_scan::is_tag_space;
using html_scan::Scan;

constexpr char32_t REPLACEMENT_CHARACTER = 0xFFFD;
constexpr std::size_t LONGEST_NAME = 32;  // "CounterClockwiseContourIntegral;"
// The most bytes one reference writes: the longest value in the table ("&nGt;" and a few others
// give six bytes), and four for a numeric reference.
constexpr std::size_t LONGEST_VALUE = 6;

bool is_ascii_digit(char c) {
    return c >= '0' && c <= '9';
}
bool is_ascii_alnum(char c) {
    return is_ascii_alpha(c) || is_ascii_digit(c);
}
int hex_digit_value(char c) {
    if (is_ascii_digit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Writes cp as UTF-8 at out; returns the end. At most four bytes.
char* put_utf8(char* out, char32_t cp) {
    if (cp < 0x80) {
        *out++ = static_cast<char>(cp);
    } else if (cp < 0x800) {
        *out++ = static_cast<char>(0xC0 | (cp >> 6));
        *out++ = static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        *out++ = static_cast<char>(0xE0 | (cp >> 12));
        *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        *out++ = static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        *out++ = static_cast<char>(0xF0 | (cp >> 18));
        *out++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        *out++ = static_cast<char>(0x80 | (cp & 0x3F));
    }
    return out;
}

// What the HTML standard makes of 0x80..0x9F in a numeric reference (windows-1252 readings);
// 0 marks the five that stay as they are.
constexpr std::array<char16_t, 32> C1_REPLACEMENTS{
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,  // 0x80
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,       // 0x88
    0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 0x90
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178,  // 0x98
};

// Writes what a numeric reference to value gives; returns the end. At most four bytes.
char* put_numeric_reference(char* out, std::uint32_t value) {
    if (value == 0 || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
        return put_utf8(out, REPLACEMENT_CHARACTER);
    if (value >= 0x80 && value <= 0x9F) {
        const char16_t replacement = C1_REPLACEMENTS[value - 0x80];
        return put_utf8(out, replacement != 0 ? replacement : value);
    }
    const bool dropped = (value >= 0x01 && value <= 0x08) || value == 0x0B ||
                         (value >= 0x0E && value <= 0x1F) || value == 0x7F ||
                         (value >= 0xFDD0 && value <= 0xFDEF) || (value & 0xFFFE) == 0xFFFE;
    return dropped ? out : put_utf8(out, value);
}

// FNV-1a: names are short, and this spreads the table's 2,231 names well over the slots below.
constexpr std::uint32_t NAME_HASH_START = 2166136261u;
constexpr std::uint32_t name_hash_step(std::uint32_t hash, char c) {
    return (hash ^ static_cast<unsigned char>(c)) * 16777619u;
}
constexpr std::uint32_t name_hash(std::string_view name) {
    std::uint32_t hash = NAME_HASH_START;
    for (const char c : name) hash = name_hash_step(hash, c);
    return hash;
}

// The next "&" from pos, or npos. References often come close together: the first bytes are
// looked at one by one before a library search takes over.
std::size_t find_ampersand(std::string_view text, std::size_t pos) {
    for (const std::size_t near = std::min(text.size(), pos + 16); pos < near; ++pos)
        if (text[pos] == '&') return pos;
    const void* found =
        pos < text.size() ? std::memchr(text.data() + pos, '&', text.size() - pos) : nullptr;
    return found == nullptr ? std::string_view::npos
                            : static_cast<const char*>(found) - text.data();
}

// Byte by byte: the names are a few bytes long, shorter than a library call takes to set up.
bool same_bytes(const char* a, const char* b, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i)
        if (a[i] != b[i]) return false;
    return true;
}

// The named reference table by name, in an open-addressing hash index: one hash and usually a
// single comparison per lookup, where a search of the sorted table takes a dozen. Built on first
// use and never changed afterwards.
class NamedReferenceIndex {
  public:
    NamedReferenceIndex() : table_(named_character_references()) {
        for (std::size_t i = 0; i < table_.size(); ++i) {
            if (table_[i].value.size() > LONGEST_VALUE)
                throw std::logic_error("character reference value longer than LONGEST_VALUE");
            std::size_t slot = name_hash(table_[i].name) & (SLOTS - 1);
            while (slots_[slot] != 0) slot = (slot + 1) & (SLOTS - 1);
            slots_[slot] = static_cast<std::uint16_t>(i + 1);
        }
    }

    // The entry named name, whose name_hash is hash.
    const NamedCharacterReference* find(std::string_view name, std::uint32_t hash) const {
        for (std::size_t slot = hash & (SLOTS - 1); slots_[slot] != 0;
             slot = (slot + 1) & (SLOTS - 1)) {
            const NamedCharacterReference& entry = table_[slots_[slot] - 1];
            if (entry.name.size() == name.size() &&
                same_bytes(entry.name.data(), name.data(), name.size()))
                return &entry;
        }
        return nullptr;
    }

  private:
    static constexpr std::size_t SLOTS = 8192;  // a power of two, under 30% full
    std::span<const NamedCharacterReference> table_;
    std::array<std::uint16_t, SLOTS> slots_{};  // an index into table_ plus one; 0 when empty
};

const NamedReferenceIndex& named_reference_index() {
    static const NamedReferenceIndex index;
    return index;
}

// Resolves the reference whose "&" stands just before text[pos], writing its value at out (room
// for LONGEST_VALUE bytes); returns the position after it, or pos itself when the "&" starts
// no reference. out is moved past what was written.
std::size_t resolve_one(char*& out, std::string_view text, std::size_t pos,
                        const NamedReferenceIndex& index) {
    const std::size_t n = text.size();
    if (pos < n && text[pos] == '#') {
        std::size_t j = pos + 1;
        const bool hex = j < n && (text[j] == 'x' || text[j] == 'X');
        if (hex) ++j;
        const std::size_t digits = j;
        std::uint32_t value = 0;
        for (; j < n; ++j) {
            const int digit =
                hex ? hex_digit_value(text[j]) : (is_ascii_digit(text[j]) ? text[j] - '0' : -1);
            if (digit < 0) break;
            // Saturate just above the last code point: every longer number means U+FFFD.
            value = std::min<std::uint32_t>(value * (hex ? 16 : 10) + digit, 0x110000);
        }
        if (j == digits) return pos;
        if (j < n && text[j] == ';') ++j;
        out = put_numeric_reference(out, value);
        return j;
    }

    std::size_t run = 0;
    std::uint32_t hash = NAME_HASH_START;
    while (pos + run < n && run < LONGEST_NAME && is_ascii_alnum(text[pos + run]))
        hash = name_hash_step(hash, text[pos + run++]);
    if (run == 0) return pos;
    const NamedCharacterReference* found = nullptr;
    if (pos + run < n && text[pos + run] == ';')
        found = index.find(text.substr(pos, run + 1), name_hash_step(hash, ';'));
    if (found == nullptr) {
        // Otherwise the longest legacy name that the letters begin with (a handful per letter).
        for (const auto& entry : legacy_character_references_starting_with(text[pos])) {
            if (entry.name.size() <= run &&
                same_bytes(entry.name.data(), &text[pos], entry.name.size()) &&
                (!found || entry.name.size() > found->name.size()))
                found = &entry;
        }
        if (found == nullptr) return pos;
    }
    for (const char c : found->value) *out++ = c;  // a few bytes: no call
    return pos + found->name.size();
}

constexpr Scan unfinished() {
    return {Scan::Outcome::unfinished};
}
constexpr Scan complete(std::size_t end, bool self_closing = false) {
    return {Scan::Outcome::complete, end, self_closing};
}

std::size_t find_from(std::string_view s, std::string_view what, std::size_t from) {
    return from > s.size() ? std::string_view::npos : s.find(what, from);
}

// A construct that runs to the next ">" and is dropped.
Scan scan_to_gt(std::string_view s, std::size_t from) {
    const std::size_t gt = find_from(s, ">", from);
    return gt == std::string_view::npos ? unfinished() : complete(gt + 1);
}

Scan scan_comment(std::string_view s, std::size_t lt) {
    const std::size_t body = lt + 4;  // after "<!--"
    // "<!-->" and "<!--->" are complete, empty comments.
    if (s.substr(body, 1) == ">") return complete(body + 1);
    if (s.substr(body, 2) == "->") return complete(body + 2);
    for (std::size_t pos = body;;) {
        const std::size_t dashes = find_from(s, "--", pos);
        if (dashes == std::string_view::npos) return unfinished();
        if (s.substr(dashes + 2, 1) == ">") return complete(dashes + 3);
        if (s.substr(dashes + 2, 2) == "!>") return complete(dashes + 4);
        pos = dashes + 1;
    }
}

// "<![" keyword ... : CDATA-like sections close with "]]>", conditional ones with "]>".
Scan scan_marked_section(std::string_view s, std::size_t lt) {
    const std::size_t n = s.size();
    const std::size_t start = lt + 3;
    if (start >= n) return unfinished();
    if (!is_ascii_alpha(s[start])) return {Scan::Outcome::error};
    std::size_t end = start;
    while (end < n && (is_ascii_alnum(s[end]) || s[end] == '-' || s[end] == '_' || s[end] == '.'))
        ++end;
    if (end >= n) return unfinished();  // the keyword itself is cut off
    const std::string keyword = format::ascii_lowercase(s.substr(start, end - start));
    std::string_view close;
    if (keyword == "cdata" || keyword == "temp" || keyword == "ignore" || keyword == "include" ||
        keyword == "rcdata") {
        close = "]]>";
    } else if (keyword == "if" || keyword == "else" || keyword == "endif") {
        close = "]>";
    } else {
        return {Scan::Outcome::error};
    }
    const std::size_t found = s.find(close, end);
    return found == std::string_view::npos ? unfinished() : complete(found + close.size());
}

}  // namespace

namespace html_scan {

// Quoted values may hold ">"; a "/" right before ">" marks a self-closing tag.
Scan tag_rest(std::string_view s, std::size_t pos) {
    const std::size_t n = s.size();
    while (true) {
        while (pos < n && is_tag_space(s[pos])) ++pos;
        if (pos >= n) return unfinished();
        if (s[pos] == '>') return complete(pos + 1);
        if (s[pos] == '/') {
            if (pos + 1 >= n) return unfinished();
            if (s[pos + 1] == '>') return complete(pos + 2, true);
            ++pos;
            continue;
        }
        // Attribute name: its first character may be anything, even "=".
        ++pos;
        while (pos < n && !is_tag_space(s[pos]) && s[pos] != '/' && s[pos] != '>' && s[pos] != '=')
            ++pos;
        while (pos < n && is_tag_space(s[pos])) ++pos;
        if (pos >= n) return unfinished();
        if (s[pos] != '=') continue;
        ++pos;
        while (pos < n && is_tag_space(s[pos])) ++pos;
        if (pos >= n) return unfinished();
        if (s[pos] == '"' || s[pos] == '\'') {
            const std::size_t close = s.find(s[pos], pos + 1);
            if (close == std::string_view::npos) return unfinished();
            pos = close + 1;
        } else {
            while (pos < n && !is_tag_space(s[pos]) && s[pos] != '>') ++pos;
        }
    }
}

Scan dropped_construct(std::string_view s, std::size_t lt) {
    const std::size_t n = s.size();
    const char next = s[lt + 1];
    if (next == '/') {
        // "</>" and "</" followed by a non-letter (a bogus comment) are dropped.
        return lt + 2 < n ? scan_to_gt(s, lt + 2) : unfinished();
    }
    if (next == '!') {
        if (s.substr(lt, 4) == "<!--") return scan_comment(s, lt);
        if (s.substr(lt, 3) == "<![") return scan_marked_section(s, lt);
    }
    return scan_to_gt(s, lt + 2);
}

std::size_t raw_text_end(std::string_view s, std::size_t from, std::string_view name) {
    for (std::size_t pos = from;; pos += 2) {
        pos = find_from(s, "</", pos);
        if (pos == std::string_view::npos) return pos;
        const std::size_t after = pos + 2 + name.size();
        if (after < s.size() &&
            format::equals_ignoring_case(s.substr(pos + 2, name.size()), name) &&
            (is_tag_space(s[after]) || s[after] == '/' || s[after] == '>'))
            return pos;
    }
}

}  // namespace html_scan

std::optional<std::string_view> find_named_character_reference(std::string_view name) {
    const auto* entry = named_reference_index().find(name, name_hash(name));
    if (entry == nullptr) return std::nullopt;
    return entry->value;
}

void append_resolved_character_references(std::string& out, std::string_view text) {
    std::size_t pos = 0;
    std::size_t amp = text.find('&');
    if (amp == std::string_view::npos) {
        out.append(text);
        return;
    }
    // Text written through a pointer into room made up front. A reference takes two bytes at
    // least and writes LONGEST_VALUE at most, so a half again of the text nearly always does;
    // the room is checked before every reference all the same.
    const NamedReferenceIndex& index = named_reference_index();
    std::size_t written = out.size();
    out.resize(written + text.size() + text.size() / 2 + LONGEST_VALUE);
    while (true) {
        const std::size_t plain = (amp == std::string_view::npos ? text.size() : amp) - pos;
        if (out.size() - written < plain + LONGEST_VALUE)
            out.resize(std::max(2 * out.size(), written + plain + LONGEST_VALUE));
        char* const start = out.data() + written;
        if (plain <= 16) {  // between references the runs are often short: no call for them
            for (std::size_t i = 0; i < plain; ++i) start[i] = text[pos + i];
        } else {
            std::memcpy(start, text.data() + pos, plain);
        }
        char* end = start + plain;
        if (amp == std::string_view::npos) {
            out.resize(end - out.data());
            return;
        }
        pos = resolve_one(end, text, amp + 1, index);
        if (pos == amp + 1) *end++ = '&';
        written = end - out.data();
        amp = find_ampersand(text, pos);
    }
}

std::string resolve_character_references(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    append_resolved_character_references(out, text);
    return out;
}

bool tokenize_html(std::string_view html, const std::function<void(const HtmlToken&)>& on_token) {
    return html_scan::Tokenizer<const std::function<void(const HtmlToken&)>>(html, on_token).run();
}

}  // namespace patcher::notes::detail
