/*
 * Reads a JSON body byte by byte and reports the strings of its top-level "files" array through a
 * callback, without holding the document in memory. Each byte first goes to the token in progress,
 * if there is one, and otherwise to the grammar, which tracks what may come next and a stack of
 * open brackets. All progress lives in members, so input may be split anywhere, even inside an
 * escape or a UTF-8 sequence. Paths are reported before the rest of the body has been checked, so
 * callers must wait for finish() to return true before relying on them.
 */
#include "patch_server/bundle_request.hpp"

namespace patcher::server {

namespace {

// Deep enough for any honest body (which nests two levels); bounds the container stack.
constexpr std::size_t MAX_DEPTH = 512;

// The four whitespace characters JSON allows, whatever the locale.
bool is_space(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

int hex_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Number grammar states: which may end the number.
constexpr bool number_may_end(int state) {
    // The states after a leading zero, integer digits, fraction digits and exponent digits. In the
    // others, as after "-", "1." or "1e", a digit is still due.
    return state == 2 || state == 3 || state == 5 || state == 8;
}

}  // namespace

BundleRequestParser::BundleRequestParser(std::function<void(std::string_view)> on_path,
                                         std::function<void()> on_restart, std::size_t max_path)
    : on_path_(std::move(on_path)), on_restart_(std::move(on_restart)), max_path_(max_path) {}

// Failure is permanent: once a byte is refused, later calls return false without looking at their
// input.
bool BundleRequestParser::feed(std::string_view bytes) {
    if (failed_) return false;
    for (const char ch : bytes) {
        if (!step(static_cast<unsigned char>(ch))) {
            failed_ = true;
            return false;
        }
    }
    return true;
}

// True only for a complete document whose last "files" array was closed. "{}" is well-formed but
// fails for want of that member.
bool BundleRequestParser::finish() {
    if (failed_) return false;
    if (token_ == Token::number) {
        if (!number_may_end(number_state_)) return false;
        if (!end_value()) return false;
    }
    return token_ == Token::none && expect_ == Expect::done && saw_files_ && files_ok_;
}

void BundleRequestParser::put(char c) {
    // Bounds memory per string. The cut may fall inside a UTF-8 sequence, which does no harm as
    // text marked over-long is neither reported nor compared.
    if (text_.size() < max_path_) {
        text_.push_back(c);
    } else {
        text_over_ = true;
    }
}

// Encodes as UTF-8: U+00E9 becomes C3 A9. Callers have already ruled out lone surrogates. The
// constant true lets them return the result directly.
bool BundleRequestParser::append_code_point(std::uint32_t cp) {
    if (cp < 0x80) {
        put(static_cast<char>(cp));
    } else if (cp < 0x800) {
        put(static_cast<char>(0xC0 | (cp >> 6)));
        put(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        put(static_cast<char>(0xE0 | (cp >> 12)));
        put(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        put(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        put(static_cast<char>(0xF0 | (cp >> 18)));
        put(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        put(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        put(static_cast<char>(0x80 | (cp & 0x3F)));
    }
    return true;
}

bool BundleRequestParser::step(unsigned char c) {
    // A UTF-8 byte order mark may open the body, as whole-document parsers accept.
    static constexpr unsigned char BOM[] = {0xEF, 0xBB, 0xBF};
    if (!started_) {
        // Once the first mark byte has been taken the other two must follow; a partial mark is
        // refused below.
        if (bom_seen_ < 3 && c == BOM[bom_seen_]) {
            ++bom_seen_;
            return true;
        }
        if (bom_seen_ != 0 && bom_seen_ != 3) return false;
        started_ = true;
    }

    switch (token_) {
        case Token::string:
            return string_byte(c);
        case Token::literal:
            if (c != static_cast<unsigned char>(literal_[literal_at_])) return false;
            if (++literal_at_ == literal_.size()) return end_value();
            return true;
        case Token::number: {
            bool consumed = false;
            if (!number_byte(c, consumed)) return false;
            if (consumed) return true;
            // A number has no closing mark, so only the next byte shows its end. In "12," the
            // comma ends the value and is then handled below as a separator.
            if (!end_value()) return false;
            break;  // the byte that ended the number is structural
        }
        case Token::none:
            break;
    }

    if (is_space(c)) return true;
    switch (expect_) {
        case Expect::first_value:
            // Only directly after "[" may the array close without a value. After a comma the state
            // is value, so "[1,]" is refused; first_key does the same for "{,}" and "{"a":1,}".
            if (c == ']') break;
            [[fallthrough]];
        case Expect::value:
            return begin_value(c);
        case Expect::first_key:
            if (c == '}') break;
            [[fallthrough]];
        case Expect::key:
            if (c != '"') return false;
            token_ = Token::string;
            reading_key_ = true;
            text_.clear();
            text_over_ = false;
            return true;
        case Expect::colon:
            if (c != ':') return false;
            expect_ = Expect::value;
            return true;
        case Expect::after_value:
            if (c == ',') {
                // The stack cannot be empty here, since end_value chooses after_value only while a
                // container is open.
                expect_ = stack_.back() == '{' ? Expect::key : Expect::value;
                return true;
            }
            if (c == ']' || c == '}') break;
            return false;
        // After the top-level object only whitespace is accepted.
        case Expect::done:
            return false;
    }

    // A closing bracket.
    const char open = c == '}' ? '{' : '[';
    // Brackets must pair up: in "{"a":1]" the top of the stack is "{" and the body is refused.
    if (stack_.empty() || stack_.back() != open) return false;
    stack_.pop_back();
    // The files array sits at depth 2 and holds only strings, so returning to depth 1 means the
    // array itself has closed.
    if (in_files_ && stack_.size() == 1) {
        in_files_ = false;
        files_ok_ = true;
    }
    // A closed container is a complete value of the one around it.
    return end_value();
}

bool BundleRequestParser::begin_value(unsigned char c) {
    // The mark set by the "files" key applies to the very next value only, so it is cleared before
    // anything else.
    const bool files_value = next_is_files_;
    next_is_files_ = false;
    // The top level must be an object, "files" an array, and its elements strings.
    if (stack_.empty() && c != '{') return false;
    if (files_value && c != '[') return false;
    if (in_files_ && stack_.size() == 2 && c != '"') return false;

    switch (c) {
        case '{':
        case '[':
            // Without this limit a body of nothing but "[" after the first key would grow the
            // stack with the input.
            if (stack_.size() >= MAX_DEPTH) return false;
            stack_.push_back(static_cast<char>(c));
            if (files_value) in_files_ = true;
            expect_ = c == '{' ? Expect::first_key : Expect::first_value;
            return true;
        case '"':
            token_ = Token::string;
            reading_key_ = false;
            text_.clear();
            text_over_ = false;
            return true;
        case 't':
            literal_ = "true";
            break;
        case 'f':
            literal_ = "false";
            break;
        case 'n':
            literal_ = "null";
            break;
        default:
            if (c == '-' || (c >= '0' && c <= '9')) {
                token_ = Token::number;
                number_state_ = 0;
                bool consumed = false;
                // The first byte goes through the number states as well: "-" leads to state 1, "0"
                // to 2, another digit to 3.
                return number_byte(c, consumed);
            }
            return false;
    }
    token_ = Token::literal;
    // The first letter has just been matched, so comparison goes on from the second.
    literal_at_ = 1;
    return true;
}

bool BundleRequestParser::end_value() {
    token_ = Token::none;
    expect_ = stack_.empty() ? Expect::done : Expect::after_value;
    return true;
}

// Takes one step through the number grammar. If the byte does not belong to the number, consumed
// is false and the result says whether the number may stop there. "-0.5e3" passes through states
// 1, 2, 4, 5, 6 and 8. In "01" the zero ends as a number of its own, and step() then refuses the
// "1" because a comma or bracket is due.
bool BundleRequestParser::number_byte(unsigned char c, bool& consumed) {
    const bool digit = c >= '0' && c <= '9';
    int next = -1;
    switch (number_state_) {
        case 0:  // start
            next = c == '-' ? 1 : c == '0' ? 2 : digit ? 3 : -1;
            break;
        case 1:  // after "-"
            next = c == '0' ? 2 : digit ? 3 : -1;
            break;
        case 2:  // a leading zero
        case 3:  // integer digits
            next = (number_state_ == 3 && digit) ? 3
                   : c == '.'                    ? 4
                   : (c == 'e' || c == 'E')      ? 6
                                                 : -1;
            break;
        case 4:  // after "."
            next = digit ? 5 : -1;
            break;
        case 5:  // fraction digits
            next = digit ? 5 : (c == 'e' || c == 'E') ? 6 : -1;
            break;
        case 6:  // after "e"
            next = (c == '+' || c == '-') ? 7 : digit ? 8 : -1;
            break;
        case 7:  // after the exponent's sign
            next = digit ? 8 : -1;
            break;
        case 8:  // exponent digits
            next = digit ? 8 : -1;
            break;
        default:
            return false;
    }
    if (next >= 0) {
        number_state_ = next;
        consumed = true;
        return true;
    }
    consumed = false;
    return number_may_end(number_state_);
}

bool BundleRequestParser::string_byte(unsigned char c) {
    // Unfinished sequences come first: a byte inside a UTF-8 character or an escape must not be
    // taken for a quote or a backslash.
    if (utf8_left_ > 0) return utf8_continuation(c);
    if (escape_ == 1) return escape_byte(c);
    if (escape_ >= 2) return unicode_escape_byte(c);
    if (want_low_ && c != '\\') return false;
    if (c == '\\') {
        escape_ = 1;
        return true;
    }
    if (c == '"') return string_end();
    // JSON requires control characters within strings to be escaped.
    if (c < 0x20) return false;
    if (c < 0x80) {
        put(static_cast<char>(c));
        return true;
    }
    return utf8_lead(c);
}

// A byte after the lead byte of a UTF-8 sequence.
bool BundleRequestParser::utf8_continuation(unsigned char c) {
    if ((c & 0xC0) != 0x80) return false;
    utf8_cp_ = (utf8_cp_ << 6) | (c & 0x3F);
    put(static_cast<char>(c));
    if (--utf8_left_ == 0) {
        // No overlong forms, no surrogates, nothing past U+10FFFF.
        if (utf8_cp_ < utf8_min_ || utf8_cp_ > 0x10FFFF ||
            (utf8_cp_ >= 0xD800 && utf8_cp_ <= 0xDFFF))
            return false;
    }
    return true;
}

// The byte after a backslash.
bool BundleRequestParser::escape_byte(unsigned char c) {
    if (want_low_ && c != 'u') return false;
    escape_ = 0;
    switch (c) {
        case '"':
        case '\\':
        case '/':
            put(static_cast<char>(c));
            return true;
        case 'b':
            put('\b');
            return true;
        case 'f':
            put('\f');
            return true;
        case 'n':
            put('\n');
            return true;
        case 'r':
            put('\r');
            return true;
        case 't':
            put('\t');
            return true;
        case 'u':
            // From here escape_ also counts hex digits: it goes from 2 to 6 over the four of them.
            escape_ = 2;
            hex_ = 0;
            return true;
        default:
            return false;
    }
}

// One of the four hex digits of a \u escape; surrogate pairs are joined.
bool BundleRequestParser::unicode_escape_byte(unsigned char c) {
    const int v = hex_value(c);
    if (v < 0) return false;
    hex_ = hex_ * 16 + static_cast<std::uint32_t>(v);
    if (++escape_ < 6) return true;
    escape_ = 0;
    if (want_low_) {
        if (hex_ < 0xDC00 || hex_ > 0xDFFF) return false;
        want_low_ = false;
        // Each half carries ten bits: D83D and DE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600.
        return append_code_point(0x10000 + ((high_surrogate_ - 0xD800) << 10) + (hex_ - 0xDC00));
    }
    if (hex_ >= 0xD800 && hex_ <= 0xDBFF) {
        high_surrogate_ = hex_;
        want_low_ = true;
        return true;
    }
    // A low surrogate with no high one before it is refused.
    if (hex_ >= 0xDC00 && hex_ <= 0xDFFF) return false;
    return append_code_point(hex_);
}

// The closing quote: a member name at depth 1 may be "files", a string in the files array is a
// path.
bool BundleRequestParser::string_end() {
    token_ = Token::none;
    if (reading_key_) {
        reading_key_ = false;
        expect_ = Expect::colon;
        if (stack_.size() == 1 && !text_over_ && text_ == "files") {
            // With a repeated "files" member the last one counts; the callback tells the receiver
            // to drop the paths reported so far.
            if (saw_files_ && on_restart_) on_restart_();
            saw_files_ = true;
            files_ok_ = false;
            next_is_files_ = true;
        }
        return true;
    }
    // An over-long path is skipped without failing the body. The text is reused for the next
    // string, so a receiver that keeps the path must copy it.
    if (in_files_ && stack_.size() == 2 && !text_over_ && on_path_) on_path_(text_);
    return end_value();
}

// The lead byte of a UTF-8 sequence of two to four bytes.
bool BundleRequestParser::utf8_lead(unsigned char c) {
    // C0 and C1 could only start overlong forms, and bytes above F4 only values past U+10FFFF, so
    // neither is accepted. For C3 A9 the lead leaves 3, and the next byte makes it 0xE9.
    if (c >= 0xC2 && c <= 0xDF) {
        utf8_left_ = 1;
        utf8_cp_ = c & 0x1F;
        utf8_min_ = 0x80;
    } else if (c >= 0xE0 && c <= 0xEF) {
        utf8_left_ = 2;
        utf8_cp_ = c & 0x0F;
        // The smallest value that needs three bytes; E0 80 80 decodes to 0 and is refused as
        // overlong once its last byte is in.
        utf8_min_ = 0x800;
    } else if (c >= 0xF0 && c <= 0xF4) {
        utf8_left_ = 3;
        utf8_cp_ = c & 0x07;
        utf8_min_ = 0x10000;
    } else {
        return false;
    }
    put(static_cast<char>(c));
    return true;
}

}  // namespace patcher::server
