// The body of POST /bundle, {"files": [paths...]}, read as it arrives: memory stays bounded
// whatever the body's size, and each path is handed on as soon as it is complete.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace patcher::server {

class BundleRequestParser {
  public:
    // on_path gets every string of the top-level "files" array, decoded to UTF-8, in order;
    // strings longer than max_path bytes are checked but never handed on (no file has such a
    // name). on_restart is called when a second "files" member starts: as with a whole-document
    // parse, the last one counts.
    BundleRequestParser(std::function<void(std::string_view)> on_path,
                        std::function<void()> on_restart, std::size_t max_path = 4096);

    // False once the bytes so far cannot begin a valid request; feed nothing more then.
    bool feed(std::string_view bytes);
    // True when everything fed was one JSON object whose "files" member is an array of strings.
    bool finish();

  private:
    enum class Expect : std::uint8_t {
        value,        // any value
        first_value,  // a value or "]" right after "["
        key,          // a member name
        first_key,    // a member name or "}" right after "{"
        colon,
        after_value,  // "," or the closing bracket of the open container, or the end
        done,         // top-level value complete: only white space may follow
    };
    enum class Token : std::uint8_t { none, string, number, literal };

    bool step(unsigned char c);
    bool begin_value(unsigned char c);
    bool end_value();
    bool string_byte(unsigned char c);
    bool utf8_continuation(unsigned char c);
    bool escape_byte(unsigned char c);
    bool unicode_escape_byte(unsigned char c);
    bool string_end();
    bool utf8_lead(unsigned char c);
    bool number_byte(unsigned char c, bool& consumed);
    bool append_code_point(std::uint32_t cp);
    void put(char c);

    std::function<void(std::string_view)> on_path_;
    std::function<void()> on_restart_;
    std::size_t max_path_;

    Expect expect_ = Expect::value;
    Token token_ = Token::none;
    bool failed_ = false;
    std::size_t bom_seen_ = 0;
    bool started_ = false;
    // Open containers: '{' or '['. Depth is limited so hostile nesting cannot grow it without end.
    std::vector<char> stack_;
    // Member name being read at depth 1, and whether the value that follows is "files".
    bool reading_key_ = false;
    bool next_is_files_ = false;
    bool in_files_ = false;  // inside the top-level "files" array
    bool saw_files_ = false;
    bool files_ok_ = false;  // the last "files" member was an array of strings

    // String state.
    std::string text_;  // the decoded string, up to max_path_ + 1 bytes
    bool text_over_ = false;
    int escape_ = 0;  // 0: none, 1: after "\", 2..5: reading \u hex digits
    std::uint32_t hex_ = 0;
    std::uint32_t high_surrogate_ = 0;  // waiting for its low half
    bool want_low_ = false;             // a "\u" must follow for the low half
    int utf8_left_ = 0;
    std::uint32_t utf8_cp_ = 0;
    std::uint32_t utf8_min_ = 0;

    // Number and literal state.
    int number_state_ = 0;
    std::string_view literal_;
    std::size_t literal_at_ = 0;
};

}  // namespace patcher::server
