/*
 * Edits and searches an ordered header list in which a name may occur more than once: lookups scan
 * from the back, and setting a header drops each old spelling before appending, so the new one
 * ends up last.
 */
#include "patcher_client/engine/errors.hpp"

#include "patcher_client/format/ascii.hpp"

namespace patcher::engine {

std::optional<std::string> find_header(const HttpHeaders& headers, std::string_view name) {
    for (auto it = headers.rbegin(); it != headers.rend(); ++it) {
        if (format::equals_ignoring_case(it->name, name)) return it->value;
    }
    return std::nullopt;
}

void remove_header(HttpHeaders& headers, std::string_view name) {
    std::erase_if(headers,
                  [&](const HttpHeader& h) { return format::equals_ignoring_case(h.name, name); });
}

void set_header(HttpHeaders& headers, std::string_view name, std::string value) {
    remove_header(headers, name);
    headers.push_back({std::string(name), std::move(value)});
}

}  // namespace patcher::engine
