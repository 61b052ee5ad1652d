// The HTML named character reference table (generated into html_entities.cpp).
#pragma once

#include <span>
#include <string_view>

namespace patcher::notes::detail {

struct NamedCharacterReference {
    std::string_view name;   // without the leading "&"; with the ";" unless a legacy bare form
    std::string_view value;  // UTF-8
};

// All names of the table, sorted by name in byte order.
std::span<const NamedCharacterReference> named_character_references() noexcept;

// The legacy names (those that may stand without ";") that begin with first, sorted.
std::span<const NamedCharacterReference> legacy_character_references_starting_with(
    char first) noexcept;

}  // namespace patcher::notes::detail
