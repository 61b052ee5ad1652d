/*
 * Finds, removes and replaces headers in a plain list, with one shared name comparison that
 * ignores letter case.
 */
#include "patcher_client/engine/errors.hpp"

#include <algorithm>
#include <cctype>

namespace patcher::engine {
namespace {

bool same_name(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               // std::tolower needs a value that fits unsigned char, so a negative char is cast
               // first.
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

}  // namespace

std::optional<std::string> find_header(const HttpHeaders& headers, std::string_view name) {
    for (auto it = headers.rbegin(); it != headers.rend(); ++it) {
        if (same_name(it->name, name)) return it->value;
    }
    return std::nullopt;
}

void remove_header(HttpHeaders& headers, std::string_view name) {
    std::erase_if(headers, [&](const HttpHeader& h) { return same_name(h.name, name); });
}

void set_header(HttpHeaders& headers, std::string_view name, std::string value) {
    // Clearing first leaves exactly one header of that name, now at the end of the list.
    remove_header(headers, name);
    headers.push_back({std::string(name), std::move(value)});
}

}  // namespace patcher::engine
