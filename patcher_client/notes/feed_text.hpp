// White space handling on UTF-8 text shared by the feed reader and its date reader.
#pragma once

#include <string_view>
#include <vector>

namespace patcher::notes::detail {

// White space is U+0009-U+000D, U+001C-U+001F, U+0020, U+0085, U+00A0, U+1680,
// U+2000-U+200A, U+2028, U+2029, U+202F, U+205F and U+3000.
bool is_white_space(char32_t c) noexcept;

// Removes white space at both ends. Bytes that are not valid UTF-8 count as text.
std::string_view trim_white_space(std::string_view text) noexcept;

// The non-empty runs of text between white space, in order.
std::vector<std::string_view> split_at_white_space(std::string_view text);

}  // namespace patcher::notes::detail
