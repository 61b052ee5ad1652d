// Turns the HTML snippet of a feed item into text and bullet lines.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "patcher_client/notes/records.hpp"

namespace patcher::notes::detail {

// The whole snippet operation: structured pass, and the fallback cleaner when the tokenizer
// reports an error or the structured pass yields nothing. Never fails.
std::vector<PatchNotesLine> parse_patch_notes_snippet(std::string_view snippet);

// Resolves character references, turns CR into LF, collapses runs of spaces and tabs, caps
// runs of line feeds at two, and trims.
std::string normalize_ws(std::string_view text);

// The plain text-replacement fallback; lines separated by line feeds.
std::string clean_html_snippet(std::string_view snippet);

// text without the white space at both ends (U+0009..U+000D, U+001C..U+0020, U+0085, U+00A0,
// U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000), read as UTF-8.
std::string_view trim_white_space(std::string_view text);

// Bytes on malloc and realloc. Unlike std::string it can give the unused end of its block back
// in place as it empties, so that memory freed by one part of a parse serves the next part.
class ByteStack {
  public:
    ByteStack() = default;
    ByteStack(const ByteStack&) = delete;
    ByteStack& operator=(const ByteStack&) = delete;
    ~ByteStack();

    char* data() noexcept { return data_; }
    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }

    void reserve(std::size_t capacity);
    void append(const void* bytes, std::size_t count);
    // Drops the bytes from size on, and gives the end of the block back as it empties.
    void truncate(std::size_t size);

  private:
    void reallocate(std::size_t capacity);

    char* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

// The structured pass's state machine; receives the tokenizer's events of one snippet.
class PatchNotesHtmlParser {
  public:
    void handle_starttag(std::string_view tag);
    void handle_endtag(std::string_view tag);
    void handle_data(std::string_view data);
    void finish();

    // Makes room up front for this many lines, open items, bytes of item text and bytes of text
    // outside items between two line ends, so that a large snippet does not regrow (and copy)
    // its buffers as it goes. All are hints.
    void reserve(std::size_t lines_bound, std::size_t items_bound, std::size_t item_text_bound,
                 std::size_t line_text_bound);

    std::vector<PatchNotesLine> lines;

  private:
    void flush_text_line();
    void append_data(std::string_view data);
    void close_item();
    void break_line();  // a "br", "p" or "div": ends the text line, or a line feed in an item

    std::size_t open_lists_ = 0;  // only the number of open lists matters, not their kind
    std::string text_buffer_;     // text outside any item since the last flush, joined
    // The open items, outermost first, each an ItemHeader (in markup.cpp) followed by the
    // item's text. Only the innermost item ever receives text and it always closes first, so
    // each item's text stays in one piece and closing an item only cuts the end off.
    ByteStack items_;
    std::size_t innermost_item_ = 0;  // where its header starts, when items_ is not empty
    std::string resolved_;            // scratch: a line's text with its references resolved
};

}  // namespace patcher::notes::detail
