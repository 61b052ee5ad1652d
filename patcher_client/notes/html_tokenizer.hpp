// A tolerant HTML tokenizer for patch-notes snippets, and HTML character reference resolution.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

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
// The views handed to on_token are valid only during the call.
bool tokenize_html(std::string_view html, const std::function<void(const HtmlToken&)>& on_token);

// Resolves character references as the HTML standard does in text: named references (legacy
// names without ";" by longest match), decimal and hexadecimal references; an "&" that starts
// no reference stays as written.
std::string resolve_character_references(std::string_view text);
void append_resolved_character_references(std::string& out, std::string_view text);

// The value of a named reference whose name (without "&") is exactly name, e.g. "amp;" or "amp".
std::optional<std::string_view> find_named_character_reference(std::string_view name);

}  // namespace patcher::notes::detail
