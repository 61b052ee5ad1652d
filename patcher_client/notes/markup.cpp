#include "patcher_client/notes/markup.hpp"

#include <algorithm>
#include <limits>

#include "patcher_client/notes/html_tokenizer.hpp"

namespace patcher::notes::detail {
namespace {

bool is_white_space(char32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x20) || cp == 0x85 || cp == 0xA0 ||
           cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 ||
           cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

constexpr char32_t NOT_A_CODE_POINT = 0xFFFFFFFF;

// Decodes the well-formed UTF-8 sequence at s[pos]; NOT_A_CODE_POINT for anything else (a
// malformed byte is never white space). len receives the bytes taken.
char32_t decode_utf8(std::string_view s, std::size_t pos, std::size_t& len) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char lead = byte(pos);
    len = 1;
    if (lead < 0x80) return lead;
    std::size_t extra;
    char32_t cp;
    char32_t min;
    if (lead >= 0xC2 && lead <= 0xDF) {
        extra = 1, cp = lead & 0x1F, min = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        extra = 2, cp = lead & 0x0F, min = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        extra = 3, cp = lead & 0x07, min = 0x10000;
    } else {
        return NOT_A_CODE_POINT;
    }
    if (pos + extra >= s.size()) return NOT_A_CODE_POINT;
    for (std::size_t i = 1; i <= extra; ++i) {
        if ((byte(pos + i) & 0xC0) != 0x80) return NOT_A_CODE_POINT;
        cp = (cp << 6) | (byte(pos + i) & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return NOT_A_CODE_POINT;
    len = extra + 1;
    return cp;
}

std::string_view left_trim(std::string_view s) {
    std::size_t pos = 0;
    while (pos < s.size()) {
        std::size_t len;
        if (!is_white_space(decode_utf8(s, pos, len))) break;
        pos += len;
    }
    return s.substr(pos);
}

std::string_view right_trim(std::string_view s) {
    std::size_t end = s.size();
    while (end > 0) {
        // Step back to the lead byte of the last character (at most three continuation bytes).
        std::size_t start = end - 1;
        while (start > 0 && end - start < 4 &&
               (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80)
            --start;
        std::size_t len;
        const char32_t cp = decode_utf8(s.substr(0, end), start, len);
        if (start + len != end || !is_white_space(cp)) break;
        end = start;
    }
    return s.substr(0, end);
}

// Replaces every occurrence of from (not empty) with to, left to right, in one pass.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (true) {
        const std::size_t found = text.find(from, pos);
        if (found == std::string_view::npos) break;
        out.append(text.substr(pos, found - pos));
        out.append(to);
        pos = found + from.size();
    }
    out.append(text.substr(pos));
    return out;
}

// Removes every "<", one or more characters other than ">", ">". Without a ">" after a "<"
// nothing further can match, so the scan never looks back.
std::string remove_tags(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (true) {
        const std::size_t lt = text.find('<', pos);
        if (lt == std::string_view::npos) break;
        const std::size_t gt = text.find('>', lt + 1);
        if (gt == std::string_view::npos) break;
        if (gt == lt + 1) {  // "<>" is no tag
            out.append(text.substr(pos, gt - pos));
            pos = gt;
            continue;
        }
        out.append(text.substr(pos, lt - pos));
        pos = gt + 1;
    }
    out.append(text.substr(pos));
    return out;
}

// CR becomes LF and every run of spaces and tabs one space; when cap_line_feeds, runs of three
// or more line feeds become two. In place: the text only ever shrinks.
void fold_white_space(std::string& text, bool cap_line_feeds) {
    std::size_t out = 0;
    std::size_t line_feeds = 0;
    bool in_blank_run = false;
    for (const char c : text) {
        if (c == ' ' || c == '\t') {
            if (!in_blank_run) text[out++] = ' ';
            in_blank_run = true;
            line_feeds = 0;
            continue;
        }
        in_blank_run = false;
        if (c == '\n' || c == '\r') {
            if (!cap_line_feeds || ++line_feeds <= 2) text[out++] = '\n';
            continue;
        }
        line_feeds = 0;
        text[out++] = c;
    }
    text.resize(out);
}

bool is_tag(std::string_view tag, std::string_view lower_name) {
    return tag.size() == lower_name.size() &&
           std::equal(tag.begin(), tag.end(), lower_name.begin(), [](char a, char b) {
               return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
           });
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
    return right_trim(left_trim(text));
}

std::string normalize_ws(std::string_view text) {
    std::string out = resolve_character_references(text);
    fold_white_space(out, true);
    const std::string_view kept = trim_white_space(out);
    const std::size_t front = static_cast<std::size_t>(kept.data() - out.data());
    out.resize(front + kept.size());
    out.erase(0, front);
    return out;
}

std::string clean_html_snippet(std::string_view snippet) {
    if (snippet.empty()) return {};
    std::string text = replace_all(snippet, "<br>", "\n");
    text = replace_all(text, "<br/>", "\n");
    text = replace_all(text, "<br />", "\n");
    text = replace_all(text, "</li>", "\n");
    text = replace_all(text, "<li>", "- ");
    text = replace_all(text, "</p>", "\n");
    text = resolve_character_references(remove_tags(text));
    fold_white_space(text, false);

    std::vector<std::string_view> lines;
    std::string_view rest = text;
    while (true) {
        const std::size_t lf = rest.find('\n');
        lines.push_back(right_trim(rest.substr(0, lf)));
        if (lf == std::string_view::npos) break;
        rest.remove_prefix(lf + 1);
    }
    const auto first = std::find_if(lines.begin(), lines.end(), [](auto l) { return !l.empty(); });
    const auto last = std::find_if(lines.rbegin(), lines.rend(), [](auto l) { return !l.empty(); });
    std::string out;
    for (auto it = first; it < last.base(); ++it) {
        if (it != first) out += '\n';
        out.append(*it);
    }
    return out;
}

void PatchNotesHtmlParser::handle_starttag(std::string_view tag) {
    if (is_tag(tag, "ul") || is_tag(tag, "ol")) {
        ++open_lists_;
    } else if (is_tag(tag, "li")) {
        flush_text_line();
        const std::size_t depth = open_lists_ == 0 ? 0 : open_lists_ - 1;
        li_stack_.emplace_back(
            static_cast<int>(std::min<std::size_t>(depth, std::numeric_limits<int>::max())),
            item_text_.size());
    } else if (is_tag(tag, "br") || is_tag(tag, "p") || is_tag(tag, "div")) {
        if (li_stack_.empty()) {
            flush_text_line();
        } else {
            item_text_ += '\n';
        }
    }
}

void PatchNotesHtmlParser::handle_endtag(std::string_view tag) {
    if (is_tag(tag, "p") || is_tag(tag, "div")) {
        if (li_stack_.empty()) {
            flush_text_line();
        } else {
            item_text_ += '\n';
        }
    } else if (is_tag(tag, "li")) {
        if (!li_stack_.empty()) close_item();
    } else if (is_tag(tag, "ul") || is_tag(tag, "ol")) {
        if (open_lists_ > 0) --open_lists_;
    }
}

void PatchNotesHtmlParser::handle_data(std::string_view data) {
    if (!data.empty()) append_data(data);
}

void PatchNotesHtmlParser::finish() {
    while (!li_stack_.empty()) close_item();
    flush_text_line();
}

void PatchNotesHtmlParser::flush_text_line() {
    if (text_buffer_.empty()) return;
    std::string text = normalize_ws(text_buffer_);
    text_buffer_.clear();
    if (!text.empty()) lines.emplace_back("text", 0, std::move(text));
}

void PatchNotesHtmlParser::append_data(std::string_view data) {
    if (li_stack_.empty()) {
        text_buffer_ += data;
    } else {
        item_text_ += data;
    }
}

void PatchNotesHtmlParser::close_item() {
    const auto [depth, start] = li_stack_.back();
    li_stack_.pop_back();
    std::string text = normalize_ws(std::string_view(item_text_).substr(start));
    item_text_.resize(start);
    if (!text.empty()) lines.emplace_back("bullet", depth, std::move(text));
}

std::vector<PatchNotesLine> parse_patch_notes_snippet(std::string_view snippet) {
    if (snippet.empty()) return {};

    PatchNotesHtmlParser parser;
    const bool tokenized = tokenize_html(snippet, [&parser](const HtmlToken& token) {
        switch (token.kind) {
            case HtmlTokenKind::start_tag:
                parser.handle_starttag(token.value);
                break;
            case HtmlTokenKind::end_tag:
                parser.handle_endtag(token.value);
                break;
            case HtmlTokenKind::text:
                parser.handle_data(token.value);
                break;
        }
    });
    if (tokenized) {
        parser.finish();
        if (!parser.lines.empty()) return std::move(parser.lines);
    }

    std::vector<PatchNotesLine> lines;
    const std::string cleaned = clean_html_snippet(snippet);
    std::string_view rest = cleaned;
    while (!rest.empty()) {
        const std::size_t lf = rest.find('\n');
        const std::string_view piece = trim_white_space(rest.substr(0, lf));
        rest.remove_prefix(lf == std::string_view::npos ? rest.size() : lf + 1);
        if (piece.empty()) continue;
        if (piece.starts_with("- ")) {
            const std::string_view item = trim_white_space(piece.substr(2));
            if (!item.empty()) lines.emplace_back("bullet", 0, std::string(item));
        } else {
            lines.emplace_back("text", 0, std::string(piece));
        }
    }
    return lines;
}

}  // namespace patcher::notes::detail
