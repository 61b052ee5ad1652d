#include "patcher_client/app/server_url.hpp"

#include "patcher_client/format/ascii.hpp"

namespace patcher::app {
namespace {

using format::equals_ignoring_case;

// "http://" or "https://", then an authority whose host (after any user information) is not
// empty: the same test the engine makes before it sends anything.
bool is_usable(std::string_view url) {
    const std::size_t colon = url.find(':');
    if (colon == std::string_view::npos) return false;
    const std::string_view scheme = url.substr(0, colon);
    if (!equals_ignoring_case(scheme, "http") && !equals_ignoring_case(scheme, "https")) {
        return false;
    }
    if (url.substr(colon + 1, 2) != "//") return false;
    std::string_view authority = url.substr(colon + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
        authority.remove_prefix(at + 1);
    }
    return !authority.empty() && authority.front() != ':';
}

}  // namespace

std::optional<std::string> server_url_problem(std::string_view typed, std::string_view url) {
    if (is_usable(url)) return std::nullopt;
    return "Server URL '" + std::string(typed) +
           "' must begin with http:// or https:// followed by a host";
}

}  // namespace patcher::app
