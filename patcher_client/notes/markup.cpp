#include "patcher_client/notes/markup.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

#include "patcher_client/format/ascii.hpp"
#include "patcher_client/notes/html_tokenizer.hpp"
#include "patcher_client/notes/white_space.hpp"

namespace patcher::notes::detail {
namespace {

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

bool is_plain(char c) {
    return static_cast<unsigned char>(c) > ' ';
}

// Where folding white space would first change text: most text has only single spaces and line
// feeds between words, which folding leaves as they are.
const char* first_to_fold(const char* begin, const char* end) {
    const char* p = begin;
    while (p != end) {
        if (is_plain(*p)) {
            ++p;
        } else if ((*p == ' ' || *p == '\n') && p + 1 != end && is_plain(p[1])) {
            p += 2;
        } else {
            break;
        }
    }
    return p;
}

// CR becomes LF and every run of spaces and tabs one space; when CapLineFeeds, runs of three or
// more line feeds become two. In place over [begin, end), which only ever shrinks; returns the
// new end. Plain pointers, so the compiler keeps them in registers across the byte stores.
template <bool CapLineFeeds>
char* fold_white_space(char* begin, char* end) {
    // The byte before p is plain (or p is begin), so the state below starts fresh.
    char* p = begin + (first_to_fold(begin, end) - begin);
    char* out = p;
    unsigned line_feeds = 0;
    bool in_blank_run = false;
    for (; p != end; ++p) {
        const char c = *p;
        if (is_plain(c)) {
            *out++ = c;
            in_blank_run = false;
            line_feeds = 0;
            continue;
        }
        if (c == ' ' || c == '\t') {
            if (!in_blank_run) *out++ = ' ';
            in_blank_run = true;
            line_feeds = 0;
            continue;
        }
        in_blank_run = false;
        if (c == '\n' || c == '\r') {
            if (!CapLineFeeds || ++line_feeds <= 2) *out++ = '\n';
            continue;
        }
        line_feeds = 0;
        *out++ = c;
    }
    return out;
}

template <bool CapLineFeeds>
void fold_white_space(std::string& text) {
    char* const begin = text.data();
    text.resize(fold_white_space<CapLineFeeds>(begin, begin + text.size()) - begin);
}

// The normalised form of text (which must not lie in scratch): references resolved, trimmed,
// white space folded. Text that needs none of it comes back as it is; otherwise the result is
// built in scratch. Trimming before folding gives the same text (folding turns white space only
// into white space and never empties a run of it) and folds less.
std::string_view normalize_view(std::string_view text, std::string& scratch) {
    bool in_scratch = false;
    if (!text.empty() && std::memchr(text.data(), '&', text.size()) != nullptr) {
        scratch.clear();
        append_resolved_character_references(scratch, text);
        text = scratch;
        in_scratch = true;
    }
    text = trim_white_space(text);
    if (first_to_fold(text.data(), text.data() + text.size()) == text.data() + text.size())
        return text;
    if (!in_scratch) {
        scratch.assign(text);
        text = scratch;
    }
    char* const begin = scratch.data() + (text.data() - scratch.data());
    return {begin,
            static_cast<std::size_t>(fold_white_space<true>(begin, begin + text.size()) - begin)};
}

// Which of the tags the parser acts on a name is, in any letter case. Headings end a line as a
// paragraph does, so that a heading's words never run into the text after it.
enum class Tag { other, list, li, br, paragraph };

Tag classify_tag(std::string_view name) {
    using format::equals_ignoring_case;
    if (equals_ignoring_case(name, "ul") || equals_ignoring_case(name, "ol")) return Tag::list;
    if (equals_ignoring_case(name, "li")) return Tag::li;
    if (equals_ignoring_case(name, "br")) return Tag::br;
    const bool heading =
        name.size() == 2 && format::ascii_lower(name[0]) == 'h' && name[1] >= '1' && name[1] <= '6';
    if (heading || equals_ignoring_case(name, "p") || equals_ignoring_case(name, "div")) {
        return Tag::paragraph;
    }
    return Tag::other;
}

// What the structured pass of one snippet will need at most, from one quick scan of the raw
// markup, so that its vectors and buffers are sized once instead of regrown and copied. The
// scan follows the token rules on the "li", "br" and paragraph tags it finds: a text line needs
// text between two line-ending tags while no item is open, a bullet needs an "li" start tag.
// Text is assumed wherever something other than a tag ends before the next "<". So the figures
// are upper bounds unless a "<" that looks like one of those tags stands inside a comment, a
// script or an attribute value (or references resolve to longer text); they are only hints.
struct Bounds {
    std::size_t lines = 0;        // lines emitted
    std::size_t items = 0;        // items open at once
    std::size_t item_pieces = 0;  // pieces of text given to items, all together
    std::size_t line_text = 0;    // bytes of text outside items between two flushes
};

Bounds count_bounds(std::string_view s) {
    const std::size_t n = s.size();
    const char* const data = s.data();
    Bounds bounds;
    if (n == 0) return bounds;
    std::size_t open_items = 0;
    std::size_t line_text = 0;  // outside items since the last flush
    const auto add_text = [&](std::size_t bytes) {
        if (open_items > 0) {
            if (bytes > 0) ++bounds.item_pieces;
        } else {
            line_text += bytes;
            bounds.line_text = std::max(bounds.line_text, line_text);
        }
    };
    const char* lt = static_cast<const char*>(std::memchr(data, '<', n));
    add_text((lt == nullptr ? data + n : lt) - data);  // text before the first "<"
    while (lt != nullptr) {
        const std::size_t at = lt - data;
        const char* const next_lt =
            at + 1 < n ? static_cast<const char*>(std::memchr(lt + 1, '<', n - at - 1)) : nullptr;
        const char* const segment_end = next_lt == nullptr ? data + n : next_lt;

        const char c = at + 1 < n ? data[at + 1] : '\0';
        const bool end_tag = c == '/';
        const std::size_t name = at + (end_tag ? 2 : 1);
        // The tag's name, if it ends within the segment (a name that runs on past the next "<"
        // is none of ours), and the first ">": most tags close right after their name.
        const std::string_view segment = s.substr(0, segment_end - data);
        const std::size_t name_end = html_scan::tag_name_end(segment, name);
        const bool named = name_end < segment.size();
        const char* const gt =
            named && data[name_end] == '>'
                ? data + name_end
                : static_cast<const char*>(std::memchr(lt, '>', segment_end - lt));
        const Tag tag = named ? classify_tag(s.substr(name, name_end - name)) : Tag::other;
        const bool line_break = tag == Tag::paragraph || (tag == Tag::br && !end_tag);
        if (tag == Tag::li && end_tag) {
            if (open_items > 0) --open_items;
        } else if (line_break && open_items > 0) {
            bounds.item_pieces += 2;  // a line feed from its start tag and one from its end tag
        } else if (line_break || tag == Tag::li) {
            if (line_text > 0) ++bounds.lines;  // the flush
            line_text = 0;
            if (tag == Tag::li) {
                ++bounds.lines;  // its bullet
                const bool self_closing = gt != nullptr && gt[-1] == '/';
                if (!self_closing) bounds.items = std::max(bounds.items, ++open_items);
            }
        }

        // The text after this construct: a "<" that opens nothing is text itself, and so is a
        // construct without a ">" before the next "<".
        const bool opens = html_scan::is_ascii_alpha(c) || c == '/' || c == '!' || c == '?';
        add_text(segment_end - (opens && gt != nullptr ? gt + 1 : lt));
        lt = next_lt;
    }
    if (line_text > 0) ++bounds.lines;  // the final flush
    return bounds;
}

// The open items are kept in a ByteStack as unsigned LEB128 numbers: short, and read back in
// the order written. Each item is a header (the index of its bullet in lines, how far back the
// enclosing item's header starts or 0 for none, and the enclosing item's view cursor) and then
// its pieces of text: a piece of the snippet is (distance from the cursor) * 2 and its length,
// with the cursor then moved past it; any other text is its length * 2 + 1 and its bytes.
void put_number(ByteStack& stack, std::size_t value) {
    char bytes[10];
    std::size_t count = 0;
    while (value >= 0x80) {
        bytes[count++] = static_cast<char>(value | 0x80);
        value >>= 7;
    }
    bytes[count++] = static_cast<char>(value);
    stack.append(bytes, count);
}

std::size_t get_number(const char*& p) {
    std::size_t value = 0;
    for (unsigned shift = 0;; shift += 7) {
        const auto byte = static_cast<unsigned char>(*p++);
        value |= static_cast<std::size_t>(byte & 0x7F) << shift;
        if (byte < 0x80) return value;
    }
}

}  // namespace

ByteStack::~ByteStack() {
    std::free(data_);
}

void ByteStack::reallocate(std::size_t capacity) {
    void* const block = std::realloc(data_, capacity);
    if (block == nullptr) throw std::bad_alloc();
    data_ = static_cast<char*>(block);
    capacity_ = capacity;
}

void ByteStack::reserve(std::size_t capacity) {
    if (capacity > capacity_) reallocate(capacity);
}

void ByteStack::grow(std::size_t count) {
    reallocate(std::max(size_ + count, 2 * capacity_));
}

void ByteStack::truncate(std::size_t size) {
    size_ = std::min(size, size_);
    // Give back the unused end once it is a thirty-second of the block (and a few pages), so
    // that what a parse allocates next reuses it; a few dozen calls as a large block empties.
    constexpr std::size_t MIN_RELEASE = 16 << 10;
    const std::size_t unused = capacity_ - size_;
    if (unused >= MIN_RELEASE && unused >= capacity_ / 32) reallocate(size_ + unused / 8);
}

std::string_view trim_white_space(std::string_view text) {
    return right_trim(left_trim(text));
}

std::string normalize_ws(std::string_view text) {
    std::string scratch;
    return std::string(normalize_view(text, scratch));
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
    fold_white_space<false>(text);

    // Lines right-trimmed and joined again; empty lines before the first and after the last
    // line with text are dropped, those between are kept (as the line feeds held back).
    std::string out;
    out.reserve(text.size());
    std::size_t held_back = 0;
    std::string_view rest = text;
    while (true) {
        const std::size_t lf = rest.find('\n');
        const std::string_view line = right_trim(rest.substr(0, lf));
        if (!line.empty()) {
            if (!out.empty()) out.append(held_back + 1, '\n');
            out += line;
            held_back = 0;
        } else if (!out.empty()) {
            ++held_back;
        }
        if (lf == std::string_view::npos) break;
        rest.remove_prefix(lf + 1);
    }
    return out;
}

PatchNotesHtmlParser::PatchNotesHtmlParser(std::string_view snippet) : snippet_(snippet) {
    const Bounds bounds = count_bounds(snippet);
    lines.reserve(bounds.lines);
    // A header takes three numbers and a piece of the snippet two, mostly of a byte or two.
    items_.reserve(bounds.items * 8 + bounds.item_pieces * 4);
    text_buffer_.reserve(bounds.line_text);
}

void PatchNotesHtmlParser::handle_starttag(std::string_view tag) {
    switch (classify_tag(tag)) {
        case Tag::list:
            ++open_lists_;
            break;
        case Tag::li: {
            flush_text_line();
            const std::size_t depth = open_lists_ == 0 ? 0 : open_lists_ - 1;
            // The bullet takes its place now, so that it stands before the items nested in it;
            // its text comes when the item closes.
            lines.emplace_back(
                "bullet",
                static_cast<int>(std::min<std::size_t>(depth, std::numeric_limits<int>::max())),
                std::string());
            const std::size_t header = items_.size();
            const std::size_t outer_distance = items_.empty() ? 0 : header - innermost_item_;
            put_number(items_, lines.size() - 1);
            put_number(items_, outer_distance);
            put_number(items_, cursor_);
            innermost_item_ = header;
            cursor_ = 0;
            break;
        }
        case Tag::br:
        case Tag::paragraph:
            break_line();
            break;
        case Tag::other:
            break;
    }
}

void PatchNotesHtmlParser::handle_endtag(std::string_view tag) {
    switch (classify_tag(tag)) {
        case Tag::paragraph:
            break_line();
            break;
        case Tag::li:
            if (!items_.empty()) close_item();
            break;
        case Tag::list:
            if (open_lists_ > 0) --open_lists_;
            break;
        case Tag::br:
        case Tag::other:
            break;
    }
}

void PatchNotesHtmlParser::handle_data(std::string_view data) {
    if (!data.empty()) append_data(data);
}

void PatchNotesHtmlParser::finish() {
    while (!items_.empty()) close_item();
    flush_text_line();
    // Items whose text came out empty leave no line: drop their slots, keeping the order.
    if (empty_slots_ > 0) {
        std::erase_if(lines, [](const PatchNotesLine& line) { return line.text().empty(); });
        empty_slots_ = 0;
    }
}

void PatchNotesHtmlParser::break_line() {
    if (items_.empty()) {
        flush_text_line();
    } else {
        append_data("\n");
    }
}

void PatchNotesHtmlParser::flush_text_line() {
    if (text_buffer_.empty()) return;
    const std::string_view text = normalize_view(text_buffer_, resolved_);
    if (!text.empty()) lines.emplace_back("text", 0, std::string(text));
    text_buffer_.clear();
}

void PatchNotesHtmlParser::append_data(std::string_view data) {
    if (items_.empty()) {
        text_buffer_ += data;
        return;
    }
    // Text that lies in the snippet, after the item's last piece of it (as the tokenizer's text
    // always does), is kept as where it lies; other text (references resolved, line feeds) is
    // copied.
    const auto snippet_begin = reinterpret_cast<std::uintptr_t>(snippet_.data());
    const auto data_begin = reinterpret_cast<std::uintptr_t>(data.data());
    const std::size_t offset = data_begin - snippet_begin;
    if (data_begin >= snippet_begin && offset >= cursor_ && offset <= snippet_.size() &&
        data.size() <= snippet_.size() - offset) {
        put_number(items_, (offset - cursor_) * 2);
        put_number(items_, data.size());
        cursor_ = offset + data.size();
    } else {
        put_number(items_, data.size() * 2 + 1);
        items_.append(data.data(), data.size());
    }
}

void PatchNotesHtmlParser::close_item() {
    const char* p = items_.data() + innermost_item_;
    const char* const end = items_.data() + items_.size();
    const std::size_t slot = get_number(p);
    const std::size_t outer_distance = get_number(p);
    const std::size_t outer_cursor = get_number(p);

    // The item's text: its one piece of the snippet as it stands, or its pieces joined.
    std::string_view text;
    std::size_t cursor = 0;
    joined_.clear();
    for (bool first = true; p != end; first = false) {
        const std::size_t number = get_number(p);
        std::string_view piece;
        if (number % 2 == 0) {
            const std::size_t offset = cursor + number / 2;
            piece = snippet_.substr(offset, get_number(p));
            cursor = offset + piece.size();
        } else {
            piece = {p, number / 2};
            p += piece.size();
        }
        if (first && p == end) {
            text = piece;
        } else {
            joined_ += piece;
            text = joined_;
        }
    }
    text = normalize_view(text, resolved_);
    if (text.empty()) {
        ++empty_slots_;
    } else {
        lines[slot] = PatchNotesLine("bullet", lines[slot].depth(), std::string(text));
    }

    items_.truncate(innermost_item_);
    innermost_item_ -= outer_distance;
    cursor_ = outer_cursor;
}

std::vector<PatchNotesLine> parse_patch_notes_snippet(std::string_view snippet) {
    if (snippet.empty()) return {};

    PatchNotesHtmlParser parser(snippet);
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
        std::vector<PatchNotesLine>& lines = parser.lines;
        // Markup with many more line-ending tags than lines (empty items, say) leaves most of
        // the reserved room unused: hand back no more than it needs.
        if (lines.capacity() - lines.size() > std::max<std::size_t>(lines.size(), 1024))
            lines.shrink_to_fit();
        if (!lines.empty()) return std::move(lines);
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
