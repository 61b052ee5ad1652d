// A tolerant HTML tokenizer for patch-notes snippets, and HTML character reference resolution.
#pragma once

#include <cstddef>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace patcher::notes::detail {

enum class HtmlTokenKind { start_tag, end_tag, text };

struct HtmlToken {
    HtmlTokenKind kind;
    std::string_view value;  // the tag name in ASCII lower case, or the text
};

// Delivers the tokens of html in document order: start and end tags (a self-closing tag as a
// start tag followed by its end tag), and text with character references resolved (script and
// style content as written). Comments, declarations, processing instructions, "</>" and marked
// sections are dropped; a construct left unfinished by the end of the input is delivered as
// text. Adds, drops and reorders no tag. Returns false, having delivered nothing further, on a
// marked section whose keyword is unknown or does not begin with an ASCII letter.
// on_token is called as on_token(const HtmlToken&); the views it gets are valid only during the
// call. The template lets the caller's handler inline into the scanning loop.
template <class OnToken>
bool tokenize_html(std::string_view html, OnToken&& on_token);
bool tokenize_html(std::string_view html, const std::function<void(const HtmlToken&)>& on_token);

// Resolves character references as the HTML standard does in text: named references (legacy
// names without ";" by longest match), decimal and hexadecimal references; an "&" that starts
// no reference stays as written.
std::string resolve_character_references(std::string_view text);
void append_resolved_character_references(std::string& out, std::string_view text);

// The value of a named reference whose name (without "&") is exactly name, e.g. "amp;" or "amp".
std::optional<std::string_view> find_named_character_reference(std::string_view name);

// The scanning steps behind tokenize_html, out of line; each starts at or after a "<".
namespace html_scan {

// Where a construct that starts at a "<" ends.
struct Scan {
    enum class Outcome { complete, unfinished, error } outcome;
    std::size_t end = 0;        // one past the construct when complete
    bool self_closing = false;  // start tags only
};

// White space inside a tag, as the HTML tokenizer knows it.
constexpr bool is_tag_space(char c) {
    return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}
constexpr bool is_ascii_alpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The end of a tag name that starts at pos.
inline std::size_t tag_name_end(std::string_view s, std::size_t pos) {
    while (pos < s.size() && !is_tag_space(s[pos]) && s[pos] != '/' && s[pos] != '>') ++pos;
    return pos;
}

// The attributes and the closing ">" of a tag whose name ends at pos.
Scan tag_rest(std::string_view s, std::size_t pos);
// Any construct opened by "<!", "<?" or "</" plus a non-letter: dropped when complete.
Scan dropped_construct(std::string_view s, std::size_t lt);
// The position of the "</name" that ends a script or style element, or npos.
std::size_t raw_text_end(std::string_view s, std::size_t from, std::string_view name);

template <class OnToken>
class Tokenizer {
  public:
    Tokenizer(std::string_view html, OnToken& on_token) : s_(html), on_token_(on_token) {}

