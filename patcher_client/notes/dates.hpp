// The dates of feed entries, as the patch-notes pane shows them.
#pragma once

#include <string>
#include <string_view>

namespace patcher::notes::detail {

// "<Month> <day>, <year>" for an RFC 2822 or ISO 8601 date, else the trimmed text.
std::string format_patch_notes_date(std::string_view text);

}  // namespace patcher::notes::detail
