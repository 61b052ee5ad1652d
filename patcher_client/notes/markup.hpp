// Turns the HTML snippet of a feed item into text and bullet lines.
#pragma once

#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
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
    ByteStack(ByteStack&& other) noexcept
        : data_(std::exchange(other.data_, nullptr)),
          size_(std::exchange(other.size_, 0)),
          capacity_(std::exchange(other.capacity_, 0)) {}
    ByteStack& operator=(ByteStack&& other) noexcept {
        std::swap(data_, other.data_);
        std::swap(size_, other.size_);
        std::swap(capacity_, other.capacity_);
        return *this;
    }
    ~ByteStack();

    char* data() noexcept { return data_; }
    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }

    void reserve(std::size_t capacity);
    void append(const void* bytes, std::size_t count) {
        if (count > capacity_ - size_) grow(count);
        std::memcpy(data_ + size_, bytes, count);
        size_ += count;
    }
    // Drops the bytes from size on, and gives the end of the block back as it empties.
    void truncate(std::size_t size);

  private:
    void grow(std::size_t count);
    void reallocate(std::size_t capacity);

    char* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

// The structured pass's state machine; receives the tokenizer's events of one snippet.
class PatchNotesHtmlParser {
  public:
    PatchNotesHtmlParser() = default;
    // A parser for the tokens of snippet, which must outlive it: it sizes its buffers from one
    // scan of the markup, and keeps the text that the tokens show of snippet itself as views.
    explicit PatchNotesHtmlParser(std::string_view snippet);

    void handle_starttag(std::string_view tag);
    void handle_endtag(std::string_view tag);
    void handle_data(std::string_view data);
    void finish();

    // The result once finish() has run. Until then an item's bullet stands here with empty
    // text from the moment the item opens; an item that closes without text leaves no line.
    std::vector<PatchNotesLine> lines;

  private:
    void flush_text_line();
    void append_data(std::string_view data);
    void close_item();
    void break_line();  // a "br", "p" or "div": ends the text line, or a line feed in an item

    std::string_view snippet_;
    std::size_t open_lists_ = 0;  // only the number of open lists matters, not their kind
    std::string text_buffer_;     // text outside any item since the last flush, joined
    // The open items, outermost first, each a header and its pieces of text (see markup.cpp).
    // Only the innermost item ever receives text and it always closes first, so closing an item
    // only cuts the end off. An item's text from the snippet is kept as offsets into it.
    ByteStack items_;
    std::size_t innermost_item_ = 0;  // where its header starts, when items_ is not empty
    std::size_t cursor_ = 0;          // the end of the innermost item's last piece of snippet
    std::size_t empty_slots_ = 0;     // bullets in lines whose items closed without text
    std::string joined_;              // scratch: an item's pieces joined
    std::string resolved_;            // scratch: a line's text normalised
};

}  // namespace patcher::notes::detail