    bool run() {
        const std::size_t n = s_.size();
        std::size_t text_start = 0;
        std::size_t pos = 0;
        while (true) {
            const void* found = pos < n ? std::memchr(s_.data() + pos, '<', n - pos) : nullptr;
            if (found == nullptr) {
                emit_text(text_start, n);
                return true;
            }
            const std::size_t lt = static_cast<const char*>(found) - s_.data();
            const char next = lt + 1 < n ? s_[lt + 1] : '\0';
            const bool end_tag = next == '/' && lt + 2 < n && is_ascii_alpha(s_[lt + 2]);
            Scan scan;
            if (is_ascii_alpha(next) || end_tag) {
                const std::size_t name_begin = lt + (end_tag ? 2 : 1);
                const std::size_t name_end = tag_name_end(s_, name_begin);
                // Most tags close right after their name.
                scan = name_end < n && s_[name_end] == '>'
                           ? Scan{Scan::Outcome::complete, name_end + 1}
                           : tag_rest(s_, name_end);
                if (scan.outcome == Scan::Outcome::complete) {
                    emit_text(text_start, lt);
                    const std::string_view name = lower_name(name_begin, name_end);
                    pos = text_start = scan.end;
                    if (end_tag) {
                        emit(HtmlTokenKind::end_tag, name);
                    } else {
                        emit(HtmlTokenKind::start_tag, name);
                        if (scan.self_closing) {
                            emit(HtmlTokenKind::end_tag, name);
                        } else if (name == "script" || name == "style") {
                            pos = text_start = raw_text(scan.end, name);
                            if (pos == std::string_view::npos) return true;
                        }
                    }
                    continue;
                }
            } else if (next == '/' || next == '!' || next == '?') {
                scan = dropped_construct(s_, lt);
            } else {
                // A "<" that opens nothing stays in the text.
                pos = lt + 1;
                continue;
            }

            switch (scan.outcome) {
                case Scan::Outcome::complete:
                    emit_text(text_start, lt);
                    pos = text_start = scan.end;
                    break;
                case Scan::Outcome::unfinished:
                    // Nothing after it can close it: the rest of the input is its text.
                    emit_text(text_start, lt);
                    emit_raw(lt, n);
                    return true;
                case Scan::Outcome::error:
                    emit_text(text_start, lt);
                    return false;
            }
        }
    }

  private:
    // Delivers the content of the script or style element just opened, up to its end tag,
    // then that end tag; returns where the input goes on. The content is dropped, with the rest
    // of the input, when the end tag never comes or is cut off by the end (npos).
    std::size_t raw_text(std::size_t content_start, std::string_view element) {
        const std::size_t close = raw_text_end(s_, content_start, element);
        if (close == std::string_view::npos) return close;
        const std::size_t name_end = tag_name_end(s_, close + 2);
        const Scan scan = tag_rest(s_, name_end);
        if (scan.outcome != Scan::Outcome::complete) return std::string_view::npos;
        emit_raw(content_start, close);
        emit(HtmlTokenKind::end_tag, lower_name(close + 2, name_end));
        return scan.end;
    }

    // The name as written when it has no upper-case letter, else a lower-cased copy.
    std::string_view lower_name(std::size_t begin, std::size_t end) {
        const std::string_view name = s_.substr(begin, end - begin);
        std::size_t i = 0;
        while (i < name.size() && !(name[i] >= 'A' && name[i] <= 'Z')) ++i;
        if (i == name.size()) return name;
        name_.assign(name);
        for (; i < name_.size(); ++i)
            if (name_[i] >= 'A' && name_[i] <= 'Z') name_[i] = static_cast<char>(name_[i] + 32);
        return name_;
    }

    void emit(HtmlTokenKind kind, std::string_view value) { on_token_(HtmlToken{kind, value}); }

    // Text without "&" goes out as a view of the input; only text with references is copied.
    void emit_text(std::size_t begin, std::size_t end) {
        if (begin >= end) return;
        const std::string_view text = s_.substr(begin, end - begin);
        if (std::memchr(text.data(), '&', text.size()) == nullptr) {
            emit(HtmlTokenKind::text, text);
            return;
        }
        text_.clear();
        append_resolved_character_references(text_, text);
        if (!text_.empty()) emit(HtmlTokenKind::text, text_);
    }

    void emit_raw(std::size_t begin, std::size_t end) {
        if (begin < end) emit(HtmlTokenKind::text, s_.substr(begin, end - begin));
    }

    std::string_view s_;
    OnToken& on_token_;
    std::string name_;  // a tag name lower-cased
    std::string text_;  // a text with its references resolved
};

}  // namespace html_scan

template <class OnToken>
bool tokenize_html(std::string_view html, OnToken&& on_token) {
    return html_scan::Tokenizer<std::remove_reference_t<OnToken>>(html, on_token).run();
}

}  // namespace patcher::notes::detail
